#include "shell_core/latency_rounds.h"

#include <algorithm>
#include <optional>

#include "config/agent_config.h"
#include "p2p/path_report.h"
#include "shell_core/state_text.h"
#include "support/logger.h"

namespace shell {

// Without a window (headless) the program is never in front: like a window in the
// tray, a row refreshes once after its start and then only for the offline warning.
LatencyRounds::LatencyRounds(ShellContext& ctx)
    : ctx_(ctx),
      schedule_(std::chrono::duration_cast<net::Duration>(ctx.opts.latencyCycle)),
      active_(!ctx.opts.headless) {}

LatencyRounds::~LatencyRounds() = default;

void LatencyRounds::wakeLocked() {
  if (!timerRunning_) {
    timerRunning_ = true;
    ctx_.spawn([this] { timerLoop(); });
  }
  cv_.notify_all();
}

void LatencyRounds::start(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    if (devices_.count(deviceId)) {
      logx::print("latency already started");
      return;
    }
    devices_[deviceId] = std::make_shared<Device>();
    wakeLocked();
  }
  logx::print("@ startLatencyCheck", deviceId);
}

void LatencyRounds::stop(const std::string& deviceId) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!devices_.erase(deviceId)) return;
    schedule_.erase(deviceId);
  }
  logx::print("stop latency check", deviceId);
  logx::print("latency quit", deviceId);
}

void LatencyRounds::stopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [id, d] : devices_) ids.push_back(id);
  }
  for (const auto& id : ids) stop(id);
}

bool LatencyRounds::running(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lk(mu_);
  return devices_.count(deviceId) > 0;
}

void LatencyRounds::stateChanged(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(deviceId);
  if (it == devices_.end() || closing_) return;
  it->second->look = true;
  wakeLocked();
}

void LatencyRounds::flowChanged(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = devices_.find(deviceId);
  if (it == devices_.end() || closing_) return;
  it->second->flowChanged = true;
  it->second->look = true;
  wakeLocked();
}

void LatencyRounds::setActive(bool active) {
  std::lock_guard<std::mutex> lk(mu_);
  bool became = active && !active_;
  active_ = active;
  if (!became || closing_ || devices_.empty()) return;
  for (auto& [id, d] : devices_) d->look = true;
  wakeLocked();
}

void LatencyRounds::recheck() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closing_ || devices_.empty()) return;
  for (auto& [id, d] : devices_) d->look = true;
  wakeLocked();
}

void LatencyRounds::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closing_ = true;
  devices_.clear();
  schedule_.clear();
  probes_.clear();
  cv_.notify_all();
}

bool LatencyRounds::isSleepCandidate(const config::ProxyInfoT& e) {
  return config::normalizePolicy(e.ConnectPolicy) == config::kPolicyKeepalive &&
         e.IdleDisconnectSec != 0;
}

bool LatencyRounds::current(const std::string& deviceId, const std::shared_ptr<Device>& d) const {
  auto it = devices_.find(deviceId);
  return it != devices_.end() && it->second == d;
}

net::TimePoint LatencyRounds::refreshAt(const Device& d) const {
  // Due once more than latencyRefresh has passed since the last refresh.
  return d.lastRefresh + std::chrono::duration_cast<net::Duration>(ctx_.opts.latencyRefresh) +
         net::Duration(1);
}

bool LatencyRounds::periodic() const {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (active_) return true;
  }
  return ctx_.devices.warnOffline();
}

void LatencyRounds::quit(const std::string& deviceId, const std::shared_ptr<Device>& d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!current(deviceId, d)) return;
    devices_.erase(deviceId);
    schedule_.erase(deviceId);
  }
  logx::print("latency quit", deviceId);
}

void LatencyRounds::timerLoop() {
  // Made before the lock is taken and gone after it is released (see WallClock::Waiter).
  std::unique_ptr<net::WallClock::Waiter> waiter = ctx_.clock.waiter(mu_, cv_);
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closing_) {
      timerRunning_ = false;
      return;
    }
    // One reading of the time for the whole pass.
    const net::TimePoint now = ctx_.clock.steadyNow();
    std::vector<std::string> todo = schedule_.takeDue(now);
    for (auto& [id, d] : devices_)
      if (d->look && !d->probing) {
        d->look = false;
        todo.push_back(id);
      }
    if (todo.empty()) {
      timerWaiting_ = true;
      timerUntil_ = schedule_.next();
      waiter->waitUntil(lk, timerUntil_);
      timerWaiting_ = false;
      continue;
    }
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    lk.unlock();
    for (const auto& id : todo) visit(id, now);
    lk.lock();
  }
}

