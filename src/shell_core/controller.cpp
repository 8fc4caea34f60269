#include "shell_core/controller.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "box/discovery.h"
#include "core/broker.h"
#include "shell_core/address_pick.h"
#include "shell_core/box_probe.h"
#include "shell_core/desktop_actions.h"
#include "shell_core/edit_rules.h"
#include "shell_core/session_control.h"
#include "support/logger.h"

namespace shell {

namespace st = core::state;

namespace {

// Default port map of a new entry: USB-over-IP, 17979, IPP, four raw printing ports.
const std::map<int, int> kDefaultPortMap = {{17625, 17625}, {17979, 17979}, {631, 631},
                                            {9100, 9100},   {9101, 9101},   {9102, 9102},
                                            {9103, 9103}};
const std::vector<int> kRawPorts = {9100, 9101, 9102, 9103};

bool isUnreachable(const core::StateT& s) {
  return s == st::kConnBrokerFail || s == st::kConnBoxFail || s == st::kBoxDnsResolveFail;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Finally {
  std::function<void()> fn;
  ~Finally() { fn(); }
};

}  // namespace

Controller::Controller(core::Registry& registry, UiDispatcher& ui, ControllerOptions opts)
    : registry_(registry), ui_(ui), opts_(std::move(opts)), devices_(opts_.configPath) {
  if (!opts_.pickIp) opts_.pickIp = PickOneValidIP;
  if (!opts_.pickPort) opts_.pickPort = PickOneValidPort;
  if (!opts_.listIfaces) opts_.listIfaces = box::GetIfaceList;
}

Controller::~Controller() {
  {
    std::unique_lock<std::shared_mutex> lk(guard_->mu);
    guard_->alive = false;
  }
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    shuttingDown_ = true;
  }
  retryCv_.notify_all();
  {
    // No latency task starts from here on; the running ones are told to stop.
    std::lock_guard<std::mutex> lk(stateMu_);
    closing_ = true;
    if (updater_) updater_->cancel();
  }
  stopAllLatencyCheck();
  ui_.close();
  // Pipe workers waiting for the UI thread have been released by the close above.
  if (sessionControl_) sessionControl_->stop();
  workers_.join();
}

void Controller::setView(ShellView* view) { view_ = view; }

void Controller::installHooks() {
  std::weak_ptr<Guard> weak = guard_;
  auto call = [this, weak](const std::string& id, const char* kind) {
    auto g = weak.lock();
    if (!g) return;
    std::shared_lock<std::shared_mutex> lk(g->mu);
    if (g->alive) AgentStateChangedCB(id, kind);
  };
  registry_.SetDeviceChangeHook([call](const std::string& id, const core::StateT&,
                                       const std::string&) { call(id, "device"); });
  registry_.SetConnChangeHook(
      [call](const std::string& id, const core::StateT&) { call(id, "conn"); });
  registry_.SetProxyChangeHook([call](const std::string& id, const std::string&, int,
                                      const core::StateT&,
                                      const std::string&) { call(id, "port"); });
  // The mode column follows the direct path, which changes without a state write.
  registry_.SetPathChangeHook(
      [call](const std::string& id, const std::string&) { call(id, "path"); });
  // The traffic and connection cells follow the connections (written by the latency task).
  registry_.SetFlowChangeHook([this, weak](const std::string& id) {
    auto g = weak.lock();
    if (!g) return;
    std::shared_lock<std::shared_mutex> lk(g->mu);
    if (g->alive) flowChanged(id);
  });
}

// ---- Call sites filled in by the session-control and updater modules ------------------

void Controller::ensureSessionControl() {
  if (!sessionControl_)
    sessionControl_ = std::make_unique<SessionControl>(*this, [this] {
      if (exitRequest_) exitRequest_();
    });
}

bool Controller::claimSingleInstance() {
  ensureSessionControl();
  return sessionControl_->claimSingleInstance([this] { ui_.post([this] { showFront(); }); });
}

void Controller::startSessionWatcher() {
  ensureSessionControl();
  sessionControl_->startWatcher();
}

void Controller::stopSessionWatcher() {
  if (sessionControl_) sessionControl_->stopWatcher();
}

void Controller::startControlPipe() {
  ensureSessionControl();
  sessionControl_->startControlPipe();
}

void Controller::setExitRequest(std::function<void()> fn) { exitRequest_ = std::move(fn); }

void Controller::showFront() {
  if (ShellView* v = view_.load()) v->showFront();
}

bool Controller::setDevicePolicy(const std::string& deviceId, const std::string& policy,
                                 long long idleSec, int& idleAfter, net::Error& saveErr) {
  // A change the file does not hold would be gone at the next start: the caller is told,
  // and the entry stays as the file has it.
  auto r = devices_.update(
      deviceId,
      [&](config::ProxyInfoT& e) {
        e.ConnectPolicy = policy;
        if (idleSec > 0)
          e.IdleDisconnectSec = static_cast<int>(std::min<long long>(idleSec, INT32_MAX));
      },
      config::DeviceList::OnSaveError::Revert);
  if (!r.found) return false;
  idleAfter = r.entry.IdleDisconnectSec;
  saveErr = r.saveErr;
  return true;
}
void Controller::startUpdateCheck() {
  update::UpdaterConfig uc = opts_.update.updater ? *opts_.update.updater
                                                  : update::configFromSettings(support::settings());
  if (uc.serviceUrl.empty()) {
    logx::print("update check off: no update service address");
    return;
  }
  auto u = std::make_shared<update::Updater>(uc);
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (closing_ || updater_) return;
    updater_ = u;
  }
  spawn([this, u] {
    runUpdateFlow(
        *u, ui_, [this] { return view(); },
        [this] {
          if (exitRequest_) exitRequest_();
        },
        opts_.headless, opts_.update);
  });
}

