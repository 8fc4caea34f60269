#pragma once
// The shell controller: the one service behind every front end. It owns the in-memory
// configuration (a config::DeviceList, whose lock serialises the UI thread, the workers
// and the control pipe's handlers), turns device entries into running devices of the agent core
// (setAndStartServer, start-all, stop-all, the double-click toggle), keeps the state
// columns current from the registry's change hooks, runs the latency tasks and
// carries out the edits made in the dialogs. It knows no widgets: it talks to the
// display only through ShellView, on the UI thread, through the UI hand-off.
//
// Threads: methods marked "UI thread" must be called there (through the dispatcher);
// setAndStartServer and startLatencyCheck block and run in worker tasks, which the
// controller owns and joins when it goes. The device list's lock is never held while a
// device operation, a hook call or a hand-off runs (the list takes it only inside its own
// methods).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "box/discovery.h"
#include "config/agent_config.h"
#include "config/device_list.h"
#include "core/registry.h"
#include "net/backoff.h"
#include "net/sync.h"
#include "shell_core/edit_rules.h"
#include "shell_core/handoff.h"
#include "shell_core/shell_view.h"
#include "shell_core/state_text.h"
#include "shell_core/update_flow.h"

namespace shell {

class SessionControl;

struct ControllerOptions {
  // The configuration file (absolute, or relative to the working folder).
  std::string configPath = config::kConfigFileName;
  // Headless: a device whose start failed because the broker or the box could not be
  // reached is started again after a pause that doubles from retryFirst to retryMax,
  // until it starts or is stopped.
  // The pauses follow net::Backoff on clock (the rule's constants: net::backoff).
  bool retryUnreachable = false;
  std::chrono::milliseconds retryFirst =
      std::chrono::duration_cast<std::chrono::milliseconds>(net::backoff::kStartRetry.first);
  std::chrono::milliseconds retryMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(net::backoff::kStartRetry.max);
  // Latency tasks: one cycle per latencyCycle, a refresh (probe included) at most once
  // per latencyRefresh while the application is active, timed by clock. The traffic and
  // connection cells also follow the device's connections, at most once per cycle.
  std::chrono::milliseconds latencyCycle{1000};
  std::chrono::milliseconds latencyRefresh{20000};
  std::chrono::milliseconds latencyProbeLimit{2000};
  // Two accepted double-click toggles of one device are at least this far apart.
  std::chrono::milliseconds toggleDebounce{1000};
  // Address and port pickers for new entries (PickOneValidIP, PickOneValidPort).
  std::function<std::string(const std::vector<int>&, const std::vector<std::string>&)> pickIp;
  std::function<int(int, int)> pickPort;
  // The PC's networks for the settings dialog's address check (GetIfaceList).
  std::function<std::vector<box::Iface>()> listIfaces;
  // Time of the toggle debounce, the latency refresh and the headless retry's pauses;
  // the system clock when null.
  net::WallClock* clock = nullptr;
  // The update check of the first show (addresses from the deployment settings unless
  // set here). headless: a found update is installed only when it is forced.
  UpdateOptions update;
  bool headless = false;
};

enum class AddOutcome { Added, Duplicate, NoAddress };

// What a load of the configuration file came to (the record itself is in config()).
struct ConfigLoadStatus {
  bool ok = false;
  // The file is there but could not be read or decoded: saves leave it alone until a
  // load succeeds, so the user's devices in it are not replaced by an empty list.
  bool fileKept = false;
  net::Error err;  // why nothing was loaded
};

class Controller {
 public:
  Controller(core::Registry& registry, UiDispatcher& ui, ControllerOptions opts = {});
  // Removes the hooks, stops the latency tasks and the retries, closes the UI
  // hand-off and joins every worker task. Devices keep running (the registry's owner
  // stops them).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The display; null for none (headless). Set before the first reload. UI thread.
  void setView(ShellView* view);
  // The registry's three change hooks, each calling AgentStateChangedCB.
  void installHooks();

