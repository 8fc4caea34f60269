#include "shell_core/orchestrator.h"

#include <optional>

#include "shell_core/box_probe.h"
#include "support/logger.h"

namespace shell {

namespace st = core::state;

namespace {

bool isUnreachable(const core::StateT& s) {
  return s == st::kConnBrokerFail || s == st::kConnBoxFail || s == st::kBoxDnsResolveFail;
}

}  // namespace

Orchestrator::Orchestrator(ShellContext& ctx, RowPresenter& rows) : ctx_(ctx), rows_(rows) {}

void Orchestrator::applyMappings(const config::ProxyInfoT& e) {
  ctx_.registry.Set(e.DeviceId, e.DeviceKey, e.LocalIp, e.WebPort, 80, e.UseCompress);
  if (e.PortMap)
    for (const auto& [local, remote] : *e.PortMap)
      ctx_.registry.Set(e.DeviceId, e.DeviceKey, e.LocalIp, local, remote, e.UseCompress);
}

// Asks the box through the web mapping which services it offers and fixes the entry's
// port map, memory figure and compression (planPorts decides). True when the entry changed.
bool Orchestrator::probeBox(config::ProxyInfoT& e) {
  BoxProbe probe = askBox(logx::format("%s:%d", {e.LocalIp, e.WebPort}));
  std::string cloudVersion;
  if (auto dev = ctx_.registry.Get(e.DeviceId))
    cloudVersion = dev->DeviceInfo.Snapshot().CloudVersion;
  PortPlan plan = planPorts(probe, cloudVersion, e);
  // Compression is decided afresh only when the overview was read.
  if (!probe.overview.err && plan.entry.UseCompress) logx::print("UseCompress for", e.DeviceId);
  e = std::move(plan.entry);
  return plan.changed;
}

void Orchestrator::setAndStartServer(const std::string& deviceId) {
  if (startEntry(deviceId, nullptr)) retryIfNeeded(deviceId, nullptr);
}

std::shared_ptr<std::mutex> Orchestrator::deviceLock(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(stateMu_);
  auto& m = deviceLocks_[deviceId];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool Orchestrator::startEntry(const std::string& deviceId, const net::Event* cancel,
                              bool again) {
  std::shared_ptr<std::mutex> lock = deviceLock(deviceId);
  std::lock_guard<std::mutex> one(*lock);
  // The entry is read once this start has the device: a reload that changed it
  // meanwhile has stopped the device, and this start runs on the new entry.
  std::optional<config::ProxyInfoT> found = ctx_.devices.find(deviceId);
  if (!found) {
    logx::print("setAndStartServer: no entry for", deviceId);
    return true;
  }
  config::ProxyInfoT e = std::move(*found);
  const std::string& id = deviceId;
  {
    // An entry without a port (a "webPort" left out reads as 0) would listen on a port
    // the system picks: such a device is not started, and the log says why.
    config::AgentConfigT single;
    single.ProxyList = std::vector<config::ProxyInfoT>{e};
    if (std::string faults = config::checkEntries(single); !faults.empty()) {
      logx::print("device", id, "not started, its entry in the device list is incomplete:", faults);
      return false;
    }
  }
  core::Registry& reg = ctx_.registry;
  // Another start got there first (start-all, a reload, a session or a double click):
  // starting it again would find its own listeners in the way. A retry starts its own
  // failed device again (a failed start opened no listener), unless it works by now.
  if (auto s = reg.State(id);
      s.found && s.run != st::kStopped && !(again && isUnreachable(s.device))) {
    logx::print("setAndStartServer: already", s.run, id);
    return false;  // its own start (and its retry) are the other caller's
  }
  // A stop-all that came while a start waited stopped the device already, but a start
  // that returns after it leaves the device running again: stop it once more.
  auto cancelled = [&] {
    if (!cancel || !cancel->isSet()) return false;
    logx::print("start of", id, "cancelled by stop-all");
    reg.Stop(id, false);
    return true;
  };
  // The entry alone makes up the device's mappings: an address, web port or port map it
  // no longer has (changed in the settings, learnt from the box, or left by an entry
  // that had this id before) is not listened on again.
  reg.ClearMappings(id);
  reg.Set(id, e.DeviceKey, e.LocalIp, e.WebPort, 80, false);
  if (auto dev = reg.Get(id)) dev->DisableP2P.store(e.DisableP2P);

  bool probe = !(e.PortChecked && e.Mems != 0 && e.OverviewJson && !e.OverviewJson->empty());
  if (probe) {
    logx::print("checking device port stat...");
    reg.Start(id, true);
    reg.WaitStartFinished(id);
    if (cancelled()) return false;
    if (reg.State(id).device == st::kOk && probeBox(e)) {
      e.PortChecked = true;
      // Written back by id: the list may have changed while the box was asked.
      ctx_.devices.update(id, [&e](config::ProxyInfoT& cur) {
        cur.PortMap = e.PortMap;
        cur.OverviewJson = e.OverviewJson;
        cur.UseCompress = e.UseCompress;
        cur.Mems = e.Mems;
        cur.PortChecked = true;
      });
    }
    reg.Stop(id, false);
    if (cancelled()) return false;
  }

  applyMappings(e);
  logx::print("agentCore.Start", id, "item.LocalIp", e.LocalIp);
  reg.Start(id, !probe);
  reg.WaitStartFinished(id);
  if (cancelled()) return false;
  rows_.latency().start(id);
  return true;
}

void Orchestrator::restart(const std::string& deviceId) {
  endRetry(deviceId);
  ctx_.spawn([this, deviceId] {
    ctx_.registry.Stop(deviceId, false);
    rows_.latency().stop(deviceId);
    setAndStartServer(deviceId);
  });
}

bool Orchestrator::stopForReload(const std::string& deviceId) {
  std::shared_ptr<std::mutex> lock = deviceLock(deviceId);
  std::lock_guard<std::mutex> one(*lock);
  auto s = ctx_.registry.State(deviceId);
  bool wasRunning = s.found && s.run != st::kStopped;
  rows_.latency().stop(deviceId);
  if (s.found) ctx_.registry.Stop(deviceId, true);
  return wasRunning;
}

void Orchestrator::stopForEdit(const std::string& deviceId, bool dropDirect) {
  endRetry(deviceId);
  std::shared_ptr<std::mutex> lock = deviceLock(deviceId);
  std::lock_guard<std::mutex> one(*lock);
  rows_.latency().stop(deviceId);
  if (ctx_.registry.State(deviceId).found) ctx_.registry.Stop(deviceId, dropDirect);
}

bool Orchestrator::startInStartAll(const std::string& deviceId) {
  std::shared_ptr<StartAllRun> run;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    run = startAllRun_;
  }
  if (!run || run->cancel.isSet()) return false;
  spawnRunTask(run, [this, run, deviceId] { startInRun(run, deviceId); });
  return true;
}

void Orchestrator::startInRun(const std::shared_ptr<StartAllRun>& run,
                              const std::string& deviceId) {
  if (startEntry(deviceId, &run->cancel)) retryIfNeeded(deviceId, run);
}

void Orchestrator::setButtonsUi(const ButtonsT& b) {
  if (ShellView* v = ctx_.display()) v->setButtons(b);  // the display first: waiters see both
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    buttons_ = b;
  }
  buttonsCv_.notify_all();
}

