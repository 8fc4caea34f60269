/*
 * Holds the shared state of a device: traffic figures, port mappings, run and device states, and
 * the direct path. State changes follow one pattern: write under the matching mutex, release it,
 * then wake waiters and tell callbacks. Device and mapping callbacks run on the caller's thread,
 * while run states pass through a queue drained by one task and path changes get a task each. Two
 * counters keep late work from undoing newer decisions: runGen_ guards a run's states,
 * pathGeneration_ guards path installs. A caller takes the number first and hands it back with its
 * later write.
 */
#include "core/device.h"

#include <algorithm>
#include <utility>

#include "core/proxy_client.h"
#include "support/logger.h"

namespace core {

// ---------------------------------------------------------------------------
// DeviceInfoT

void DeviceInfoT::copyAll(const DeviceInfoT& o) {
  // Only the source is locked: in the copy constructor no other thread can see the target yet.
  std::shared_lock<std::shared_mutex> lk(o.mu_);
  TotalTx = o.TotalTx;
  TotalRx = o.TotalRx;
  PeriodTx = o.PeriodTx;
  PeriodRx = o.PeriodRx;
  TxUncompressed = o.TxUncompressed;
  TxCompressed = o.TxCompressed;
  TotalMaxRx = o.TotalMaxRx;
  TotalMaxTx = o.TotalMaxTx;
  PeriodMaxRx = o.PeriodMaxRx;
  PeriodMaxTx = o.PeriodMaxTx;
  NextPeriod = o.NextPeriod;
  SpeedLimit = o.SpeedLimit;
  MaxConn = o.MaxConn;
  CloudVersion = o.CloudVersion;
  VersionType = o.VersionType;
  PremiumVersion = o.PremiumVersion;
  PremiumTime = o.PremiumTime;
  P2PEnable = o.P2PEnable;
}

void DeviceInfoT::AddFlow(int64_t tx, int64_t rx) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  TotalTx += tx;
  TotalRx += rx;
  PeriodTx += tx;
  PeriodRx += rx;
}

// The two receive figures are ignored, as the record has compression fields for the sent direction
// only.
void DeviceInfoT::AddCompressedFlow(int64_t txCompressed, int64_t, int64_t txRaw, int64_t) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  TxCompressed += txCompressed;
  TxUncompressed += txRaw;
}

void DeviceInfoT::Set(const DeviceInfoT& o) {
  if (this == &o) return;
  // Copying first means the two records' locks are never held together, so a.Set(b) and b.Set(a)
  // on two threads cannot deadlock.
  DeviceInfoT src = o.Snapshot();
  std::unique_lock<std::shared_mutex> lk(mu_);
  // The broker's figures may not hold yet what this process forwarded since the last
  // dial (a job that just ended): the counters never go back, except the period's when
  // the record belongs to another accounting period.
  const bool samePeriod = src.NextPeriod == NextPeriod;
  // With PeriodTx at 500 here and 300 in src, the same NextPeriod keeps 500 and a different one
  // takes 300. TotalTx would keep the larger value either way.
  TotalTx = std::max(TotalTx, src.TotalTx);
  TotalRx = std::max(TotalRx, src.TotalRx);
  PeriodTx = samePeriod ? std::max(PeriodTx, src.PeriodTx) : src.PeriodTx;
  PeriodRx = samePeriod ? std::max(PeriodRx, src.PeriodRx) : src.PeriodRx;
  TotalMaxRx = src.TotalMaxRx;
  TotalMaxTx = src.TotalMaxTx;
  PeriodMaxRx = src.PeriodMaxRx;
  PeriodMaxTx = src.PeriodMaxTx;
  NextPeriod = src.NextPeriod;
  SpeedLimit = src.SpeedLimit;
  MaxConn = src.MaxConn;
  VersionType = src.VersionType;
  PremiumVersion = src.PremiumVersion;
  PremiumTime = src.PremiumTime;
  P2PEnable = src.P2PEnable;
  CloudVersion = src.CloudVersion;
}

DeviceInfoT DeviceInfoT::Snapshot() const { return DeviceInfoT(*this); }

// ---------------------------------------------------------------------------
// ProxyInfoT

std::tuple<StateT, std::string> ProxyInfoT::GetState() const {
  std::shared_lock<std::shared_mutex> lk(stateLock_);
  return {state_, msg_};
}

void ProxyInfoT::setState(const StateT& s, const std::string& msg) {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    state_ = s;
    msg_ = msg;
  }
  if (device && device->proxyChangeCB()) device->proxyChangeCB()(LocalIp, LocalPort, s, msg);
}

// ---------------------------------------------------------------------------
// AgentDevice

namespace {
// Built on first use and shared by the devices created without a context; it lives until the
// process ends.
CoreContext& defaultContext() {
  static CoreContext ctx;
  return ctx;
}
}  // namespace