void LatencyRounds::visit(const std::string& deviceId, net::TimePoint now) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = devices_.find(deviceId);
    if (it == devices_.end() || it->second->probing) return;
    d = it->second;
  }
  std::optional<config::ProxyInfoT> entry = ctx_.devices.find(deviceId);
  if (!entry) {
    logx::print("WARN: latency deviceId gone", deviceId);
    quit(deviceId, d);
    return;
  }
  const bool candidate = isSleepCandidate(*entry);
  const bool sleeping = ctx_.registry.IsSleeping(deviceId);
  const bool periodicNow = periodic();
  bool wasSleeping, refreshNow = false, flowUpdate = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!current(deviceId, d)) return;
    wasSleeping = d->wasSleeping;
    d->wasSleeping = sleeping;
    if (sleeping) {
      // The end of the sleep comes as a state change: nothing is due meanwhile.
      schedule_.erase(deviceId);
    } else {
      if (wasSleeping) d->refreshed = false;
      // Every refresh probes, sleep candidates too: the probe's connection neither counts
      // as active nor ends an idle period (the device knows it by its local port), so it
      // cannot keep a device awake, and a stale figure would hide an outage.
      refreshNow = !d->refreshed || (periodicNow && schedule_.isDue(refreshAt(*d), now));
      // The counters read below are newer than any change reported before this point.
      flowUpdate = std::exchange(d->flowChanged, false);
      if (refreshNow) {
        d->probing = true;
        d->lastRefresh = now;
        schedule_.erase(deviceId);
      } else if (periodicNow) {
        schedule_.set(deviceId, refreshAt(*d));
      } else {
        schedule_.erase(deviceId);
      }
    }
  }
  if (sleeping) {
    if (!wasSleeping) writeCells(deviceId, d, {{kColLatency, "-"}, {kColActiveConns, "0"}}, false);
    return;
  }
  if (refreshNow) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closing_) return;
    probes_.push_back({deviceId, d, flowUpdate, candidate});
    if (probeTasks_ < kProbeTasks) {
      ++probeTasks_;
      ctx_.spawn([this] { probeTask(); });
    }
  } else if (flowUpdate) {
    // A connection began or ended since the last write: its traffic and the count now,
    // without a probe.
    if (auto dev = ctx_.registry.Get(deviceId)) {
      core::DeviceInfoT f = dev->DeviceInfo.Snapshot();
      writeCells(deviceId, d,
                 {{kColPeriodFlow, periodFlowText(f)},
                  {kColTotalFlow, totalFlowText(f)},
                  {kColActiveConns, std::to_string(dev->ActiveConnCount())}},
                 false);
    }
  }
}

void LatencyRounds::probeTask() {
  for (;;) {
    Probe p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (probes_.empty() || closing_) {
        --probeTasks_;
        return;
      }
      p = std::move(probes_.front());
      probes_.pop_front();
    }
    refresh(p.deviceId, p.d, p.flowUpdate, p.candidate);
  }
}

void LatencyRounds::refresh(const std::string& deviceId, const std::shared_ptr<Device>& d,
                            bool flowUpdate, bool candidate) {
  {
    // Stopped while it waited for a probe task: nothing to probe.
    std::lock_guard<std::mutex> lk(mu_);
    if (!current(deviceId, d)) {
      d->probing = false;
      return;
    }
  }
  // The connection count from before the probe: the probe's own connection is no job,
  // and its end comes a moment after the answer. A job that begins meanwhile is written
  // after the refresh (the flow hook).
  int64_t conns = 0;
  if (auto dev = ctx_.registry.Get(deviceId)) conns = dev->ActiveConnCount();
  auto r = ctx_.registry.Latency(deviceId, ctx_.opts.latencyProbeLimit, candidate);
  if (!r.canRetry) {
    if (r.err) logx::print("Latency err:", deviceId, r.err, "canRetry:", false);
    quit(deviceId, d);
    return;
  }
  const int ms = r.ms;
  p2p::pathReports().touch(deviceId, [&](p2p::PathReport& rec) {
    rec.latencyMs = ms;
    rec.latencyAt = std::chrono::system_clock::now();
  });
  const std::string latency = latencyText(ms);
  Cells cells;
  if (!latency.empty()) cells.emplace_back(kColLatency, latency);
  core::DeviceInfoT f;
  if (auto dev = ctx_.registry.Get(deviceId)) f = dev->DeviceInfo.Snapshot();
  bool flowLater = false;
  if (ms > 0) {
    cells.emplace_back(kColPeriodFlow, periodFlowText(f));
    cells.emplace_back(kColTotalFlow, totalFlowText(f));
  } else if (flowUpdate) {
    flowLater = true;  // written by the timer once this refresh is done
  }
  cells.emplace_back(kColCloudVersion, cloudVersionText(f.CloudVersion));
  // A device that answered (or carries connections) has a count; one that did not keeps
  // the "-" its state wrote (a refused or unreachable box).
  if (ms > 0 || conns > 0) cells.emplace_back(kColActiveConns, std::to_string(conns));
  writeCells(deviceId, d, std::move(cells), true);

  const bool periodicNow = periodic();
  std::lock_guard<std::mutex> lk(mu_);
  d->probing = false;
  d->refreshed = true;
  if (!current(deviceId, d) || closing_) return;
  if (flowLater) {
    d->flowChanged = true;
    d->look = true;
  }
  // What came while the probe ran (a connection, a sleep) is looked at now.
  bool wake = d->look;
  if (periodicNow) {
    net::TimePoint due = refreshAt(*d);
    schedule_.set(deviceId, due);
    // The timer waits for a later time (or for none): it must see this one.
    if (timerWaiting_ && (timerUntil_ == net::kNoDeadline || due < timerUntil_)) wake = true;
  }
  if (wake) wakeLocked();
}

void LatencyRounds::writeCells(const std::string& deviceId, const std::shared_ptr<Device>& d,
                               Cells cells, bool wait) {
  auto write = [this, deviceId, d, cells = std::move(cells)] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!current(deviceId, d)) return;
    }
    int row = ctx_.devices.indexOf(deviceId);
    ShellView* v = ctx_.display();
    if (row < 0 || !v) return;
    for (const auto& [col, text] : cells) v->setCells(row, col, {text});
  };
  if (wait)
    ctx_.ui.invoke(std::move(write));
  else
    ctx_.ui.post(std::move(write));
}

}  // namespace shell