ButtonsT Orchestrator::buttons() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return buttons_;
}

bool Orchestrator::isAgentStart() const {
  std::lock_guard<std::mutex> lk(stateMu_);
  return startAllRun_ != nullptr;
}

bool Orchestrator::waitButtons(const std::function<bool(const ButtonsT&)>& pred,
                               net::Duration timeout) {
  std::unique_lock<std::mutex> lk(stateMu_);
  return buttonsCv_.wait_for(lk, timeout, [&] { return pred(buttons_); });
}

void Orchestrator::waitStopAllFinished() {
  std::unique_lock<std::mutex> lk(stateMu_);
  runCv_.wait(lk, [&] { return !stopAllRunning_; });
}

void Orchestrator::spawnRunTask(const std::shared_ptr<StartAllRun>& run, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    ++run->tasks;
  }
  ctx_.spawn([this, run, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard<std::mutex> lk(stateMu_);
      --run->tasks;
    }
    runCv_.notify_all();
  });
}

void Orchestrator::startAll() {
  auto run = std::make_shared<StartAllRun>();
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (startAllRun_) return;
    if (stopAllRunning_) {
      logx::print("start-all ignored: stop-all still running");
      return;
    }
    startAllRun_ = run;
  }
  ButtonsT b = buttons();
  b.startEnabled = false;
  b.startText = "启动中..";
  b.stopEnabled = false;
  setButtonsUi(b);
  spawnRunTask(run, [this, run] { startAllWorker(run); });
}

