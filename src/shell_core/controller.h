#pragma once
// The shell controller's front: the one service the window (src/shell) and the control
// pipe (SessionControl) call, by device id. It owns the configuration (a
// config::DeviceList, whose lock serialises the UI thread, the workers and the pipe's
// handlers) and the pieces that do the work, each with one job:
//   Orchestrator   starts and stops devices: one start, start-all, stop-all, the toggle,
//                  the retry of failed starts and busy ports;
//   RowPresenter   the rows: the registry's hooks, the state texts, the offline warning,
//                  and LatencyRounds, the one timer behind every row's latency cells;
//   DeviceEdits    the dialogs' edits of the list.
// It knows no widgets: it talks to the display only through ShellView, on the UI
// thread, through the UI hand-off. The display's rows are views of devices found by id.
//
// Threads: methods marked "UI thread" must be called there (through the dispatcher);
// setAndStartServer blocks and runs in a worker task. Worker tasks are owned by the
// controller and joined when it goes. The device list's lock is never held while a
// device operation, a hook call or a hand-off runs.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/agent_config.h"
#include "config/device_list.h"
#include "core/registry.h"
#include "session/diagnosis_commands.h"
#include "shell_core/config_reload.h"
#include "shell_core/controller_options.h"
#include "shell_core/device_edits.h"
#include "shell_core/handoff.h"
#include "shell_core/orchestrator.h"
#include "shell_core/row_presenter.h"
#include "shell_core/shell_context.h"
#include "shell_core/shell_view.h"
#include "shell_core/state_text.h"
#include "shell_core/update_flow.h"

namespace shell {

class SessionControl;

// What a load of the configuration file came to (the record itself is in config()).
struct ConfigLoadStatus {
  bool ok = false;
  // The file is there but could not be read or decoded: saves leave it alone until a
  // load succeeds, so the user's devices in it are not replaced by an empty list.
  bool fileKept = false;
  net::Error err;  // why nothing was loaded
  // The reload's device work, for Controller::waitReloadApplied (0: none).
  uint64_t applyTicket = 0;
};

class Controller {
 public:
  Controller(core::Registry& registry, UiDispatcher& ui, ControllerOptions opts = {});
  // Removes the hooks, ends the latency rounds and the retries, closes the UI hand-off
  // and joins every worker task. Devices keep running (the registry's owner stops them).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The display; null for none (headless). Set before the first reload. UI thread.
  void setView(ShellView* view) { ctx_.view = view; }
  // The registry's change hooks, each updating the device's row.
  void installHooks() { rows_.installHooks(); }

  // ---- Start-up steps that other modules fill in ------------------------------------
  // Claims the single-instance guard; false when another instance runs (it has been
  // asked to show itself).
  bool claimSingleInstance();
  // Session tables and the idle/keepalive sleep watcher.
  void startSessionWatcher();
  void stopSessionWatcher();
  // The control pipe server.
  void startControlPipe();
  // The background update check of the first show: nothing when no update service is
  // set. The controller's destruction cancels a running check or download.
  void startUpdateCheck();

