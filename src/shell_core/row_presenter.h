#pragma once
// Row presentation: what the device list shows of each device. The registry's change
// hooks land here and become row updates on the UI thread (state, mode and latency
// cells, through the state texts); the latency rounds keep the latency, traffic and
// connection cells; the offline warning follows a started device's state. Rows are
// views of devices found by id: every write looks its row up by id on the UI thread.
//
// Threads: the hooks come from agent-core threads and never wait for the UI thread;
// warnOfflineShow waits until the user closes the message (worker task).
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "shell_core/latency_rounds.h"
#include "shell_core/shell_context.h"
#include "shell_core/state_text.h"

namespace shell {

class RowPresenter {
 public:
  explicit RowPresenter(ShellContext& ctx);
  RowPresenter(const RowPresenter&) = delete;
  RowPresenter& operator=(const RowPresenter&) = delete;

  // The registry's change hooks, each calling AgentStateChangedCB (the flow hook goes to
  // the latency rounds).
  void installHooks();
  // From here on no hook calls in (waits for one that is calling); the controller's
  // destruction begins with it.
  void detachHooks();

  // Every row afresh from the record. UI thread.
  void resetRows(const config::AgentConfigT& cfg);
  // The latency column of every row back to "-" (after a stop-all). UI thread.
  void clearLatencyColumn();
  // The state and mode cells of the device's row as the device is now (a device the
  // agent core has never had: the text of a new row). UI thread.
  void showState(const std::string& deviceId);

  // A hook's report; the row update is posted to the UI thread and the caller does not
  // wait for it.
  void AgentStateChangedCB(const std::string& deviceId, const std::string& kind);
  StateTextT getStateStr(const std::string& deviceId, const std::string& connectPolicy);
  // The offline warning check for a device state (worker task).
  void checkOffline(const std::string& deviceId, const core::StateT& deviceState);
  // One warning per key on screen; waits until the user closes it. Worker task.
  void warnOfflineShow(const std::string& key, const std::string& text);

  LatencyRounds& latency() { return latency_; }
  const LatencyRounds& latency() const { return latency_; }

 private:
  void updateRow(const std::string& deviceId);  // UI thread

  ShellContext& ctx_;
  LatencyRounds latency_;
  std::mutex warnMu_;
  std::set<std::string> shownWarnings_;  // under warnMu_
  // Hooks hold this guard while they call in, so none runs after detachHooks.
  struct Guard {
    std::shared_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
};

}  // namespace shell