// ---- Configuration owner ----------------------------------------------------------------

ConfigLoadStatus Controller::reloadConfig() {
  config::ConfigLoad l = devices_.load();
  ConfigLoadStatus status{l.ok, l.fileKept, l.err};
  if (l.ok && l.cfg.ConnTimeout > 0) {
    core::setBrokerConnTimeout(std::chrono::milliseconds(l.cfg.ConnTimeout));
    logx::print("SetConnTimeout", l.cfg.ConnTimeout);
  }
  std::vector<RowT> rows;
  config::AgentConfigT cfg = devices_.snapshot();
  if (cfg.ProxyList)
    for (const auto& e : *cfg.ProxyList)
      rows.push_back(initialRow(e.DeviceId, e.Remark, e.LocalIp, e.ConnectPolicy));
  if (view_) view()->resetRows(rows);
  return status;
}

config::AgentConfigT Controller::config() const { return devices_.snapshot(); }

int Controller::indexOf(const std::string& deviceId) const { return devices_.indexOf(deviceId); }

net::Error Controller::saveConfig() { return devices_.save(); }

void Controller::setAutoStart(bool on) {
  devices_.updateRecord([on](config::AgentConfigT& c) { c.AutoStart = on; });
}

void Controller::setWarnOffline(bool on) {
  devices_.updateRecord([on](config::AgentConfigT& c) { c.WarnOffline = on; });
}

std::chrono::system_clock::time_point Controller::now() const {
  return opts_.clock ? opts_.clock->now() : std::chrono::system_clock::now();
}

// ---- Orchestration -------------------------------------------------------------------------

void Controller::applyMappings(const config::ProxyInfoT& e) {
  registry_.Set(e.DeviceId, e.DeviceKey, e.LocalIp, e.WebPort, 80, e.UseCompress);
  if (e.PortMap)
    for (const auto& [local, remote] : *e.PortMap)
      registry_.Set(e.DeviceId, e.DeviceKey, e.LocalIp, local, remote, e.UseCompress);
}

// Asks the box through the web mapping which services it offers and fixes the entry's
// port map, memory figure and compression (planPorts decides). True when the entry changed.
bool Controller::probeBox(config::ProxyInfoT& e) {
  BoxProbe probe = askBox(logx::format("%s:%d", {e.LocalIp, e.WebPort}));
  std::string cloudVersion;
  if (auto dev = registry_.Get(e.DeviceId)) cloudVersion = dev->DeviceInfo.Snapshot().CloudVersion;
  PortPlan plan = planPorts(probe, cloudVersion, e);
  // Compression is decided afresh only when the overview was read.
  if (!probe.overview.err && plan.entry.UseCompress) logx::print("UseCompress for", e.DeviceId);
  e = std::move(plan.entry);
  return plan.changed;
}

void Controller::setAndStartServer(int index) { startEntry(index, nullptr); }