  // ---- Configuration owner ----------------------------------------------------------
  // Loads the file and, on success, replaces the record and applies it (ConfigReload):
  // removed devices stop, added ones start as at start-up, changed ones restart, the
  // others run on untouched; the rows follow. A file that cannot be loaded changes
  // nothing. The first load of the start only fills the rows. UI thread.
  ConfigLoadStatus reloadConfig();
  bool reloadFromConfig() { return reloadConfig().ok; }
  // Waits until a reload's device work is done (its stops made, its starts under way).
  // Not on the UI thread.
  void waitReloadApplied(uint64_t ticket) { reload_.waitApplied(ticket); }
  // Waits until the start's first load has been made, at most limit; false when not.
  bool waitFirstLoad(net::Duration limit) { return firstLoad_.waitFor(limit); }
  config::AgentConfigT config() const { return devices_.snapshot(); }
  // The row of the entry with exactly this id, or -1.
  int indexOf(const std::string& deviceId) const { return devices_.indexOf(deviceId); }
  // The entry shown at this row, if any.
  std::optional<config::ProxyInfoT> entryAt(int row) const { return devices_.at(row); }
  // Writes the record to the file; refused while the file on disk is one the last load
  // could not use (ConfigLoadStatus::fileKept). Every failure is logged.
  net::Error saveConfig() { return devices_.save(); }
  // The two check boxes: store and save.
  void setAutoStart(bool on);
  void setWarnOffline(bool on);
  // The start-at-login check box: registers or removes the desktop's entry (its Chinese
  // name: localizedName, the window's caption), then stores and saves the choice.
  void setStartAtLogin(bool on, const std::string& localizedName);
  // At the window's start: the entry is brought in line with the stored choice when the
  // two differ (which saves the choice again).
  void syncStartAtLogin(const std::string& localizedName);
  // Opens the log folder in the file manager; dir is set to the folder.
  net::Error openLogFolder(std::string& dir);

  // ---- Orchestration (Orchestrator) -------------------------------------------------
  // Starts the device of the entry with this id; blocks until its start has finished and
  // its latency rounds have begun. Worker task.
  void setAndStartServer(const std::string& deviceId) { orch_.setAndStartServer(deviceId); }
  // Start-all and stop-all (the buttons, the first load, the pipe). UI thread.
  void OnBtnStartClick() { orch_.startAll(); }
  void OnBtnStopClick() { orch_.stopAll(); }
  // Waits until no stop-all runs (at once when none does). Any thread but the UI thread.
  void waitStopAllFinished() { orch_.waitStopAllFinished(); }
  // The list's double click on the device's row. UI thread.
  void toggleDevice(const std::string& deviceId) { orch_.toggle(deviceId); }
  ButtonsT buttons() const { return orch_.buttons(); }
  bool isAgentStart() const { return orch_.isAgentStart(); }
  // Waits until the buttons satisfy pred (start-all or stop-all finished).
  bool waitButtons(const std::function<bool(const ButtonsT&)>& pred, net::Duration timeout) {
    return orch_.waitButtons(pred, timeout);
  }

  // ---- Rows (RowPresenter) ------------------------------------------------------------
  // One warning per key on screen; waits until the user closes it. Worker task.
  void warnOfflineShow(const std::string& key, const std::string& text) {
    rows_.warnOfflineShow(key, text);
  }
  // The offline warning check for a device state (worker task).
  void checkOffline(const std::string& deviceId, const core::StateT& deviceState) {
    rows_.checkOffline(deviceId, deviceState);
  }
  // The device's latency rounds (begun by its start; ended by its stop).
  void startLatencyCheck(const std::string& deviceId) { rows_.latency().start(deviceId); }
  void stopLatencyCheck(const std::string& deviceId) { rows_.latency().stop(deviceId); }
  bool latencyRunning(const std::string& deviceId) const {
    return rows_.latency().running(deviceId);
  }
  // A "keepalive" entry with an idle limit other than 0.
  bool isSleepCandidate(const std::string& deviceId) const;
  // The application has the input focus (drives the refresh cadence).
  void setActive(bool active) { rows_.latency().setActive(active); }