void Orchestrator::startAllWorker(const std::shared_ptr<StartAllRun>& run) {
  std::vector<std::string> todo;
  config::AgentConfigT cfg = ctx_.devices.snapshot();
  if (cfg.ProxyList)
    for (const auto& e : *cfg.ProxyList)
      if (config::normalizePolicy(e.ConnectPolicy) != config::kPolicyOnDemand)
        todo.push_back(e.DeviceId);
  {
    net::TaskGroup starts;
    for (const auto& id : todo) starts.spawn([this, run, id] { startInRun(run, id); });
  }
  ctx_.ui.invoke([this, run] {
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

Orchestrator::RetryStep Orchestrator::retryStep(const std::string& deviceId) {
  auto s = ctx_.registry.State(deviceId);
  if (!s.found) return RetryStep::None;
  // A sleeping device keeps its listeners: a busy one is still worth a try.
  if (s.run == st::kStarted && isUnreachable(s.device)) return RetryStep::Start;
  if ((s.run != st::kStarted && s.run != st::kSleeping) || s.device != st::kOk)
    return RetryStep::None;
  for (const auto& [mapping, state] : ctx_.registry.PortState(deviceId).second)
    if (state == st::kPortInUse) return RetryStep::Listen;
  return RetryStep::None;
}

void Orchestrator::retryIfNeeded(const std::string& deviceId,
                                 const std::shared_ptr<StartAllRun>& run) {
  std::optional<config::ProxyInfoT> e = ctx_.devices.find(deviceId);
  if (!e || config::normalizePolicy(e->ConnectPolicy) == config::kPolicyOnDemand) return;
  if (retryStep(deviceId) == RetryStep::None) return;
  RetryTicket t;
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    if (shuttingDown_) return;
    t.device = ++deviceRetry_[deviceId];  // one retry per device: an older one ends
    t.all = retryGen_;
    t.now = retryNow_;
  }
  retryCv_.notify_all();
  if (run)
    spawnRunTask(run, [this, run, deviceId, t] { startWithRetry(deviceId, &run->cancel, t); });
  else
    ctx_.spawn([this, deviceId, t] { startWithRetry(deviceId, nullptr, t); });
}

// Tries the device again with a growing pause until it needs no retry any more. Ends
// when it works, when the device is stopped (or its entry goes), on stop-all and at exit.
void Orchestrator::startWithRetry(const std::string& deviceId, const net::Event* cancel,
                                  RetryTicket t) {
  auto ended = [&] {  // under retryMu_; a stop-all sets cancel before it ends the retries
    return shuttingDown_ || retryGen_ != t.all || deviceRetry_[deviceId] != t.device ||
           (cancel && cancel->isSet());
  };
  struct EndLine {
    const std::string& id;
    ~EndLine() { logx::print("retry of", id, "ended"); }
  } endLine{deviceId};
  net::Backoff backoff(ctx_.clock, {ctx_.opts.retryFirst, ctx_.opts.retryMax});
  // Made before the lock is taken and gone after it is released (see WallClock::Waiter).
  std::unique_ptr<net::WallClock::Waiter> waiter = ctx_.clock.waiter(retryMu_, retryCv_);
  for (RetryStep step = retryStep(deviceId); step != RetryStep::None; step = retryStep(deviceId)) {
    backoff.onFailure();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.pause()).count();
    if (step == RetryStep::Start)
      logx::print("start of", deviceId, "failed:", ctx_.registry.State(deviceId).device,
                  "- retrying in", ms, "ms");
    else
      logx::print("local port of", deviceId, "in use - retrying in", ms, "ms");
    {
      std::unique_lock<std::mutex> lk(retryMu_);
      for (;;) {
        if (ended()) return;
        if (retryNow_ != t.now) {  // the network changed: at once
          t.now = retryNow_;
          break;
        }
        if (!backoff.blocked()) break;
        // Blocked through until itself: wake just after it, or a fake clock standing
        // on it would return at once, again and again.
        waiter->waitUntil(lk, backoff.until() + net::Duration(1));
      }
    }
    if (!ctx_.devices.find(deviceId)) return;
    step = retryStep(deviceId);
    if (step == RetryStep::Listen) {
      ctx_.registry.RelistenBusy(deviceId);
      continue;
    }
    if (step != RetryStep::Start) return;
    // A start that failed opened no listener: the device goes on showing its failure
    // until the next start begins. One that listens (a job's dial failed after a start
    // of someone else) is stopped first, or its own listeners would be "in use".
    {
      std::lock_guard<std::mutex> lk(retryMu_);
      if (ended()) return;  // a Stop came while the state was read
    }
    if (ctx_.registry.Listening(deviceId)) ctx_.registry.Stop(deviceId, false);
    rows_.latency().stop(deviceId);
    if (!startEntry(deviceId, cancel, /*again=*/true)) return;
  }
}

void Orchestrator::endRetry(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    ++deviceRetry_[deviceId];
  }
  retryCv_.notify_all();
}