bool Controller::startEntry(int index, const net::Event* cancel) {
  std::optional<config::ProxyInfoT> found = devices_.at(index);
  if (!found) {
    logx::print("setAndStartServer: no entry at", index);
    return true;
  }
  config::ProxyInfoT e = std::move(*found);
  const std::string id = e.DeviceId;
  // A stop-all that came while a start waited stopped the device already, but a start
  // that returns after it leaves the device running again: stop it once more.
  auto cancelled = [&] {
    if (!cancel || !cancel->isSet()) return false;
    logx::print("start of", id, "cancelled by stop-all");
    registry_.Stop(id, false);
    return true;
  };
  // The entry alone makes up the device's mappings: an address, web port or port map it
  // no longer has (changed in the settings, learnt from the box, or left by an entry
  // that had this id before) is not listened on again.
  registry_.ClearMappings(id);
  registry_.Set(id, e.DeviceKey, e.LocalIp, e.WebPort, 80, false);
  if (auto dev = registry_.Get(id)) dev->DisableP2P.store(e.DisableP2P);

  bool probe = !(e.PortChecked && e.Mems != 0 && e.OverviewJson && !e.OverviewJson->empty());
  if (probe) {
    logx::print("checking device port stat...");
    registry_.Start(id, true);
    registry_.WaitStartFinished(id);
    if (cancelled()) return false;
    if (registry_.State(id).device == st::kOk && probeBox(e)) {
      e.PortChecked = true;
      // Written back by id: the list may have changed while the box was asked.
      devices_.update(id, [&e](config::ProxyInfoT& cur) {
        cur.PortMap = e.PortMap;
        cur.OverviewJson = e.OverviewJson;
        cur.UseCompress = e.UseCompress;
        cur.Mems = e.Mems;
        cur.PortChecked = true;
      });
    }
    registry_.Stop(id, false);
    if (cancelled()) return false;
  }

  applyMappings(e);
  logx::print("agentCore.Start", id, "item.LocalIp", e.LocalIp);
  registry_.Start(id, !probe);
  registry_.WaitStartFinished(id);
  if (cancelled()) return false;
  spawn([this, id] { startLatencyCheck(id); });
  return true;
}

void Controller::setButtonsUi(const ButtonsT& b) {
  if (ShellView* v = view()) v->setButtons(b);  // the display first: waiters see both
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    buttons_ = b;
  }
  buttonsCv_.notify_all();
}

ButtonsT Controller::buttons() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return buttons_;
}

bool Controller::isAgentStart() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return isAgentStart_;
}

bool Controller::waitButtons(const std::function<bool(const ButtonsT&)>& pred,
                             net::Duration timeout) {
  std::unique_lock<std::mutex> lk(stateMu_);
  return buttonsCv_.wait_for(lk, timeout, [&] { return pred(buttons_); });
}

void Controller::waitStopAllFinished() {
  std::unique_lock<std::mutex> lk(stateMu_);
  runCv_.wait(lk, [&] { return !stopAllRunning_; });
}

void Controller::spawnRunTask(const std::shared_ptr<StartAllRun>& run, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    ++run->tasks;
  }
  spawn([this, run, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard<std::mutex> lk(stateMu_);
      --run->tasks;
    }
    runCv_.notify_all();
  });
}

void Controller::OnBtnStartClick() {
  auto run = std::make_shared<StartAllRun>();
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (isAgentStart_) return;
    if (stopAllRunning_) {
      logx::print("start-all ignored: stop-all still running");
      return;
    }
    isAgentStart_ = true;
    startAllRun_ = run;
  }
  ButtonsT b = buttons();
  b.startEnabled = false;
  b.startText = "启动中..";
  b.stopEnabled = false;
  setButtonsUi(b);
  spawnRunTask(run, [this, run] { startAllWorker(run); });
}

void Controller::startAllWorker(const std::shared_ptr<StartAllRun>& run) {
  std::vector<std::pair<int, std::string>> todo;
  config::AgentConfigT cfg = devices_.snapshot();
  if (cfg.ProxyList)
    for (size_t i = 0; i < cfg.ProxyList->size(); ++i) {
      const auto& e = (*cfg.ProxyList)[i];
      if (config::normalizePolicy(e.ConnectPolicy) != config::kPolicyOnDemand)
        todo.emplace_back(static_cast<int>(i), e.DeviceId);
    }
  {
    net::TaskGroup starts;
    for (const auto& [index, id] : todo)
      starts.spawn([this, run, index = index, id = id] {
        if (!startEntry(index, &run->cancel)) return;
        if (opts_.retryUnreachable && isUnreachable(registry_.State(id).device))
          spawnRunTask(run, [this, run, index, id] { startWithRetry(index, id, &run->cancel); });
      });
  }
  ui_.invoke([this, run] {
    // A stop-all clicked meanwhile owns the buttons now (checked here, on the UI thread
    // where the stop sets it).
    if (run->cancel.isSet()) return;
    ButtonsT b = buttons();
    b.startText = "开始";
    b.startEnabled = false;
    b.stopEnabled = true;
    setButtonsUi(b);
  });
}

