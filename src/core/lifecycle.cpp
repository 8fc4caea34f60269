// Device lifecycle: mappings, start (probe, direct path, listeners), stop, sleep, and
// the refusal breaker.
#include <functional>

#include "core/broker.h"
#include "core/device.h"
#include "core/proxy_client.h"
#include "support/logger.h"

namespace core {

namespace {
// Runs a function when the scope ends, however it ends.
struct Finally {
  std::function<void()> fn;
  ~Finally() { fn(); }
};
}  // namespace

bool AgentDevice::Set(const std::string& localIp, int localPort, int remotePort) {
  if (ProxyInfoT* p = findProxy(localIp, localPort)) {
    if (std::get<0>(GetState()) != state::kStopped) return false;
    p->RemotePort.store(remotePort);
    p->retired.store(false);
    return true;
  }
  addProxy(localIp, localPort, remotePort);
  return true;
}

bool AgentDevice::ClearMappings() {
  if (std::get<0>(GetState()) != state::kStopped) return false;
  for (ProxyInfoT* p : allProxies()) p->retired.store(true);
  return true;
}

DialResult AgentDevice::TryDial80() {
  return ctx_->link->dialRemote(DeviceId, deviceKey(), 80, false, "");
}

net::Error AgentDevice::Start(bool checkP2P) {
  const uint64_t run = beginRun(state::kStarting, state::kPending, "");
  // "started" however Start ends, unless a Stop (or another Start) came meanwhile: a
  // Stop while the probe waited on the broker keeps the device stopped.
  Finally started{[this, run] { setConnStateIf(run, state::kStarted); }};
  const net::Error superseded{net::ErrKind::Other, "start of " + DeviceId + " ended by a stop"};

  DialResult probe = TryDial80();
  logx::print("* TryDial80", DeviceId, probe.info.CloudVersion, probe.state, probe.err);
  if (probe.conn) probe.conn->close();
  if (probe.state != state::kOk) {
    bool withText = probe.state == state::kUnknownErr || probe.state == state::kBoxBadVersion;
    setDeviceStateIf(run, probe.state, withText ? probe.err.text : "");
    return probe.err ? probe.err : net::Error{net::ErrKind::Other, probe.state};
  }
  DeviceInfo.Set(probe.info);
  if (!inRun(run)) return superseded;
  logx::print("checkP2P", checkP2P);
  if (checkP2P) {
    tryP2P();
    if (!setDeviceStateIf(run, probe.state, "")) return superseded;
  }

  // One listener after the other: each is a check that the port is free, a bind and a
  // hand-over to the process's accept loop, all on loopback and far cheaper than a
  // thread to run it on. A failing one is logged and does not fail the start.
  for (ProxyInfoT* p : proxies()) {
    if (!inRun(run)) return superseded;
    listenInRun(*p, run);
  }

  logx::print("localListener fin", DeviceId);
  if (!inRun(run)) return superseded;
  activeConns.reset();
  lastIdleAt.store(ctx_->clock->now());
  if (!setDeviceStateIf(run, state::kOk, "")) return superseded;
  return {};
}

bool AgentDevice::listenInRun(ProxyInfoT& p, uint64_t gen) {
  if (net::Error err = startLocalListener(p)) {
    logx::print("startLocalListener", err);
    return false;
  }
  net::ListenerPtr mine;
  {
    std::lock_guard<std::mutex> lk(p.poolMu);
    mine = p.listener;  // ours: a second listen on the address cannot have succeeded
  }
  if (!mine) return false;  // a Stop took it already
  // A Stop that began after the listener was stored finds and closes it itself; one
  // that began before may have passed this mapping already.
  if (inRun(gen)) return true;
  closeListener(p, mine);
  return false;
}

void AgentDevice::closeListener(ProxyInfoT& p, const net::ListenerPtr& only) {
  std::list<net::ConnPtr> pool;
  net::ListenerPtr listener;
  {
    std::lock_guard<std::mutex> lk(p.poolMu);
    if (!p.listener || (only && p.listener != only)) return;
    listener = std::move(p.listener);
    p.listener = nullptr;
    pool = p.connPool;
  }
  listener->close();
  for (auto& c : pool) c->close();
}

int AgentDevice::RelistenBusy() {
  uint64_t gen;
  {
    std::shared_lock<std::shared_mutex> lk(stateLock_);
    // Sleeping keeps the listeners open, so a busy one is opened then too.
    if (connState_ != state::kStarted && connState_ != state::kSleeping) return 0;
    gen = runGen_;
  }
  int busy = 0;
  for (ProxyInfoT* p : proxies()) {
    if (std::get<0>(p->GetState()) != state::kPortInUse) continue;
    {
      std::lock_guard<std::mutex> lk(p->poolMu);
      if (p->listener) continue;
    }
    if (!inRun(gen)) return 0;
    if (!listenInRun(*p, gen) && inRun(gen)) ++busy;
  }
  return busy;
}

bool AgentDevice::Listening() const {
  for (ProxyInfoT* p : allProxies()) {
    std::lock_guard<std::mutex> lk(p->poolMu);
    if (p->listener) return true;
  }
  return false;
}

net::Error AgentDevice::Stop(bool dropP2P) {
  const uint64_t run = beginRun(state::kStopping, state::kPending, "");
  for (ProxyInfoT* p : allProxies()) closeListener(*p);
  if (dropP2P) {
    PathPair old = dropPath();
    if (old.client) old.client->Close();
  }
  activeConns.reset();
  lastIdleAt.store(SysTime{});
  // A Start that began meanwhile owns the device now.
  setConnStateIf(run, state::kStopped);
  return {};
}

net::Error AgentDevice::Pause() {
  std::lock_guard<std::mutex> lk(sleepMu);
  StateT run = std::get<0>(GetState());
  if (run != state::kStarted)
    return {net::ErrKind::Other, "pause: device not in started state, current=" + run};
  logx::print("Pause device:", DeviceId);
  PathPair old = dropPath();
  if (old.client) old.client->Close();
  activeConns.reset();
  lastIdleAt.store(SysTime{});
  setConnState(state::kSleeping);
  return {};
}

void AgentDevice::tripBreaker(const StateT& s, const std::string& msg) {
  std::lock_guard<std::mutex> lk(breakerMu);
  breaker.onFailure();
  breakerState = s;
  breakerMsg = msg;
}

std::tuple<StateT, std::string, bool> AgentDevice::breakerTripped() {
  std::lock_guard<std::mutex> lk(breakerMu);
  if (!breaker.blocked()) return {"", "", false};
  return {breakerState, breakerMsg, true};
}

void AgentDevice::resetBreaker() {
  std::lock_guard<std::mutex> lk(breakerMu);
  breaker.onSuccess();
}

void AgentDevice::tryP2P() {
  if (ctx_->directPath) ctx_->directPath(*this);
}

}  // namespace core