void Orchestrator::retryNow() {
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    ++retryNow_;
  }
  retryCv_.notify_all();
}

void Orchestrator::endRetries() {
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    ++retryGen_;
  }
  retryCv_.notify_all();
}

void Orchestrator::stopAll() {
  std::shared_ptr<StartAllRun> run;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    if (!startAllRun_) return;
    stopAllRunning_ = true;
    // Taking the run ends start-all (isAgentStart) and cancels it in one step.
    run = std::move(startAllRun_);
    run->cancel.set();
  }
  endRetries();
  ButtonsT b = buttons();
  b.stopEnabled = false;
  b.stopText = "停止中...";
  setButtonsUi(b);
  logx::print("agentCore.StopAll");
  ctx_.spawn([this, run] {
    ctx_.registry.StopAll();
    if (run) {
      // The start-all's tasks stop what they start from now on. Once they have all
      // ended, one more pass for starts of other callers (a toggle, a session) that
      // finished while this one waited.
      std::unique_lock<std::mutex> lk(stateMu_);
      runCv_.wait(lk, [&] { return run->tasks == 0; });
      lk.unlock();
      ctx_.registry.StopAll();
    }
    rows_.latency().stopAll();
    ctx_.ui.invoke([this] {
      rows_.clearLatencyColumn();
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

void Orchestrator::toggle(const std::string& deviceId) {
  if (!ctx_.devices.find(deviceId)) return;
  {
    std::lock_guard<std::mutex> lk(stateMu_);
    net::TimePoint t = ctx_.clock.steadyNow();
    auto it = lastToggle_.find(deviceId);
    if (it != lastToggle_.end() && t - it->second < ctx_.opts.toggleDebounce) return;
    lastToggle_[deviceId] = t;
  }
  auto s = ctx_.registry.State(deviceId);
  if (s.found && s.run == st::kStarted) {
    endRetry(deviceId);
    ctx_.spawn([this, deviceId] {
      rows_.latency().stop(deviceId);
      ctx_.registry.Stop(deviceId, false);
    });
  } else if (!s.found || s.run == st::kStopped) {
    ctx_.spawn([this, deviceId] { setAndStartServer(deviceId); });
  }
}

void Orchestrator::shutdown() {
  {
    // A running start-all is cancelled as a stop-all cancels it: its tasks stop what
    // they start and begin nothing more.
    std::lock_guard<std::mutex> lk(stateMu_);
    if (startAllRun_) startAllRun_->cancel.set();
    startAllRun_.reset();
  }
  endRetries();
  ctx_.registry.StopAll();
  rows_.latency().stopAll();
}

void Orchestrator::close() {
  {
    std::lock_guard<std::mutex> lk(retryMu_);
    shuttingDown_ = true;
  }
  retryCv_.notify_all();
}

}  // namespace shell