// breaker is declared before ctx_ and so initialised first, which is why it takes its clock from
// the parameter and not from ctx_. A context passed in must outlive the device.
AgentDevice::AgentDevice(std::string id, std::string key, CoreContext* ctx)
    : DeviceId(std::move(id)),
      breaker(*(ctx ? ctx : &defaultContext())->clock, net::backoff::kRefusalBreaker),
      ctx_(ctx ? ctx : &defaultContext()),
      deviceKey_(std::move(key)) {}

AgentDevice::~AgentDevice() { joinTasks(); }

// The order follows the hand-over of work: a waiting connection may still go to a worker, and a
// worker that changes the run state may still spawn a notification in tasks_. Joining tasks_
// earlier could miss such a late task.
void AgentDevice::joinTasks() {
  waiting_.wait();
  connWorkers_.join();
  tasks_.join();
}

std::string AgentDevice::deviceKey() const {
  std::lock_guard<std::mutex> lk(keyMu_);
  return deviceKey_;
}

void AgentDevice::setDeviceKey(const std::string& key) {
  std::lock_guard<std::mutex> lk(keyMu_);
  deviceKey_ = key;
}

ProxyInfoT* AgentDevice::findProxy(const std::string& ip, int port) {
  std::lock_guard<std::mutex> lk(proxyListMu_);
  for (auto& p : proxyList_)
    if (p.LocalIp == ip && p.LocalPort == port) return &p;
  return nullptr;
}

ProxyInfoT* AgentDevice::addProxy(const std::string& ip, int port, int remotePort) {
  std::lock_guard<std::mutex> lk(proxyListMu_);
  // Built in place because a mapping holds mutexes and const members and cannot be moved.
  // Duplicates are not checked here, and findProxy would return only the first, so look the
  // address up before adding.
  proxyList_.emplace_back(this, ip, port, remotePort);
  return &proxyList_.back();
}

std::vector<ProxyInfoT*> AgentDevice::proxies() const {
  std::lock_guard<std::mutex> lk(proxyListMu_);
  std::vector<ProxyInfoT*> out;
  for (auto& p : proxyList_)
    if (!p.retired.load()) out.push_back(const_cast<ProxyInfoT*>(&p));
  return out;
}

std::vector<ProxyInfoT*> AgentDevice::allProxies() const {
  std::lock_guard<std::mutex> lk(proxyListMu_);
  std::vector<ProxyInfoT*> out;
  for (auto& p : proxyList_) out.push_back(const_cast<ProxyInfoT*>(&p));
  return out;
}

std::tuple<StateT, StateT, std::string> AgentDevice::GetState() const {
  std::shared_lock<std::shared_mutex> lk(stateLock_);
  return {connState_, deviceState_, msg_};
}

StateT AgentDevice::waitStartFinished() const {
  std::shared_lock<std::shared_mutex> lk(stateLock_);
  // The wait gives up the shared lock, so writers can get in; it has no time limit. A shared_lock
  // needs condition_variable_any, since the plain condition_variable accepts only a unique_lock on
  // std::mutex.
  runStateCv_.wait(lk,
                   [this] { return connState_ == state::kStarted || connState_ == state::kStopped; });
  return connState_;
}

void AgentDevice::setDeviceState(const StateT& s, const std::string& msg) {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    deviceState_ = s;
    msg_ = msg;
  }
  if (deviceChangeCB_) deviceChangeCB_(s, msg);
}

void AgentDevice::notifyConnState(const StateT& s) {
  if (!connChangeCB_) return;
  // The run-state callback runs on a task of its own; the caller does not wait.
  std::lock_guard<std::mutex> lk(notifyMu_);
  notifyQueue_.push_back(s);
  if (notifierRunning_) return;
  notifierRunning_ = true;
  // Spawned with notifyMu_ held: the new task blocks on its first lock until this call returns, so
  // it finds s in the queue.
  net::Error spawned = tasks_.spawn([this] {
    for (;;) {
      StateT next;
      {
        std::lock_guard<std::mutex> qlk(notifyMu_);
        // The empty check and the cleared flag share one lock hold. A state pushed before it is
        // delivered by this loop, and one pushed after it sees the flag down and starts a new
        // task, so none is stranded.
        if (notifyQueue_.empty()) {
          notifierRunning_ = false;
          return;
        }
        next = std::move(notifyQueue_.front());
        notifyQueue_.pop_front();
      }
      // Called without notifyMu_, so a slow callback does not block writers; their states queue up
      // behind it.
      connChangeCB_(next);
    }
  });
  if (spawned) {
    // No thread now: the state stays queued and leaves with the next notification.
    notifierRunning_ = false;
    logx::print("run-state notification delayed:", DeviceId, spawned);
  }
}

void AgentDevice::setConnState(const StateT& s) {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    connState_ = s;
  }
  runStateCv_.notify_all();
  notifyConnState(s);
}

