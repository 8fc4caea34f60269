#include "shell_core/controller.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "box/box_api.h"
#include "box/json_read.h"
#include "core/broker.h"
#include "shell_core/desktop_actions.h"
#include "shell_core/edit_rules.h"
#include "shell_core/session_control.h"
#include "support/logger.h"
#include "support/netutil.h"
#include "support/sysutil.h"

namespace shell {

namespace st = core::state;

namespace {

// Default port map of a new entry: USB-over-IP, 17979, IPP, four raw printing ports.
const std::map<int, int> kDefaultPortMap = {{17625, 17625}, {17979, 17979}, {631, 631},
                                            {9100, 9100},   {9101, 9101},   {9102, 9102},
                                            {9103, 9103}};
const std::vector<int> kRawPorts = {9100, 9101, 9102, 9103};
constexpr int kUsbIpPort = 17625;
constexpr int kIppPort = 631;
constexpr const char* kCompressVersion = "1.51";
constexpr int64_t kCompressMemory = 65536;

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
    : registry_(registry), ui_(ui), opts_(std::move(opts)) {
  if (!opts_.pickIp) opts_.pickIp = support::PickOneValidIP;
  if (!opts_.pickPort) opts_.pickPort = support::PickOneValidPort;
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
  std::lock_guard<std::mutex> lk(cfgMu_);
  if (!config_.ProxyList) return false;
  for (auto& e : *config_.ProxyList) {
    if (e.DeviceId != deviceId) continue;
    support::ProxyInfoT before = e;
    e.ConnectPolicy = policy;
    if (idleSec > 0)
      e.IdleDisconnectSec = static_cast<int>(std::min<long long>(idleSec, INT32_MAX));
    idleAfter = e.IdleDisconnectSec;
    // A change the file does not hold would be gone at the next start: the caller is told,
    // and the entry stays as the file has it.
    saveErr = saveLocked();
    if (saveErr) {
      e = std::move(before);
      idleAfter = e.IdleDisconnectSec;
    }
    return true;
  }
  return false;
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
  support::ConfigLoad l = support::loadConfigFile(opts_.configPath);
  ConfigLoadStatus status{l.ok, l.fileKept, l.err};
  if (l.ok) {
    support::AgentConfigT& cfg = l.cfg;
    support::normalizeConfigPolicies(cfg);
    if (cfg.ConnTimeout > 0) {
      core::setBrokerConnTimeout(std::chrono::milliseconds(cfg.ConnTimeout));
      logx::print("SetConnTimeout", cfg.ConnTimeout);
    }
    std::lock_guard<std::mutex> lk(cfgMu_);
    config_ = std::move(cfg);
    fileKept_ = false;
  } else {
    logx::print("loadConfig failed:", opts_.configPath, l.err);
    // The record keeps what it had; a file that is there but could not be used is not
    // written over until it loads (a missing file may be created by the next save).
    std::lock_guard<std::mutex> lk(cfgMu_);
    fileKept_ = l.fileKept;
  }
  std::vector<RowT> rows;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (config_.ProxyList)
      for (const auto& e : *config_.ProxyList)
        rows.push_back(initialRow(e.DeviceId, e.Remark, e.LocalIp, e.ConnectPolicy));
  }
  if (view_) view()->resetRows(rows);
  return status;
}

support::AgentConfigT Controller::config() const {
  std::lock_guard<std::mutex> lk(cfgMu_);
  return config_;
}

int Controller::indexOf(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lk(cfgMu_);
  if (!config_.ProxyList) return -1;
  const auto& list = *config_.ProxyList;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].DeviceId == deviceId) return static_cast<int>(i);
  return -1;
}

net::Error Controller::saveLocked() {
  net::Error e;
  if (fileKept_) {
    e = {net::ErrKind::Other,
         opts_.configPath + " could not be loaded; it is left as it is until it loads"};
  } else {
    e = support::saveConfig(opts_.configPath, config_);
  }
  if (e) logx::print("saveConfig err", e);
  return e;
}

net::Error Controller::saveConfig() {
  std::lock_guard<std::mutex> lk(cfgMu_);
  return saveLocked();
}