// Headless only: starts the device again with a growing pause while its broker or box
// cannot be reached. Ends when it starts, when it is stopped, on stop-all and at exit.
void Controller::startWithRetry(int index, const std::string& deviceId, const net::Event* cancel) {
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    gen = retryGen_;
  }
  net::WallClock& clock = opts_.clock ? *opts_.clock : net::WallClock::system();
  net::Backoff backoff(clock, {opts_.retryFirst, opts_.retryMax});
  // Made before the lock is taken and gone after it is released (see WallClock::Waiter).
  std::unique_ptr<net::WallClock::Waiter> waiter = clock.waiter(retryMu_, retryCv_);
  for (;;) {
    backoff.onFailure();
    logx::print("start of", deviceId, "failed:", registry_.State(deviceId).device, "- retrying in",
                std::chrono::duration_cast<std::chrono::milliseconds>(backoff.pause()).count(),
                "ms");
    {
      std::unique_lock<std::mutex> lk(retryMu_);
      for (;;) {
        if (shuttingDown_ || retryGen_ != gen) return;
        if (!backoff.blocked()) break;
        // Blocked through until itself: wake just after it, or a fake clock standing
        // on it would return at once, again and again.
        waiter->waitUntil(lk, backoff.until() + net::Duration(1));
      }
    }
    auto s = registry_.State(deviceId);
    if (!s.found || s.run != st::kStarted || !isUnreachable(s.device)) return;
    if (indexOf(deviceId) != index) index = indexOf(deviceId);
    if (index < 0) return;
    registry_.Stop(deviceId, false);
    stopLatencyCheck(deviceId);
    if (!startEntry(index, cancel)) return;
    if (!isUnreachable(registry_.State(deviceId).device)) return;
  }
}

void Controller::OnBtnStopClick() {
  std::shared_ptr<StartAllRun> run;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (!isAgentStart_) return;
    isAgentStart_ = false;
    stopAllRunning_ = true;
    // Cancelled together with the flag: whoever sees isAgentStart false sees this too.
    run = std::move(startAllRun_);
    if (run) run->cancel.set();
  }
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    ++retryGen_;
  }
  retryCv_.notify_all();
  ButtonsT b = buttons();
  b.stopEnabled = false;
  b.stopText = "停止中...";
  setButtonsUi(b);
  logx::print("agentCore.StopAll");
  spawn([this, run] {
    registry_.StopAll();
    if (run) {
      // The start-all's tasks stop what they start from now on. Once they have all
      // ended, one more pass for starts of other callers (a toggle, a session) that
      // finished while this one waited.
      std::unique_lock<std::mutex> lk(stateMu_);
      runCv_.wait(lk, [&] { return run->tasks == 0; });
      lk.unlock();
      registry_.StopAll();
    }
    stopAllLatencyCheck();
    ui_.invoke([this] {
      size_t rows = devices_.size();
      if (ShellView* v = view())
        for (size_t i = 0; i < rows; ++i) v->setCells(static_cast<int>(i), kColLatency, {"-"});
      ButtonsT nb = buttons();
      nb.startEnabled = true;
      nb.startText = "开始";  // a cancelled start-all left its caption
      nb.stopText = "停止";
      nb.stopEnabled = false;
      setButtonsUi(nb);
    });
    // Also after a closed hand-off (exit): a waiting pipe answer must not hang.
    {
      std::lock_guard<std::mutex> lk(stateMu_);
      stopAllRunning_ = false;
    }
    runCv_.notify_all();
  });
}

void Controller::toggleDevice(int index) {
  std::optional<config::ProxyInfoT> entry = devices_.at(index);
  if (!entry) return;
  std::string id = entry->DeviceId;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    auto t = now();
    auto it = lastToggle_.find(id);
    if (it != lastToggle_.end() && t - it->second < opts_.toggleDebounce) return;
    lastToggle_[id] = t;
  }
  auto s = registry_.State(id);
  if (s.found && s.run == st::kStarted) {
    spawn([this, id] {
      stopLatencyCheck(id);
      registry_.Stop(id, false);
    });
  } else if (!s.found || s.run == st::kStopped) {
    spawn([this, index] { setAndStartServer(index); });
  }
}

