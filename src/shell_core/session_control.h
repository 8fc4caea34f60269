#pragma once
// Session control on top of the shell controller: the single-instance guard, the control
// pipe server, on-demand print sessions and the idle watcher. The window and the
// headless program use it alike; the controller owns it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/control_server.h"
#include "session/device_commands.h"
#include "session/pipe.h"
#include "session/sessions.h"
#include "shell_core/device_edits.h"

namespace shell {

class Controller;

// How long a pipe request that came during the start waits for the first load of the
// configuration before it is answered from whatever is loaded by then.
inline constexpr std::chrono::seconds kFirstLoadWait{30};

class SessionControl : public session::SessionHost,
                       public session::ControlHost,
                       public session::DeviceAdmin {
 public:
  // exitRequest ends the program for real (the window's exit path, or the headless
  // loop); it runs on the UI thread.
  SessionControl(Controller& c, std::function<void()> exitRequest);
  ~SessionControl() override;

  // Claims the guard pipe; false when another agent holds it (it was asked to show
  // itself). onShow runs when a later start asks this one to come to the front.
  bool claimSingleInstance(std::function<void()> onShow);
  void startWatcher();
  void stopWatcher();
  void startControlPipe();
  // Ends the pipe server and the watcher (exit path).
  void stop();
  session::SessionManager& sessions() { return *sessions_; }

  // session::SessionHost
  std::vector<session::DeviceEntryView> deviceEntries() override;
  void startDevice(const std::string& deviceId) override;
  void stopLatencyCheck(const std::string& deviceId) override;
  // session::ControlHost
  // Waits for the start's first load of the configuration, at most kFirstLoadWait.
  void waitReady() override;
  void exitApp() override;
  void showWindow() override;
  void stopAll() override;
  void startAll() override;
  net::Error reload() override;
  session::PolicyChange setDevicePolicy(const std::string& deviceId, const std::string& policy,
                                        long long idleSec) override;
  session::DeviceAdmin* deviceAdmin() override { return this; }
  // session::DeviceAdmin: each edit runs on the UI thread; the reply comes once the
  // device's stop and start have finished.
  nlohmann::json listDevices(const std::string& onlyId) override;
  session::DeviceEditResult addDevice(const session::DeviceChange& change) override;
  session::DeviceEditResult setDevice(const session::DeviceChange& change) override;
  session::DeviceEditResult removeDevice(const std::string& deviceId) override;
  session::DiagnosisSource* diagnosis() override { return diagnosis_; }
  // The diagnosis commands' source (owned by the caller, outliving the pipe server).
  void setDiagnosis(session::DiagnosisSource* d) { diagnosis_ = d; }

 private:
  session::DeviceEditResult runEdit(const std::function<CommandEdit()>& edit);

  Controller& c_;
  std::function<void()> exitRequest_;
  std::unique_ptr<session::SessionManager> sessions_;
  std::unique_ptr<session::SessionWatcher> watcher_;
  std::unique_ptr<session::ControlServer> server_;
  std::unique_ptr<session::InstanceGuard> guard_;
  std::atomic<session::DiagnosisSource*> diagnosis_{nullptr};
};

}  // namespace shell