void Controller::setAutoStart(bool on) {
  std::lock_guard<std::mutex> lk(cfgMu_);
  config_.AutoStart = on;
  saveLocked();
}

void Controller::setWarnOffline(bool on) {
  std::lock_guard<std::mutex> lk(cfgMu_);
  config_.WarnOffline = on;
  saveLocked();
}

std::vector<std::string> Controller::usedIpsLocked() const {
  std::vector<std::string> ips;
  if (config_.ProxyList)
    for (const auto& e : *config_.ProxyList) ips.push_back(e.LocalIp);
  return ips;
}

std::chrono::system_clock::time_point Controller::now() const {
  return opts_.clock ? opts_.clock->now() : std::chrono::system_clock::now();
}

// ---- Orchestration -------------------------------------------------------------------------

void Controller::applyMappings(const support::ProxyInfoT& e) {
  registry_.Set(e.DeviceId, e.DeviceKey, e.LocalIp, e.WebPort, 80, e.UseCompress);
  if (e.PortMap)
    for (const auto& [local, remote] : *e.PortMap)
      registry_.Set(e.DeviceId, e.DeviceKey, e.LocalIp, local, remote, e.UseCompress);
}

// Asks the box through the web mapping which services it offers and fixes the entry's
// port map, memory figure and compression. True when the entry changed.
bool Controller::probeBox(support::ProxyInfoT& e) {
  std::string addr = logx::format("%s:%d", {e.LocalIp, e.WebPort});
  if (!e.PortMap) e.PortMap.emplace();
  auto& pm = *e.PortMap;
  bool changed = false;

  box::VusbPortResult vusb = box::GetVusbPort(addr);
  if (vusb.err) logx::print("operation.GetVusbPort ERR", vusb.err);
  if (vusb.port == 0 && !vusb.err) {
    pm.erase(kUsbIpPort);
    changed = true;
  }

  box::IppConfigResult ipp = box::GetIppConfig(addr);
  if (ipp.enabled && !ipp.err) {
    pm[kIppPort] = ipp.port;
  } else {
    pm.erase(kIppPort);
  }

  box::DeviceOverview ov = box::GetDeviceOverview(addr);
  if (ov.err) {
    logx::print("operation.GetDeviceOverview ERR", ov.err);
  } else {
    auto data = box::rawAt(ov.body, {"data"});
    e.OverviewJson = data ? std::string(*data) : std::string();
    for (int p = 9100; p < 9116; ++p) pm.erase(p);
    for (size_t i = 0; i < ov.usb.size(); ++i) {
      int p = 9100 + static_cast<int>(i);
      pm[p] = p;
    }
    e.UseCompress = false;
    box::Json doc = box::parseOrNull(ov.body);
    std::string mem = box::readText(doc, {"data", "baseinfo", "memery"});
    size_t slash = mem.find('/');
    if (slash != std::string::npos) {
      std::string second = mem.substr(slash + 1);
      second = second.substr(0, second.find('/'));
      int64_t figure = box::parseDecimal(second).value_or(0);
      if (figure > kCompressMemory) {
        core::DeviceInfoT info;
        if (auto dev = registry_.Get(e.DeviceId)) info = dev->DeviceInfo.Snapshot();
        if (support::VersionCmp(info.CloudVersion, kCompressVersion) >= 0) {
          e.Mems = static_cast<int>(figure);
          e.UseCompress = true;
          logx::print("UseCompress for", e.DeviceId);
        }
      } else {
        e.Mems = static_cast<int>(figure);
      }
    }
    changed = true;
  }
  return changed;
}

void Controller::setAndStartServer(int index) { startEntry(index, nullptr); }

