#pragma once
// Orchestration: turns device entries into running devices of the agent core. One
// device's start (the box probe when the entry has not been probed, then the start on
// the entry's mappings, then its latency rounds), start-all and stop-all with their
// buttons, the double-click toggle, the restart after an edit and the retry of starts
// the broker or the box did not let through (and of local ports that were busy).
// Devices are named by id.
//
// Threads: startAll, stopAll and toggle run on the UI thread and hand the blocking work
// to worker tasks; setAndStartServer blocks (worker task). No lock of this class is held
// while a device operation or a hand-off runs.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/sync.h"
#include "shell_core/row_presenter.h"
#include "shell_core/shell_context.h"

namespace shell {

class Orchestrator {
 public:
  Orchestrator(ShellContext& ctx, RowPresenter& rows);
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Starts the device of the entry with this id; blocks until its start has finished
  // and its latency rounds have begun. Nothing when no entry has the id. A "keepalive"
  // device that could not reach its broker or box, or whose local port was busy, is
  // then tried again in a task of its own (the retry below). Worker task.
  void setAndStartServer(const std::string& deviceId);
  // Stops the device and starts it again from its entry, in a worker task.
  void restart(const std::string& deviceId);
  // A reload's stop of a device whose entry went or changed: waits for a start of the
  // device in progress (which may still use the old entry), then ends its latency rounds
  // and stops it, dropping its direct path. True when it was running. Worker task.
  bool stopForReload(const std::string& deviceId);
  // A command-line edit's stop: ends the device's retry, waits for a start in progress,
  // ends its latency rounds and stops it (with its direct path when dropDirect). Worker
  // task.
  void stopForEdit(const std::string& deviceId, bool dropDirect);
  // Starts the device as start-all does, as a task of the start-all in force (a
  // stop-all cancels it; headless, an unreachable broker or box is retried). False when
  // no start-all is in force.
  bool startInStartAll(const std::string& deviceId);
  // Start-all and stop-all. UI thread. The two never overlap: a start-all while a
  // stop-all runs does nothing, and a stop-all cancels a running start-all, whose tasks
  // stop the devices they start; the stop-all finishes only after they all have ended,
  // with every device stopped.
  void startAll();
  void stopAll();
  // Waits until no stop-all runs (at once when none does). Not on the UI thread.
  void waitStopAllFinished();
  // The double click: stops a started device, starts a stopped one; a second toggle of
  // one device within toggleDebounce is ignored. UI thread.
  void toggle(const std::string& deviceId);

  ButtonsT buttons() const;
  bool isAgentStart() const;
  bool waitButtons(const std::function<bool(const ButtonsT&)>& pred, net::Duration timeout);

  // The retry: a started "keepalive" device whose start failed because the broker or
  // the box could not be reached is started again, and a mapping whose local address
  // was busy ("portInUse") is listened on again, after a pause that doubles from
  // opts.retryFirst to opts.retryMax, until it works. A Stop of the device (toggle,
  // edit, stop-all, exit) ends its retry; retryNow (the machine's network changed) cuts
  // the pause short.
  void retryNow();
  // The exit path: cancels a running start-all, ends the retries, stops every device
  // and every latency round. Does not wait for a start that is still in a dial: its
  // task stops what it started and ends on its own.
  void shutdown();
  // No retry runs or begins from here on (the controller is going).
  void close();

 private:
  // Everything one start-all launched: the device starts and their headless retries.
  // A stop-all sets cancel and waits until tasks is back to 0.
  struct StartAllRun {
    net::Event cancel;
    int tasks = 0;  // under stateMu_
  };
  void setButtonsUi(const ButtonsT& b);  // UI thread
  void startAllWorker(const std::shared_ptr<StartAllRun>& run);
  void spawnRunTask(const std::shared_ptr<StartAllRun>& run, std::function<void()> fn);
  // setAndStartServer that gives up once cancel is set (nullptr: never), stopping the
  // device it started. False when it gave up, or when the device was running already
  // (another start has it: the caller neither retries nor stops it). again: a retry's
  // start, which may start its own failed device once more.
  bool startEntry(const std::string& deviceId, const net::Event* cancel, bool again = false);
  // What the device's state asks of a retry.
  enum class RetryStep { None, Start, Listen };
  RetryStep retryStep(const std::string& deviceId);
  // Begins the retry of a device that needs one (run: the start-all it belongs to, or
  // null); a retry of the device that runs already is ended first.
  void retryIfNeeded(const std::string& deviceId, const std::shared_ptr<StartAllRun>& run);
  // What a retry was begun with: its device's, all retries' and the network changes'
  // counts at that moment (taken together under retryMu_).
  struct RetryTicket {
    uint64_t device = 0, all = 0, now = 0;
  };
  void startWithRetry(const std::string& deviceId, const net::Event* cancel, RetryTicket t);
  void endRetry(const std::string& deviceId);
  // One device of a start-all run: its start, then its retry when it needs one.
  void startInRun(const std::shared_ptr<StartAllRun>& run, const std::string& deviceId);
  // Held by a device's start and by a reload's stop of it, so that a reload never stops a
  // start half-way (which would then leave the device running on the old entry).
  std::shared_ptr<std::mutex> deviceLock(const std::string& deviceId);
  bool probeBox(config::ProxyInfoT& e);
  void applyMappings(const config::ProxyInfoT& e);
  void endRetries();

  ShellContext& ctx_;
  RowPresenter& rows_;

  mutable std::mutex stateMu_;
  std::condition_variable buttonsCv_;
  ButtonsT buttons_;
  // The start-all in force (isAgentStart), until a stop-all takes it.
  std::shared_ptr<StartAllRun> startAllRun_;
  bool stopAllRunning_ = false;
  std::condition_variable runCv_;  // a run's task ended, or a stop-all finished
  std::map<std::string, net::TimePoint> lastToggle_;
  std::map<std::string, std::shared_ptr<std::mutex>> deviceLocks_;  // under stateMu_

  // Retries: a stop-all or the shutdown ends them all (retryGen_), a Stop of one device
  // its own (deviceRetry_); retryNow_ counts network changes.
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  uint64_t retryGen_ = 0;
  std::map<std::string, uint64_t> deviceRetry_;
  uint64_t retryNow_ = 0;
  bool shuttingDown_ = false;
};

}  // namespace shell