AddOutcome Controller::addNewServer(const std::string& deviceId, const std::string& deviceKey,
                                    const std::string& policy, int* index) {
  std::vector<std::string> used;
  {
    config::AgentConfigT cfg = devices_.snapshot();
    if (cfg.ProxyList)
      for (const auto& e : *cfg.ProxyList) {
        if (e.DeviceId == deviceId) return AddOutcome::Duplicate;
        used.push_back(e.LocalIp);
      }
  }
  std::string ip = opts_.pickIp(kRawPorts, used);
  if (ip.empty()) {
    logx::print("NO valid IP!", kRawPorts);
    std::string busy;
    for (int p : kRawPorts)
      if (opts_.pickPort(p, p) == 0) busy += (busy.empty() ? "" : ",") + std::to_string(p);
    if (view_) view()->showMsgBox("错误", "端口占用，请检查是否有进程占用该端口：" + busy);
    return AddOutcome::NoAddress;
  }
  int webPort = opts_.pickPort(28000, 29000);
  config::ProxyInfoT e;
  e.DeviceId = deviceId;
  e.DeviceKey = deviceKey;
  e.ConnectPolicy = config::normalizePolicy(policy);
  e.IdleDisconnectSec = config::kDefaultIdleDisconnectSec;
  e.LocalIp = ip;
  e.WebPort = webPort;
  e.PortMap = kDefaultPortMap;
  // Added only when no entry took the id while the address was picked.
  int at = devices_.add(std::move(e));
  if (at < 0) return AddOutcome::Duplicate;
  if (index) *index = at;
  return AddOutcome::Added;
}

void Controller::AgentStateChangedCB(const std::string& deviceId, const std::string& kind) {
  auto s = registry_.State(deviceId);
  if (!s.msg.empty())
    logx::print("AgentStateChangedCB", deviceId, s.found, kind, s.run, s.device, s.msg);
  int index = indexOf(deviceId);
  if (index < 0) {
    if (s.found && (s.run == st::kStopped || s.run == st::kStopping)) return;
    logx::print("WARN getListIdxByDeviceId index < 0", deviceId, s.found, s.run, s.device);
    return;
  }
  bool warn = devices_.warnOffline();
  if (kind == "device" && s.run == st::kStarted && warn) {
    core::StateT dev = s.device;
    spawn([this, deviceId, dev] { checkOffline(deviceId, dev); });
  }
  // Posted without waiting: no core thread waits for the UI. The closure reads the
  // state afresh when it runs.
  ui_.post([this, deviceId] { updateRow(deviceId); });
}

void Controller::updateRow(const std::string& deviceId) {
  int index = devices_.indexOf(deviceId);
  if (index < 0 || !view_) return;
  std::optional<config::ProxyInfoT> entry = devices_.find(deviceId);
  if (!entry) return;
  const std::string& policy = entry->ConnectPolicy;
  StateTextT t = getStateStr(deviceId, policy);
  if (t.notConnected) view()->setCells(index, kColLatency, {"-"});
  view()->setCells(index, kColState, {t.text});
  std::string mode = "-";
  if (!t.notConnected) {
    auto dev = registry_.Get(deviceId);
    mode = connModeText(false, dev ? dev->getPath().mode : "", dev && dev->DisableP2P.load());
  }
  view()->setCells(index, kColMode, {mode});
}

StateTextT Controller::getStateStr(const std::string& deviceId, const std::string& connectPolicy) {
  auto s = registry_.State(deviceId);
  auto [found, ports] = registry_.PortState(deviceId);
  (void)found;
  return stateText(s.run, s.device, s.msg, connectPolicy, ports);
}

void Controller::checkOffline(const std::string& deviceId, const core::StateT& deviceState) {
  if (deviceState == st::kBoxOfflineNotExist)
    warnOfflineShow(deviceId, logx::format("云盒 %s 掉线，请检查云盒网络连接", {deviceId}));
  else if (deviceState == st::kConnBoxFail || deviceState == st::kConnBrokerFail)
    warnOfflineShow("__PC__", "云服务连接失败，请检查电脑网络连接");
}

void Controller::warnOfflineShow(const std::string& key, const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (!shownWarnings_.insert(key).second) return;
  }
  if (view_) {
    ui_.invoke([this] {
      if (ShellView* v = view_) v->showFront();
    });
    ui_.invoke([this, text] {
      if (ShellView* v = view_) v->showMessage("提示", text, MsgIcon::Warning);
    });
  } else {
    logx::print("offline warning:", text);
  }
  std::lock_guard<std::mutex> lk(stateMu_);
  shownWarnings_.erase(key);
}

void Controller::showMessage(const std::string& title, const std::string& text, MsgIcon icon) {
  if (view_)
    view()->showMessage(title, text, icon);
  else
    logx::print(title, text);
}

// ---- Latency and flow display ------------------------------------------------------------

bool Controller::isSleepCandidate(const std::string& deviceId) const {
  std::optional<config::ProxyInfoT> e = devices_.find(deviceId);
  return e && config::normalizePolicy(e->ConnectPolicy) == config::kPolicyKeepalive &&
         e->IdleDisconnectSec != 0;
}

void Controller::setActive(bool active) {
  std::lock_guard<std::mutex> lk(stateMu_);
  active_ = active;
}

bool Controller::latencyRunning(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return latencyChecks_.count(deviceId) > 0;
}