bool Controller::startEntry(int index, const net::Event* cancel) {
  support::ProxyInfoT e;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (!config_.ProxyList || index < 0 || index >= static_cast<int>(config_.ProxyList->size())) {
      logx::print("setAndStartServer: no entry at", index);
      return true;
    }
    e = (*config_.ProxyList)[static_cast<size_t>(index)];
  }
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
      std::lock_guard<std::mutex> lk(cfgMu_);
      if (config_.ProxyList) {
        for (auto& cur : *config_.ProxyList) {
          if (cur.DeviceId != id) continue;
          cur.PortMap = e.PortMap;
          cur.OverviewJson = e.OverviewJson;
          cur.UseCompress = e.UseCompress;
          cur.Mems = e.Mems;
          cur.PortChecked = true;
          break;
        }
      }
      saveLocked();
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
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (config_.ProxyList)
      for (size_t i = 0; i < config_.ProxyList->size(); ++i) {
        const auto& e = (*config_.ProxyList)[i];
        if (support::normalizePolicy(e.ConnectPolicy) != support::kPolicyOnDemand)
          todo.emplace_back(static_cast<int>(i), e.DeviceId);
      }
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
      size_t rows;
      {
        std::lock_guard<std::mutex> lk(cfgMu_);
        rows = config_.ProxyList ? config_.ProxyList->size() : 0;
      }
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
  std::string id;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (!config_.ProxyList || index < 0 || index >= static_cast<int>(config_.ProxyList->size()))
      return;
    id = (*config_.ProxyList)[static_cast<size_t>(index)].DeviceId;
  }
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
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (config_.ProxyList)
      for (const auto& e : *config_.ProxyList)
        if (e.DeviceId == deviceId) return AddOutcome::Duplicate;
    used = usedIpsLocked();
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
  support::ProxyInfoT e;
  e.DeviceId = deviceId;
  e.DeviceKey = deviceKey;
  e.ConnectPolicy = support::normalizePolicy(policy);
  e.IdleDisconnectSec = support::kDefaultIdleDisconnectSec;
  e.LocalIp = ip;
  e.WebPort = webPort;
  e.PortMap = kDefaultPortMap;
  std::lock_guard<std::mutex> lk(cfgMu_);
  if (!config_.ProxyList) config_.ProxyList.emplace();
  for (const auto& cur : *config_.ProxyList)
    if (cur.DeviceId == deviceId) return AddOutcome::Duplicate;
  config_.ProxyList->push_back(std::move(e));
  if (index) *index = static_cast<int>(config_.ProxyList->size()) - 1;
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
  bool warn;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    warn = config_.WarnOffline;
  }
  if (kind == "device" && s.run == st::kStarted && warn) {
    core::StateT dev = s.device;
    spawn([this, deviceId, dev] { checkOffline(deviceId, dev); });
  }
  // Posted without waiting: no core thread waits for the UI. The closure reads the
  // state afresh when it runs.
  ui_.post([this, deviceId] { updateRow(deviceId); });
}

void Controller::updateRow(const std::string& deviceId) {
  int index = -1;
  std::string policy;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (config_.ProxyList)
      for (size_t i = 0; i < config_.ProxyList->size(); ++i)
        if ((*config_.ProxyList)[i].DeviceId == deviceId) {
          index = static_cast<int>(i);
          policy = (*config_.ProxyList)[i].ConnectPolicy;
          break;
        }
  }
  if (index < 0 || !view_) return;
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
  std::lock_guard<std::mutex> lk(cfgMu_);
  if (!config_.ProxyList) return false;
  for (const auto& e : *config_.ProxyList)
    if (e.DeviceId == deviceId)
      return support::normalizePolicy(e.ConnectPolicy) == support::kPolicyKeepalive &&
             e.IdleDisconnectSec != 0;
  return false;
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
      if (!active) {
        std::lock_guard<std::mutex> lk(cfgMu_);
        active = config_.WarnOffline;
      }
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
  support::ProxyInfoT e = (*config().ProxyList)[static_cast<size_t>(index)];
  if (view_) view()->insertRow(index, initialRow(e.DeviceId, "", e.LocalIp, e.ConnectPolicy));
  if (isAgentStart() && e.ConnectPolicy != support::kPolicyOnDemand) restartDevice(id, index);
  std::lock_guard<std::mutex> lk(cfgMu_);
  saveLocked();
  return out;
}

