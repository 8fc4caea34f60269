#pragma once
// A reload of the configuration file, applied to the running agent: devices removed
// from the file stop (listeners closed, sessions dropped, rows gone); added devices
// start as at start-up (reload_plan's startsAfterReload); devices whose entry runs
// differently restart on the new entry; the others are not touched, so their
// connections go on. Rows of kept devices keep their cells; a row that is rebuilt shows
// its device's state as it is, not the text of a new row.
//
// Threads: apply runs on the UI thread (the rows) and hands the device work to one
// worker task; the device work of two reloads never interleaves. waitApplied may be
// called from any thread but the UI thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "config/agent_config.h"
#include "shell_core/orchestrator.h"
#include "shell_core/reload_plan.h"
#include "shell_core/row_presenter.h"
#include "shell_core/shell_context.h"

namespace shell {

// What a reload asks of session control (absent without one: no sessions).
struct ReloadSessions {
  std::function<int(const std::string&)> count;    // open sessions of a device
  std::function<void(const std::string&)> forget;  // the device left the file
};

class ConfigReload {
 public:
  ConfigReload(ShellContext& ctx, Orchestrator& orch, RowPresenter& rows);

  void setSessions(ReloadSessions s);

  // The record changed from before to after (after is in the device list already).
  // Edits the rows and starts the device work; returns its ticket for waitApplied. UI
  // thread.
  uint64_t apply(const config::AgentConfigT& before, const config::AgentConfigT& after);
  // Waits until the device work of that reload has been done: removed and changed
  // devices are stopped, and the starts it makes are under way (they run as tasks of
  // their own, as start-all's do).
  void waitApplied(uint64_t ticket);

 private:
  void applyRows(const config::AgentConfigT& before, const config::AgentConfigT& after);
  void drain();                               // worker task: the queued reloads in order
  void applyDevices(const DevicePlan& plan);  // worker task
  void startAfterReload(const std::string& deviceId, bool wasRunning);
  int sessionCount(const std::string& deviceId);

  ShellContext& ctx_;
  Orchestrator& orch_;
  RowPresenter& rows_;

  std::mutex sessionsMu_;
  ReloadSessions sessions_;  // under sessionsMu_

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t issued_ = 0;  // under mu_
  uint64_t done_ = 0;    // under mu_: every reload up to this one has done its work
  std::deque<DevicePlan> pending_;  // under mu_: device work not begun, in reload order
  bool draining_ = false;           // under mu_: a task works through pending_
};

}  // namespace shell