void Controller::stopLatencyCheck(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(stateMu_);
  auto it = latencyChecks_.find(deviceId);
  if (it != latencyChecks_.end()) it->second->stop.set();
}

void Controller::stopAllLatencyCheck() {
  std::lock_guard<std::mutex> lk(stateMu_);
  for (auto& [id, task] : latencyChecks_) task->stop.set();
}

void Controller::flowChanged(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(stateMu_);
  auto it = latencyChecks_.find(deviceId);
  if (it != latencyChecks_.end()) it->second->flowChanged.store(true);
}

void Controller::startLatencyCheck(const std::string& deviceId) {
  auto task = std::make_shared<LatencyTask>();
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (closing_) return;
    // A task told to stop is on its way out (a restart stops it and starts the device
    // again at once): the new one takes its place instead of leaving the device without.
    if (auto it = latencyChecks_.find(deviceId);
        it != latencyChecks_.end() && !it->second->stop.isSet()) {
      logx::print("latency already started");
      return;
    }
    latencyChecks_[deviceId] = task;
  }
  logx::print("@ startLatencyCheck", deviceId);
  Finally quit{[&] {
    logx::print("latency quit", deviceId);
    std::lock_guard<std::mutex> lk(stateMu_);
    auto it = latencyChecks_.find(deviceId);
    if (it != latencyChecks_.end() && it->second == task) latencyChecks_.erase(it);
  }};

  std::chrono::system_clock::time_point lastRefresh{};
  bool refreshed = false, wasSleeping = false;
  // Writes cells of the device's row, found afresh on the UI thread.
  auto writeCells = [this, &deviceId](std::vector<std::pair<int, std::string>> cells) {
    ui_.invoke([this, &deviceId, &cells] {
      int row = indexOf(deviceId);
      if (row < 0 || !view_) return;
      for (const auto& [col, text] : cells) view()->setCells(row, col, {text});
    });
  };
  for (;;) {
    if (indexOf(deviceId) < 0) {
      logx::print("WARN: latency deviceId gone", deviceId);
      return;
    }
    bool candidate = isSleepCandidate(deviceId);
    bool sleeping = registry_.IsSleeping(deviceId);
    if (sleeping) {
      if (!wasSleeping) writeCells({{kColLatency, "-"}, {kColActiveConns, "0"}});
    } else {
      if (wasSleeping) refreshed = false;
      // Every refresh probes, sleep candidates too: the probe's connection neither counts
      // as active nor ends an idle period (the device knows it by its local port), so it
      // cannot keep a device awake, and a stale figure would hide an outage.
      bool active;
      {
        std::lock_guard<std::mutex> lk(stateMu_);
        active = active_;
      }
      // With the offline warning on, the probe also runs while the window is in the
      // background: the warning follows the probe, and a hidden window is when it matters.
      if (!active) active = devices_.warnOffline();
      auto t = now();
      // The counters read below are newer than any change reported before this point.
      bool flowUpdate = task->flowChanged.exchange(false);
      if (!refreshed || (active && t - lastRefresh > opts_.latencyRefresh)) {
        lastRefresh = t;
        std::string latency;
        int ms = 0;
        // The connection count from before the probe: the probe's own connection is no
        // job, and its end comes a moment after the answer. A job that begins meanwhile
        // is written by the next cycle (the flow hook).
        int64_t conns = 0;
        if (auto dev = registry_.Get(deviceId)) conns = dev->ActiveConnCount();
        {
          auto r = registry_.Latency(deviceId, opts_.latencyProbeLimit, candidate);
          if (!r.canRetry) {
            if (r.err) logx::print("Latency err:", deviceId, r.err, "canRetry:", false);
            return;
          }
          ms = r.ms;
          latency = latencyText(ms);
        }
        std::vector<std::pair<int, std::string>> cells;
        if (!latency.empty()) cells.emplace_back(kColLatency, latency);
        core::DeviceInfoT f;
        if (auto dev = registry_.Get(deviceId)) f = dev->DeviceInfo.Snapshot();
        if (ms > 0) {
          cells.emplace_back(kColPeriodFlow, periodFlowText(f));
          cells.emplace_back(kColTotalFlow, totalFlowText(f));
        } else if (flowUpdate) {
          task->flowChanged.store(true);  // written in the next cycle
        }
        cells.emplace_back(kColCloudVersion, f.CloudVersion);
        cells.emplace_back(kColActiveConns, std::to_string(conns));
        writeCells(std::move(cells));
        refreshed = true;
      } else if (flowUpdate) {
        // A connection began or ended since the last write: its traffic and the count
        // now, without a probe (coalesced to one write per cycle).
        if (auto dev = registry_.Get(deviceId)) {
          core::DeviceInfoT f = dev->DeviceInfo.Snapshot();
          writeCells({{kColPeriodFlow, periodFlowText(f)},
                      {kColTotalFlow, totalFlowText(f)},
                      {kColActiveConns, std::to_string(dev->ActiveConnCount())}});
        }
      }
    }
    wasSleeping = sleeping;
    if (task->stop.waitFor(opts_.latencyCycle)) {
      logx::print("stop latency check", deviceId);
      return;
    }
  }
}