std::vector<AddOutcome> Controller::addServersBulk(
    const std::vector<std::pair<std::string, std::string>>& idKeys) {
  std::vector<AddOutcome> outcomes;
  for (const auto& [rawId, key] : idKeys) {
    std::string id = lower(rawId);
    int index = -1;
    outcomes.push_back(addNewServer(id, key, support::kPolicyKeepalive, &index));
    if (outcomes.back() != AddOutcome::Added) continue;
    std::string ip = (*config().ProxyList)[static_cast<size_t>(index)].LocalIp;
    if (view_) view()->insertRow(index, initialRow(id, "", ip, support::kPolicyKeepalive));
    if (isAgentStart()) restartDevice(id, index);
  }
  std::lock_guard<std::mutex> lk(cfgMu_);
  saveLocked();
  return outcomes;
}

AddressCheckT Controller::checkNewLocalIp(const std::string& deviceId,
                                          const std::string& ip) const {
  std::vector<std::string> others;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (config_.ProxyList)
      for (const auto& o : *config_.ProxyList)
        if (o.DeviceId != deviceId) others.push_back(o.LocalIp);
  }
  return checkNewAddress(ip, others, opts_.listIfaces());
}

bool Controller::editAccount(int index, const std::string& deviceId, const std::string& deviceKey,
                             const std::string& policy) {
  std::string oldId, oldPolicy, newPolicy = support::normalizePolicy(policy);
  bool taken = false;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (!config_.ProxyList || index < 0 || index >= static_cast<int>(config_.ProxyList->size()))
      return false;
    std::vector<std::string> others;
    for (size_t i = 0; i < config_.ProxyList->size(); ++i)
      if (static_cast<int>(i) != index) others.push_back((*config_.ProxyList)[i].DeviceId);
    taken = isTakenDeviceId(deviceId, others);
    if (!taken) {
      auto& e = (*config_.ProxyList)[static_cast<size_t>(index)];
      oldId = e.DeviceId;
      oldPolicy = support::normalizePolicy(e.ConnectPolicy);
      e.DeviceId = deviceId;
      e.DeviceKey = deviceKey;
      e.ConnectPolicy = newPolicy;
    }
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
      if (newPolicy == support::kPolicyOnDemand) {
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
  std::lock_guard<std::mutex> lk(cfgMu_);
  saveLocked();
  return true;
}

bool Controller::deleteDevice(const std::string& deviceId) {
  int index = -1;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (!config_.ProxyList) return false;
    auto& list = *config_.ProxyList;
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].DeviceId == deviceId) {
        index = static_cast<int>(i);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    if (index < 0) return false;
  }
  spawn([this, deviceId] {
    registry_.Stop(deviceId, true);
    stopLatencyCheck(deviceId);
  });
  if (view_) view()->removeRow(index);
  std::lock_guard<std::mutex> lk(cfgMu_);
  saveLocked();
  return true;
}

void Controller::setRemark(int index, const std::string& remark) {
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (!config_.ProxyList || index < 0 || index >= static_cast<int>(config_.ProxyList->size()))
      return;
    (*config_.ProxyList)[static_cast<size_t>(index)].Remark = remark;
    saveLocked();
  }
  if (view_) view()->setCells(index, kColRemark, {remark});
}

bool Controller::applyDeviceSettings(int index, const std::string& localIp, int idleSec,
                                     bool idleSecSet) {
  support::ProxyInfoT e;
  std::vector<std::string> others;
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    if (!config_.ProxyList || index < 0 || index >= static_cast<int>(config_.ProxyList->size()))
      return false;
    e = (*config_.ProxyList)[static_cast<size_t>(index)];
    for (const auto& o : *config_.ProxyList)
      if (o.DeviceId != e.DeviceId) others.push_back(o.LocalIp);
  }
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
  {
    std::lock_guard<std::mutex> lk(cfgMu_);
    int cur = -1;
    if (config_.ProxyList)
      for (size_t i = 0; i < config_.ProxyList->size(); ++i)
        if ((*config_.ProxyList)[i].DeviceId == e.DeviceId) cur = static_cast<int>(i);
    if (cur < 0) return false;
    auto& entry = (*config_.ProxyList)[static_cast<size_t>(cur)];
    if (ipChanged) entry.LocalIp = ip;
    if (idleChanged) {
      logx::printf("device %s idleDisconnectSec changed: %d -> %d", e.DeviceId,
                   entry.IdleDisconnectSec, idleSec);
      entry.IdleDisconnectSec = idleSec;
    }
    saveLocked();
  }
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