  // ---- Window creation steps that other modules fill in -----------------------------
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
  // Loads the file, replaces the record on success and rebuilds the rows. UI thread.
  ConfigLoadStatus reloadConfig();
  bool reloadFromConfig() { return reloadConfig().ok; }
  config::AgentConfigT config() const;
  // Index of the entry with exactly this id, or -1.
  int indexOf(const std::string& deviceId) const;
  // Writes the record to the file; refused while the file on disk is one the last load
  // could not use (ConfigLoadStatus::fileKept). Every failure is logged.
  net::Error saveConfig();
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

  // ---- Orchestration ----------------------------------------------------------------
  // Starts the device of the entry at index; blocks until its start has finished and
  // its latency task is launched. Worker task.
  void setAndStartServer(int index);
  // Start-all and stop-all (the buttons, the first load, the pipe). UI thread. The two
  // never overlap: a start-all clicked while a stop-all runs does nothing (its button is
  // disabled then), and a stop-all cancels a running start-all, whose tasks stop the
  // devices they start; the stop-all finishes only after they all have ended, with every
  // device stopped.
  void OnBtnStartClick();
  void OnBtnStopClick();
  // Waits until no stop-all runs (at once when none does). Any thread but the UI thread.
  void waitStopAllFinished();
  // The list's double click. UI thread.
  void toggleDevice(int index);
  // A new entry with a free address and web port; index is set when added. UI thread
  // (the "no address" outcome shows its message box).
  AddOutcome addNewServer(const std::string& deviceId, const std::string& deviceKey,
                          const std::string& policy, int* index = nullptr);
  // The registry's hooks land here (agent-core threads); the row update is posted to
  // the UI thread and the caller does not wait for it.
  void AgentStateChangedCB(const std::string& deviceId, const std::string& kind);
  StateTextT getStateStr(const std::string& deviceId, const std::string& connectPolicy);
  // One warning per key on screen; waits until the user closes it. Worker task.
  void warnOfflineShow(const std::string& key, const std::string& text);
  // The offline warning check for a device state (worker task).
  void checkOffline(const std::string& deviceId, const core::StateT& deviceState);

  ButtonsT buttons() const;
  bool isAgentStart() const;
  // Waits until the buttons satisfy pred (start-all or stop-all finished).
  bool waitButtons(const std::function<bool(const ButtonsT&)>& pred, net::Duration timeout);

  // ---- Latency and flow display -------------------------------------------------------
  // Runs the device's latency task in the calling worker until it ends.
  void startLatencyCheck(const std::string& deviceId);
  void stopLatencyCheck(const std::string& deviceId);
  void stopAllLatencyCheck();
  bool latencyRunning(const std::string& deviceId) const;
  // A "keepalive" entry with an idle limit other than 0.
  bool isSleepCandidate(const std::string& deviceId) const;
  // The application has the input focus (drives the refresh cadence).
  void setActive(bool active);

  // ---- Edits, after the dialogs (UI thread) ------------------------------------------
  // onAddServer: the id is lower-cased; the row is added, the device started when
  // start-all is on, the configuration saved.
  AddOutcome addServer(const std::string& deviceId, const std::string& deviceKey,
                       const std::string& policy);
  // onAddServerMulti with the parsed (id, password) pairs, added in their order with the
  // policy "keepalive"; one outcome per pair.
  std::vector<AddOutcome> addServersBulk(
      const std::vector<std::pair<std::string, std::string>>& idKeys);
  // Whether the settings dialog may give the device this new local address (the other
  // devices' addresses, the reserved names, loopback or one of the PC's networks).
  AddressCheckT checkNewLocalIp(const std::string& deviceId, const std::string& ip) const;
  // onEditAccount for the entry at index. False when refused: the id is another entry's
  // (ignoring case; the add dialog's notice has been shown) or the entry is gone.
  bool editAccount(int index, const std::string& deviceId, const std::string& deviceKey,
                   const std::string& policy);
  // onDelete after the user said yes; false when the entry is gone.
  bool deleteDevice(const std::string& deviceId);
  // onRemark.
  void setRemark(int index, const std::string& remark);
  // onDeviceSettings after "保存": false when refused (its message has been shown).
  bool applyDeviceSettings(int index, const std::string& localIp, int idleSec, bool idleSecSet);