// ---- Edits -----------------------------------------------------------------------------------

void Controller::restartDevice(const std::string& deviceId, int index) {
  spawn([this, deviceId, index] {
    registry_.Stop(deviceId, false);
    stopLatencyCheck(deviceId);
    setAndStartServer(index);
  });
}

AddOutcome Controller::addServer(const std::string& deviceId, const std::string& deviceKey,
                                 const std::string& policy) {
  std::string id = lower(deviceId);
  int index = -1;
  AddOutcome out = addNewServer(id, deviceKey, policy, &index);
  if (out == AddOutcome::Duplicate) {
    showMessage("提示", kDuplicateDeviceText, MsgIcon::Information);
    return out;
  }
  if (out == AddOutcome::NoAddress) return out;
  config::ProxyInfoT e = (*config().ProxyList)[static_cast<size_t>(index)];
  if (view_) view()->insertRow(index, initialRow(e.DeviceId, "", e.LocalIp, e.ConnectPolicy));
  if (isAgentStart() && e.ConnectPolicy != config::kPolicyOnDemand) restartDevice(id, index);
  devices_.save();
  return out;
}

std::vector<AddOutcome> Controller::addServersBulk(
    const std::vector<std::pair<std::string, std::string>>& idKeys) {
  std::vector<AddOutcome> outcomes;
  for (const auto& [rawId, key] : idKeys) {
    std::string id = lower(rawId);
    int index = -1;
    outcomes.push_back(addNewServer(id, key, config::kPolicyKeepalive, &index));
    if (outcomes.back() != AddOutcome::Added) continue;
    std::string ip = (*config().ProxyList)[static_cast<size_t>(index)].LocalIp;
    if (view_) view()->insertRow(index, initialRow(id, "", ip, config::kPolicyKeepalive));
    if (isAgentStart()) restartDevice(id, index);
  }
  devices_.save();
  return outcomes;
}

AddressCheckT Controller::checkNewLocalIp(const std::string& deviceId,
                                          const std::string& ip) const {
  std::vector<std::string> others;
  config::AgentConfigT cfg = devices_.snapshot();
  if (cfg.ProxyList)
    for (const auto& o : *cfg.ProxyList)
      if (o.DeviceId != deviceId) others.push_back(o.LocalIp);
  return checkNewAddress(ip, others, opts_.listIfaces());
}

bool Controller::editAccount(int index, const std::string& deviceId, const std::string& deviceKey,
                             const std::string& policy) {
  std::string newPolicy = config::normalizePolicy(policy);
  // Ids change only here and in adds, both on the UI thread: the check below and the
  // update after it see the same list of ids.
  config::AgentConfigT cfg = devices_.snapshot();
  if (!cfg.ProxyList || index < 0 || index >= static_cast<int>(cfg.ProxyList->size())) return false;
  std::vector<std::string> others;
  for (size_t i = 0; i < cfg.ProxyList->size(); ++i)
    if (static_cast<int>(i) != index) others.push_back((*cfg.ProxyList)[i].DeviceId);
  const config::ProxyInfoT& old = (*cfg.ProxyList)[static_cast<size_t>(index)];
  const std::string oldId = old.DeviceId;
  const std::string oldPolicy = config::normalizePolicy(old.ConnectPolicy);
  bool taken = isTakenDeviceId(deviceId, others);
  if (!taken) {
    auto r = devices_.update(oldId, [&](config::ProxyInfoT& e) {
      e.DeviceId = deviceId;
      e.DeviceKey = deviceKey;
      e.ConnectPolicy = newPolicy;
    });
    if (!r.found) return false;
  }
  if (taken) {
    // Two entries with one id would share one device of the agent core.
    logx::print("edit refused: device id already in the list", deviceId);
    showMessage("提示", kDuplicateDeviceText, MsgIcon::Information);
    return false;
  }
  if (view_) view()->setCells(index, kColDeviceId, {deviceId});
  // The old device goes down whenever it runs (a double click starts one without
  // start-all), so that its listeners are closed before the entry starts again.
  auto was = registry_.State(oldId);
  bool running = was.found && was.run != st::kStopped;
  if (isAgentStart() || running) {
    spawn([this, oldId, deviceId, newPolicy] {
      stopLatencyCheck(oldId);
      // Another id: the old record's direct path goes too.
      registry_.Stop(oldId, oldId != deviceId);
      if (newPolicy == config::kPolicyOnDemand) {
        ui_.invoke([this, deviceId] {
          int row = indexOf(deviceId);
          if (row < 0 || !view_) return;
          view()->setCells(row, kColState, {"等待打印"});
          view()->setCells(row, kColLatency, {"-"});
        });
      } else if (int row = indexOf(deviceId); row >= 0) {
        setAndStartServer(row);
      }
    });
  } else if (oldPolicy != newPolicy && view_) {
    view()->setCells(index, kColState, {initialStateText(newPolicy)});
  }
  return true;
}