  // ---- Edits, after the dialogs (DeviceEdits; UI thread) --------------------------------
  AddOutcome addNewServer(const std::string& deviceId, const std::string& deviceKey,
                          const std::string& policy, int* index = nullptr) {
    return edits_.addNewServer(deviceId, deviceKey, policy, index);
  }
  AddOutcome addServer(const std::string& deviceId, const std::string& deviceKey,
                       const std::string& policy) {
    return edits_.addServer(deviceId, deviceKey, policy);
  }
  std::vector<AddOutcome> addServersBulk(
      const std::vector<std::pair<std::string, std::string>>& idKeys) {
    return edits_.addServersBulk(idKeys);
  }
  AddressCheckT checkNewLocalIp(const std::string& deviceId, const std::string& ip) const {
    return edits_.checkNewLocalIp(deviceId, ip);
  }
  // The account dialog for the device oldId: a new id, password and policy.
  bool editAccount(const std::string& oldId, const std::string& deviceId,
                   const std::string& deviceKey, const std::string& policy) {
    return edits_.editAccount(oldId, deviceId, deviceKey, policy);
  }
  // onDelete after the user said yes; false when the entry is gone.
  bool deleteDevice(const std::string& deviceId) { return edits_.deleteDevice(deviceId); }
  void setRemark(const std::string& deviceId, const std::string& remark) {
    edits_.setRemark(deviceId, remark);
  }
  bool applyDeviceSettings(const std::string& deviceId, const std::string& localIp, int idleSec,
                           bool idleSecSet) {
    return edits_.applyDeviceSettings(deviceId, localIp, idleSec, idleSecSet);
  }

  // The exit path: cancels a running start-all, stops every device and latency round.
  // UI thread.
  void gracefulShutdown();
  // The machine's network changed: devices waiting for their next retry try at once.
  // Any thread.
  void networkChanged() { orch_.retryNow(); }

  // Runs fn as a worker task owned by the controller.
  void spawn(std::function<void()> fn) { ctx_.spawn(std::move(fn)); }

  core::Registry& registry() { return ctx_.registry; }
  UiDispatcher& ui() { return ctx_.ui; }

  // ---- Session control (control pipe, on-demand sessions, watcher) ---------------------
  // What a real exit does in this front end (the window's exit path, or the end of the
  // headless loop); run on the UI thread when the control pipe asks for "exit".
  void setExitRequest(std::function<void()> fn) { exitRequest_ = std::move(fn); }
  // Brings the window to the front (nothing without a window). UI thread.
  void showFront();
  // Changes a device entry's connect policy (and its idle limit when idleSec > 0) and
  // saves the configuration; false when no entry has that id. When the save fails the
  // entry is put back as it was and saveErr says why.
  bool setDevicePolicy(const std::string& deviceId, const std::string& policy, long long idleSec,
                       int& idleAfter, net::Error& saveErr) {
    return edits_.setDevicePolicy(deviceId, policy, idleSec, idleAfter, saveErr);
  }
  // The control pipe's device list commands (DeviceEdits): the edit on the UI thread,
  // its device work after it on a worker.
  CommandEdit addFromCommand(const session::DeviceChange& ch) { return edits_.addFromCommand(ch); }
  CommandEdit setFromCommand(const session::DeviceChange& ch) { return edits_.setFromCommand(ch); }
  CommandEdit removeFromCommand(const std::string& deviceId) {
    return edits_.removeFromCommand(deviceId);
  }
  void finishCommandEdit(const CommandEdit& edit) { edits_.finishCommandEdit(edit); }
  SessionControl* sessionControl() { return sessionControl_.get(); }
  // The source of the control pipe's diagnosis commands; kept until the pipe server is gone.
  void setDiagnosis(std::unique_ptr<session::DiagnosisSource> d);

 private:
  void ensureSessionControl();

  ControllerOptions opts_;
  config::DeviceList devices_;  // the configuration record, with its own lock
  ShellContext ctx_;            // its workers are joined in the destructor, first
  RowPresenter rows_;
  Orchestrator orch_;
  DeviceEdits edits_;
  ConfigReload reload_;
  net::Event firstLoad_;  // the start's first load has been made (whatever it found)

  std::mutex updaterMu_;
  bool closing_ = false;                      // under updaterMu_
  std::shared_ptr<update::Updater> updater_;  // under updaterMu_

  std::function<void()> exitRequest_;
  std::unique_ptr<session::DiagnosisSource> diagnosis_;  // outlives sessionControl_
  std::unique_ptr<SessionControl> sessionControl_;  // last: goes first
};

}  // namespace shell