  // The exit path: stops every device and latency task. UI thread.
  void gracefulShutdown();

  // Runs fn as a worker task owned by the controller.
  void spawn(std::function<void()> fn);

  core::Registry& registry() { return registry_; }
  UiDispatcher& ui() { return ui_; }

  // ---- Session control (control pipe, on-demand sessions, watcher) ---------------------
  // What a real exit does in this front end (the window's exit path, or the end of the
  // headless loop); run on the UI thread when the control pipe asks for "exit".
  void setExitRequest(std::function<void()> fn);
  // Brings the window to the front (nothing without a window). UI thread.
  void showFront();
  // Changes a device entry's connect policy (and its idle limit when idleSec > 0) and
  // saves the configuration; false when no entry has that id. When the save fails the
  // entry is put back as it was and saveErr says why.
  bool setDevicePolicy(const std::string& deviceId, const std::string& policy, long long idleSec,
                       int& idleAfter, net::Error& saveErr);
  SessionControl* sessionControl() { return sessionControl_.get(); }

 private:
  ShellView* view() const { return view_.load(); }
  void updateRow(const std::string& deviceId);  // UI thread
  void setButtonsUi(const ButtonsT& b);         // UI thread
  // Everything one start-all launched: the device starts and their headless retries.
  // A stop-all sets cancel and waits until tasks is back to 0.
  struct StartAllRun {
    net::Event cancel;
    int tasks = 0;  // under stateMu_
  };
  void startAllWorker(const std::shared_ptr<StartAllRun>& run);
  // Runs fn as a worker task counted in run.
  void spawnRunTask(const std::shared_ptr<StartAllRun>& run, std::function<void()> fn);
  // setAndStartServer that gives up once cancel is set (nullptr: never), stopping the
  // device it started. False when it gave up.
  bool startEntry(int index, const net::Event* cancel);
  void startWithRetry(int index, const std::string& deviceId, const net::Event* cancel);
  bool probeBox(config::ProxyInfoT& e);
  void applyMappings(const config::ProxyInfoT& e);
  void restartDevice(const std::string& deviceId, int index);
  void showMessage(const std::string& title, const std::string& text, MsgIcon icon);
  std::chrono::system_clock::time_point now() const;
  void ensureSessionControl();

  core::Registry& registry_;
  UiDispatcher& ui_;
  ControllerOptions opts_;
  std::atomic<ShellView*> view_{nullptr};

  config::DeviceList devices_;  // the configuration record, with its own lock

  mutable std::mutex stateMu_;
  std::condition_variable buttonsCv_;
  ButtonsT buttons_;
  bool isAgentStart_ = false;
  std::shared_ptr<StartAllRun> startAllRun_;  // the last start-all, until a stop takes it
  bool stopAllRunning_ = false;
  std::condition_variable runCv_;  // a run's task ended, or a stop-all finished
  bool active_ = true;
  std::map<std::string, std::chrono::system_clock::time_point> lastToggle_;
  std::set<std::string> shownWarnings_;
  // A running latency task: its stop signal, and whether a connection of its device began
  // or ended since the task last wrote the traffic and connection cells.
  struct LatencyTask {
    net::Event stop;
    std::atomic<bool> flowChanged{false};
  };
  void flowChanged(const std::string& deviceId);
  std::map<std::string, std::shared_ptr<LatencyTask>> latencyChecks_;
  bool closing_ = false;  // the controller is going: no new latency task

  // Retries of headless starts: a stop-all or the shutdown ends them.
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  uint64_t retryGen_ = 0;
  bool shuttingDown_ = false;

  // Hooks hold this guard while they call in, so none runs after the destructor.
  struct Guard {
    std::shared_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();

  std::shared_ptr<update::Updater> updater_;  // under stateMu_

  net::TaskGroup workers_;  // last: joined first

  std::function<void()> exitRequest_;
  std::unique_ptr<SessionControl> sessionControl_;  // last: goes first
};

}  // namespace shell