bool Controller::deleteDevice(const std::string& deviceId) {
  int index = devices_.remove(deviceId);
  if (index < 0) return false;
  spawn([this, deviceId] {
    registry_.Stop(deviceId, true);
    stopLatencyCheck(deviceId);
  });
  if (view_) view()->removeRow(index);
  devices_.save();
  return true;
}

void Controller::setRemark(int index, const std::string& remark) {
  std::optional<config::ProxyInfoT> e = devices_.at(index);
  if (!e) return;
  devices_.update(e->DeviceId, [&remark](config::ProxyInfoT& cur) { cur.Remark = remark; });
  if (view_) view()->setCells(index, kColRemark, {remark});
}

bool Controller::applyDeviceSettings(int index, const std::string& localIp, int idleSec,
                                     bool idleSecSet) {
  config::AgentConfigT cfg = devices_.snapshot();
  if (!cfg.ProxyList || index < 0 || index >= static_cast<int>(cfg.ProxyList->size())) return false;
  const config::ProxyInfoT e = (*cfg.ProxyList)[static_cast<size_t>(index)];
  std::vector<std::string> others;
  for (const auto& o : *cfg.ProxyList)
    if (o.DeviceId != e.DeviceId) others.push_back(o.LocalIp);
  std::string ip = localIp;
  while (!ip.empty() && ip.front() == ' ') ip.erase(ip.begin());
  while (!ip.empty() && ip.back() == ' ') ip.pop_back();
  bool ipChanged = ip != e.LocalIp;
  bool idleChanged = idleSecSet && idleSec != e.IdleDisconnectSec;
  if (!ipChanged && !idleChanged) return true;
  if (ipChanged) {
    AddressCheckT c = checkNewAddress(ip, others, opts_.listIfaces());
    if (!c.message.empty()) {
      showMessage(c.title, c.message, c.isError ? MsgIcon::Error : MsgIcon::None);
      return false;
    }
  }
  auto r = devices_.update(e.DeviceId, [&](config::ProxyInfoT& entry) {
    if (ipChanged) entry.LocalIp = ip;
    if (idleChanged) {
      logx::printf("device %s idleDisconnectSec changed: %d -> %d", e.DeviceId,
                   entry.IdleDisconnectSec, idleSec);
      entry.IdleDisconnectSec = idleSec;
    }
  });
  if (!r.found) return false;
  if (ipChanged && view_) view()->setCells(index, kColIp, {ip});
  // The old address's listeners close with the stop; the start opens the new address
  // only. Also for a device started by a double click while start-all is off.
  auto was = registry_.State(e.DeviceId);
  if (ipChanged && (isAgentStart() || (was.found && was.run != st::kStopped))) {
    std::string id = e.DeviceId;
    spawn([this, id] {
      stopLatencyCheck(id);
      registry_.Stop(id, false);
      if (int row = indexOf(id); row >= 0) setAndStartServer(row);
    });
  }
  return true;
}

// ---- Exit ---------------------------------------------------------------------------------------

void Controller::gracefulShutdown() {
  stopSessionWatcher();
  logx::print("graceful shutdown: stopping all agents...");
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    ++retryGen_;
  }
  retryCv_.notify_all();
  registry_.StopAll();
  stopAllLatencyCheck();
}

void Controller::spawn(std::function<void()> fn) { workers_.spawn(std::move(fn)); }

// ---- Desktop integration (the window's start-at-login box and log folder) ----------------

void Controller::setStartAtLogin(bool on, const std::string& localizedName) {
  shell::setStartAtLogin(on, localizedName);
  setAutoStart(on);
}

void Controller::syncStartAtLogin(const std::string& localizedName) {
  bool want = config().AutoStart;
  if (startsAtLogin() != want) setStartAtLogin(want, localizedName);
}

net::Error Controller::openLogFolder(std::string& dir) { return shell::openLogFolder(dir); }

}  // namespace shell