void AgentDevice::setConnDeviceState(const StateT& run, const StateT& dev, const std::string& msg) {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    connState_ = run;
    deviceState_ = dev;
    msg_ = msg;
  }
  runStateCv_.notify_all();
  notifyConnState(run);
  if (deviceChangeCB_) deviceChangeCB_(dev, msg);
}

uint64_t AgentDevice::beginRun(const StateT& run, const StateT& dev, const std::string& msg) {
  uint64_t gen;
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    // The number rises in the same lock hold as the states. If a Start holds 4 and a Stop makes it
    // 5, the Start's setDeviceStateIf(4, ...) returns false and writes nothing.
    gen = ++runGen_;
    connState_ = run;
    deviceState_ = dev;
    msg_ = msg;
  }
  runStateCv_.notify_all();
  notifyConnState(run);
  if (deviceChangeCB_) deviceChangeCB_(dev, msg);
  return gen;
}

// The answer may be out of date as soon as the lock is released. To write a state, use the "If"
// setters, which compare and write under one lock.
bool AgentDevice::inRun(uint64_t gen) const {
  std::shared_lock<std::shared_mutex> lk(stateLock_);
  return runGen_ == gen;
}

bool AgentDevice::setDeviceStateIf(uint64_t gen, const StateT& s, const std::string& msg) {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    if (runGen_ != gen) return false;
    deviceState_ = s;
    msg_ = msg;
  }
  if (deviceChangeCB_) deviceChangeCB_(s, msg);
  return true;
}

bool AgentDevice::setConnStateIf(uint64_t gen, const StateT& s) {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    if (runGen_ != gen) return false;
    connState_ = s;
  }
  runStateCv_.notify_all();
  notifyConnState(s);
  return true;
}

bool AgentDevice::finishWake() {
  {
    std::unique_lock<std::shared_mutex> lk(stateLock_);
    if (connState_ != state::kStarting) return false;
    connState_ = state::kStarted;
    deviceState_ = state::kOk;
    msg_.clear();
  }
  runStateCv_.notify_all();
  if (deviceChangeCB_) deviceChangeCB_(state::kOk, "");
  notifyConnState(state::kStarted);
  return true;
}

AgentDevice::PathPair AgentDevice::getPath() const {
  std::lock_guard<std::mutex> lk(pathMu_);
  return path_;
}

AgentDevice::PathPair AgentDevice::swapPath(PathPair next, bool newGeneration) {
  // Half a pair counts as none, so a stored client always comes with a non-empty mode; clearPathIf
  // relies on this.
  if (next.mode.empty() || !next.client) next = {};
  PathPair old;
  {
    std::lock_guard<std::mutex> lk(pathMu_);
    old = std::exchange(path_, next);
    if (newGeneration) ++pathGeneration_;
  }
  // Only the mode is compared: replacing one "lan" client by another is silent, while "lan" to
  // "p2p" is announced.
  if (old.mode != next.mode) notifyPath(next.mode);
  return old;
}

void AgentDevice::notifyPath(const std::string& mode) {
  // On a task of its own: callers may hold the sleep lock (Pause), and no lock of the
  // device is held while a notification is delivered.
  if (pathChangeCB_) tasks_.spawn([this, mode] { pathChangeCB_(mode); });
}

AgentDevice::PathPair AgentDevice::setPath(std::string mode, std::shared_ptr<ProxyClient> client) {
  return swapPath({std::move(mode), std::move(client)}, false);
}

// Leaves the generation alone, so a check already under way may still install its path; dropPath
// is the call that prevents this.
AgentDevice::PathPair AgentDevice::takePath() { return swapPath({}, false); }

bool AgentDevice::clearPathIf(const std::shared_ptr<ProxyClient>& client) {
  {
    std::lock_guard<std::mutex> lk(pathMu_);
    // Without the null test, a null client would match an empty pair and announce a change that
    // did not happen.
    if (!client || path_.client != client) return false;
    path_ = {};
  }
  notifyPath("");
  return true;
}

AgentDevice::PathPair AgentDevice::dropPath() {
  PathPair old = swapPath({}, true);
  p2pLastCheck.store(SysTime{});
  return old;
}

uint64_t AgentDevice::pathGeneration() const {
  std::lock_guard<std::mutex> lk(pathMu_);
  return pathGeneration_;
}

std::optional<AgentDevice::PathPair> AgentDevice::installPath(uint64_t generation, std::string mode,
                                                              std::shared_ptr<ProxyClient> client) {
  PathPair next{std::move(mode), std::move(client)};
  if (next.mode.empty() || !next.client) next = {};
  PathPair old;
  {
    std::lock_guard<std::mutex> lk(pathMu_);
    // If the check read 3 and dropPath has since made it 4, the install is refused and this call's
    // reference to the client is released. A caller that must close the client needs its own copy.
    // An engaged result may still hold an empty pair, when no path was set before.
    if (pathGeneration_ != generation) return std::nullopt;
    old = std::exchange(path_, next);
  }
  if (old.mode != next.mode) notifyPath(next.mode);
  return old;
}

}  // namespace core
