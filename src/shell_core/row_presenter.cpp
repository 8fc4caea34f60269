#include "shell_core/row_presenter.h"

#include "p2p/path_report.h"
#include "support/logger.h"

namespace shell {

namespace st = core::state;

RowPresenter::RowPresenter(ShellContext& ctx) : ctx_(ctx), latency_(ctx) {}

void RowPresenter::installHooks() {
  std::weak_ptr<Guard> weak = guard_;
  auto call = [this, weak](const std::string& id, const char* kind) {
    auto g = weak.lock();
    if (!g) return;
    std::shared_lock<std::shared_mutex> lk(g->mu);
    if (g->alive) AgentStateChangedCB(id, kind);
  };
  ctx_.registry.SetDeviceChangeHook([call](const std::string& id, const core::StateT&,
                                           const std::string&) { call(id, "device"); });
  ctx_.registry.SetConnChangeHook(
      [call](const std::string& id, const core::StateT&) { call(id, "conn"); });
  ctx_.registry.SetProxyChangeHook([call](const std::string& id, const std::string&, int,
                                          const core::StateT&,
                                          const std::string&) { call(id, "port"); });
  // The mode column follows the direct path, which changes without a state write.
  // It also dates the path in use for the diagnosis (nordwick-ctl status).
  ctx_.registry.SetPathChangeHook([call](const std::string& id, const std::string&) {
    p2p::pathReports().touch(
        id, [](p2p::PathReport& r) { r.modeSince = std::chrono::system_clock::now(); });
    call(id, "path");
  });
  // The traffic and connection cells follow the connections (the latency rounds).
  ctx_.registry.SetFlowChangeHook([this, weak](const std::string& id) {
    auto g = weak.lock();
    if (!g) return;
    std::shared_lock<std::shared_mutex> lk(g->mu);
    if (g->alive) latency_.flowChanged(id);
  });
}

void RowPresenter::detachHooks() {
  // Granted only when no hook is inside its call. Calling this from within a hook would deadlock,
  // as that thread already holds the lock shared.
  std::unique_lock<std::shared_mutex> lk(guard_->mu);
  guard_->alive = false;
}

void RowPresenter::resetRows(const config::AgentConfigT& cfg) {
  std::vector<RowT> rows;
  if (cfg.ProxyList)
    for (const auto& e : *cfg.ProxyList)
      rows.push_back(initialRow(e.DeviceId, e.Remark, e.LocalIp, e.ConnectPolicy));
  if (ShellView* v = ctx_.display()) v->resetRows(rows);
}

void RowPresenter::clearLatencyColumn() {
  ShellView* v = ctx_.display();
  if (!v) return;
  size_t rows = ctx_.devices.size();
  for (size_t i = 0; i < rows; ++i) v->setCells(static_cast<int>(i), kColLatency, {"-"});
}

void RowPresenter::showState(const std::string& deviceId) {
  if (ctx_.registry.State(deviceId).found) {
    updateRow(deviceId);
    return;
  }
  ShellView* v = ctx_.display();
  int index = ctx_.devices.indexOf(deviceId);
  std::optional<config::ProxyInfoT> entry = ctx_.devices.find(deviceId);
  if (!v || index < 0 || !entry) return;
  v->setCells(index, kColState, {initialStateText(entry->ConnectPolicy)});
  v->setCells(index, kColMode, {"-"});
}

void RowPresenter::AgentStateChangedCB(const std::string& deviceId, const std::string& kind) {
  auto s = ctx_.registry.State(deviceId);
  if (!s.msg.empty())
    logx::print("AgentStateChangedCB", deviceId, s.found, kind, s.run, s.device, s.msg);
  int index = ctx_.devices.indexOf(deviceId);
  if (index < 0) {
    // A device already out of the list still reports while it stops; that is expected and stays
    // quiet, while other states are logged.
    if (s.found && (s.run == st::kStopped || s.run == st::kStopping)) return;
    logx::print("WARN getListIdxByDeviceId index < 0", deviceId, s.found, s.run, s.device);
    return;
  }
  bool warn = ctx_.devices.warnOffline();
  if (kind == "device" && s.run == st::kStarted && warn) {
    core::StateT dev = s.device;
    ctx_.spawn([this, deviceId, dev] { checkOffline(deviceId, dev); });
  }
  // Sleep begins and ends with a state change: the latency rounds look at the device.
  if (kind == "device" || kind == "conn") latency_.stateChanged(deviceId);
  // Posted without waiting: no core thread waits for the UI. The closure reads the
  // state afresh when it runs.
  ctx_.ui.post([this, deviceId] { updateRow(deviceId); });
}

void RowPresenter::updateRow(const std::string& deviceId) {
  ShellView* v = ctx_.display();
  int index = ctx_.devices.indexOf(deviceId);
  if (index < 0 || !v) return;
  std::optional<config::ProxyInfoT> entry = ctx_.devices.find(deviceId);
  if (!entry) return;
  StateTextT t = getStateStr(deviceId, entry->ConnectPolicy);
  if (t.notConnected) v->setCells(index, kColLatency, {"-"});
  // Not connected: no connection count either (a sleeping device shows its "0").
  if (t.notConnected && ctx_.registry.State(deviceId).run != st::kSleeping)
    v->setCells(index, kColActiveConns, {"-"});
  v->setCells(index, kColState, {t.text});
  std::string mode = "-";
  if (!t.notConnected) {
    auto dev = ctx_.registry.Get(deviceId);
    mode = connModeText(false, dev ? dev->getPath().mode : "", dev && dev->DisableP2P.load());
  }
  v->setCells(index, kColMode, {mode});
}

StateTextT RowPresenter::getStateStr(const std::string& deviceId,
                                     const std::string& connectPolicy) {
  auto s = ctx_.registry.State(deviceId);
  auto [found, ports] = ctx_.registry.PortState(deviceId);
  (void)found;
  return stateText(s.run, s.device, s.msg, connectPolicy, ports);
}

void RowPresenter::checkOffline(const std::string& deviceId, const core::StateT& deviceState) {
  if (deviceState == st::kBoxOfflineNotExist)
    warnOfflineShow(deviceId, logx::format("云盒 %s 掉线，请检查云盒网络连接", {deviceId}));
  else if (deviceState == st::kConnBoxFail || deviceState == st::kConnBrokerFail)
    warnOfflineShow("__PC__", "云服务连接失败，请检查电脑网络连接");
}

void RowPresenter::warnOfflineShow(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(warnMu_);
    // insert reports false for a key already present: a second device that loses the broker while
    // "__PC__" is on screen returns here, whereas two offline boxes have separate keys and both
    // warn.
    if (!shownWarnings_.insert(key).second) return;
  }
  if (ctx_.display()) {
    ctx_.ui.invoke([this] {
      if (ShellView* v = ctx_.display()) v->showFront();
    });
    ctx_.ui.invoke([this, text] {
      if (ShellView* v = ctx_.display()) v->showMessage("提示", text, MsgIcon::Warning);
    });
  } else {
    logx::print("offline warning:", text);
  }
  // Reached once the message is closed: dropping the key lets a later loss warn again. The lock is
  // not held while the message is up, so other keys are not held up by it.
  std::lock_guard<std::mutex> lk(warnMu_);
  shownWarnings_.erase(key);
}

}  // namespace shell
