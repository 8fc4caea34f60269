#include "core/forward.h"

#include <cerrno>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/broker.h"
#include "core/compress.h"
#include "core/copy_polled.h"
#include "core/device.h"
#include "core/proxy_client.h"
#include "net/accept_loop.h"
#include "net/prefixed_conn.h"
#include "net/read_ahead.h"
#include "net/ready_loop.h"
#include "net/socket.h"
#include "support/logger.h"
#include "support/sysutil.h"

namespace core {

namespace {
constexpr size_t kFirstRead = 4096;
// Copy buffers a compressing copy may read ahead of its encoder (256 KiB at most, and
// only as far as the client sends faster than the encoder takes it).
constexpr size_t kReadAheadSlots = 16;

bool isRefusalThatTrips(const StateT& s) {
  return s == state::kBoxBanned || s == state::kBoxNonRemote || s == state::kBoxAccountErr ||
         s == state::kBoxBadVersion || s == state::kBoxPasswordErr ||
         s == state::kBoxOfflineNotExist;
}

// Into a compressing connection. The encoder is the bottleneck, so the socket reads run
// ahead on a thread of their own. While more input is already waiting, compressed output
// is held back to go out in one send; before the copy waits for input, everything held
// goes out, so an exchange of requests and answers is never delayed.
net::Error copyCompressing(net::Conn& from, AutoCompressConn& to, bool upstream,
                           const FlowCallback& flow, const CopyEnd& onEnd) {
  net::ReadAhead ahead(from, kReadAheadSlots, kCopyBuffer);
  net::Error err;
  for (;;) {
    std::optional<net::ReadAhead::Piece> p = ahead.peek();
    if (!p) {
      if ((err = to.flush())) break;
      p = ahead.next();
    }
    if (p->n > 0) {
      countFlow(flow, upstream, p->n);
      if ((err = writePiece(to.writeHeld(p->data, p->n), p->n))) break;
    }
    if (p->err) {
      err = readEnd(p->err);
      break;
    }
    ahead.release();
  }
  err = onEnd(err);
  ahead.stop();
  return err;
}

// One direction of the copy. Returns the error that ended it (none for end-of-stream).
net::Error copyOneWay(net::Conn& from, net::Conn& to, bool upstream, const FlowCallback& flow,
                      const CopyEnd& onEnd) {
  from.setReadDeadline(net::kNoDeadline);
  auto* compressing = dynamic_cast<AutoCompressConn*>(&to);
  if (compressing && compressing->compressesWrites())
    return copyCompressing(from, *compressing, upstream, flow, onEnd);
  size_t size = kCopyBufferStart;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  net::Error err;
  for (;;) {
    net::IoResult r = from.read(buf.get(), size);
    if (r.n > 0) {
      countFlow(flow, upstream, r.n);
      if ((err = writePiece(to.write(buf.get(), r.n), r.n))) break;
    }
    if (r.err) {
      err = readEnd(r.err);
      break;
    }
    if (r.n == size && size < kCopyBuffer) {
      size *= 2;
      buf = std::make_unique_for_overwrite<char[]>(size);
    }
  }
  buf.reset();
  return onEnd(err);
}
}  // namespace

net::Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote,
                      const FlowCallback& flow, std::chrono::milliseconds remoteEndIdle) {
  // A copy that fails either way ends both sides abruptly: the client with a reset (it
  // may have handed over bytes that never reached the box, and an orderly end would tell
  // it the job went through), the remote side with a reset and nothing more (no
  // trailer, no close_notify), so the box does not take a cut job for a whole one.
  auto abandon = [&] {
    local->abort();
    remote->abort();
  };
  // Set once the client's end has been passed on (before closeWrite begins: the remote
  // side may answer it at once).
  std::atomic<bool> localEndPassedOn{false};
  std::atomic<bool> remoteEndedInOrder{false};

  std::atomic<uint64_t> downBytes{0};  // progress while the upstream waits for the end
  FlowCallback downFlow = [&](int64_t tx, int64_t rx) {
    if (flow) flow(tx, rx);
    downBytes.fetch_add(static_cast<uint64_t>(rx), std::memory_order_relaxed);
  };
  // Downstream: the remote side's end ends the local connection.
  CopyEnd downEnd = [&](const net::Error& e) {
    net::Error end = e;
    // A relay that does not pass half-closes ends its whole connection, in order, when
    // the client's end reaches it, and the box's compressed answer may lack its last
    // block; a relay may also close its socket after the box's answer without saying
    // close_notify. The job went through: that is an orderly end.
    if (end.is(net::ErrKind::Truncated) && localEndPassedOn.load()) {
      logx::print("remote side ended in order after the local end, its stream cut short:", end);
      end = {};
    }
    if (!end) {
      remoteEndedInOrder.store(true);
      local->close();
    } else if (end.is(net::ErrKind::Closed)) {
      local->close();  // the copy closed the remote side, or the local side is gone
    } else {
      abandon();
    }
    return end;
  };
  // Upstream: the client's end of the stream only ends the remote side's sending
  // direction. The local connection stays open until the remote side has ended too
  // (after the box took everything), so that the client learns of a relay that died
  // with its job still in flight.
  CopyEnd upEnd = [&](const net::Error& e) {
    if (!e) {
      localEndPassedOn.store(true);
      net::Error closeWriteErr = remote->closeWrite();
      if (closeWriteErr) abandon();
      return closeWriteErr;
    }
    if (e.is(net::ErrKind::Closed) && remoteEndedInOrder.load()) {
      remote->close();  // the box ended first; the client's connection is closed already
    } else {
      abandon();  // the client reset, a Stop closed it, or the remote side failed
    }
    return e;
  };

  net::Error upErr, downErr;
  // A compressing upstream keeps its own read-ahead thread: it is copied as below.
  auto* compressing = dynamic_cast<AutoCompressConn*>(remote.get());
  PolledCopyResult polled;
  if (!compressing || !compressing->compressesWrites())
    polled = copyPolled({*local, *remote, true, flow, upEnd},
                        {*remote, *local, false, downFlow, downEnd}, *remote, downBytes,
                        remoteEndIdle);
  if (polled.ran) {
    upErr = polled.upErr;
    downErr = polled.downErr;
  } else {
    std::mutex mu;
    std::condition_variable cv;
    bool downDone = false;  // under mu
    std::thread down([&] {
      downErr = copyOneWay(*remote, *local, false, downFlow, downEnd);
      std::lock_guard<std::mutex> lk(mu);
      downDone = true;
      cv.notify_all();
    });
    upErr = copyOneWay(*local, *remote, true, flow, upEnd);
    if (!upErr) {
      // Half-closed. A remote side that stays silent this long after the client's end
      // is not going to end it: close it (the client then sees an orderly end, as
      // nothing failed).
      std::unique_lock<std::mutex> lk(mu);
      uint64_t seen = downBytes.load();
      while (!cv.wait_for(lk, remoteEndIdle, [&] { return downDone; })) {
        if (uint64_t now = downBytes.load(); now != seen) {
          seen = now;
          continue;
        }
        lk.unlock();
        logx::print("remote side did not end after the local end; closing it");
        remote->close();
        break;
      }
    }
    down.join();
  }
  const bool upFailed = upErr && !(upErr.is(net::ErrKind::Closed) && remoteEndedInOrder.load());
  const bool downFailed = downErr && !downErr.is(net::ErrKind::Closed);
  if (upFailed || downFailed) {
    remote->abort();
  } else {
    remote->close();
  }
  if (upErr && !upErr.is(net::ErrKind::Closed)) return {upErr.kind, "c1Error " + upErr.text};
  if (downFailed) return {downErr.kind, "c2Error " + downErr.text};
  return {};
}

bool canConnectPort(const std::string& addr, std::chrono::milliseconds limit) {
  net::DialResult r = net::dialTcp(addr, net::deadlineAfter(limit));
  if (r.err) return false;
  r.conn->close();
  return true;
}

net::Error AgentDevice::startLocalListener(ProxyInfoT& p) {
  p.setState(state::kPending, "");
  std::string addr = p.LocalIp + ":" + std::to_string(p.LocalPort);
  if (canConnectPort(addr, std::chrono::seconds(1))) {
    p.setState(state::kPortInUse, "");
    return {net::ErrKind::Other, "portInUse"};
  }
  logx::print("listening for proxy:", addr);
  net::Error err;
  net::ListenerPtr l = net::TcpListener::listen(addr, err, /*ipv4Only=*/true);
  if (!l) {
    // The state stays "portInUse" (the one failure value of a listen); a port that is
    // free but not ours to open says so in the message and the log instead.
    if (err.text.find(std::strerror(EACCES)) != std::string::npos) {
      err.text += "; ports below 1024 need the capability cap_net_bind_service"
                  " (setcap cap_net_bind_service=+ep on the program), not a port in use";
      logx::print("listen refused:", err);
      p.setState(state::kPortInUse, err.text);
      return err;
    }
    p.setState(state::kPortInUse, "");
    return err;
  }
  {
    std::lock_guard<std::mutex> lk(p.poolMu);
    p.listener = l;
  }
  // "ok" is written here rather than by the accept handler so that it always precedes
  // the device's own "ok" of the same start.
  p.setState(state::kOk, "");
  // The process's accept loop accepts for every listener; a mapping costs no thread
  // until a connection comes.
  ProxyInfoT* mapping = &p;
  net::TcpListener* listener = l.get();
  const std::string key = deviceKey();
  const int remotePort = p.RemotePort.load();
  net::AcceptHandlers h;
  h.onConn = [this, mapping, listener, key, remotePort](std::shared_ptr<net::TcpConn> conn) {
    acceptConn(mapping, listener, std::move(conn), key, remotePort);
  };
  h.onError = [mapping, remotePort](const net::Error& e, bool first) {
    // Most often no free descriptor while many jobs run: the listener stays open and
    // the loop tries again after a pause. Logged once per run of failures.
    if (first)
      logx::print("local accept err", remotePort, "->", mapping->LocalIp, mapping->LocalPort, e);
  };
  // The end step runs as a task of the device, as the accept loop's end handler runs on
  // the thread that closed the listener (a Stop), which may hold locks of its own.
  h.onEnd = [this, mapping, remotePort] {
    auto end = [mapping, remotePort] {
      logx::print("PROXY END:", remotePort, "- the listener on", mapping->LocalIp,
                  mapping->LocalPort, "for box port", remotePort, "has closed");
      mapping->setState(state::kPending, "");
    };
    if (tasks_.spawn(end)) end();  // no thread to be had: on this one, late is worse
  };
  if (net::Error e = net::AcceptLoop::process().serve(l, std::move(h))) {
    logx::print("accept loop refused listener:", addr, e);
    {
      std::lock_guard<std::mutex> lk(p.poolMu);
      if (p.listener == l) p.listener = nullptr;
    }
    l->close();
    p.setState(state::kPending, "");
    return e;
  }
  return {};
}

void AgentDevice::acceptConn(ProxyInfoT* p, const net::TcpListener* listener,
                             net::ConnPtr local, const std::string& key, int remotePort) {
  logx::print("local accept", local->localAddr());
  {
    std::lock_guard<std::mutex> lk(p->poolMu);
    if (p->listener.get() != listener) {  // stopped while accepting
      local->close();
      return;
    }
    p->connPool.push_back(local);
  }
  // No thread until the first data: the connection waits in the process's ready loop
  // (a Stop closes it there, which wakes the watch too), and a worker reads what came.
  // The first read runs there too: a connection that ends without data (a port scan,
  // the Stop's close of two thousand idle ones) takes no worker at all.
  std::shared_ptr<void> waiting = waiting_.hold();
  net::Error err = net::ReadyLoop::process().watch(
      *local, net::kNoDeadline, [this, p, local, key, remotePort, waiting](bool) mutable {
        firstRead(p, local, key, remotePort);
        waiting.reset();  // after the worker took it, so that joinTasks() waits for both
      });
  if (!err) return;
  if (err.is(net::ErrKind::Invalid)) {
    firstRead(p, std::move(local), key, remotePort);  // closed already: ends at once
    return;
  }
  logx::print("local conn refused, cannot wait for its data:", DeviceId, remotePort, err);
  local->abort();
  std::lock_guard<std::mutex> lk(p->poolMu);
  p->connPool.remove(local);
}

void AgentDevice::startConnection(ProxyInfoT* p, net::ConnPtr local, const std::string& key,
                                  int remotePort, std::string first) {
  net::Error err = connWorkers_.run([this, p, local, key, remotePort, first = std::move(first)] {
    connectionTask(p, local, key, remotePort, first);
  });
  if (!err) return;
  // No thread to be had (a process or cgroup limit): this connection is refused, the
  // device and the agent serve on.
  logx::print("local conn refused, no thread for it:", DeviceId, remotePort, err);
  local->abort();
  std::lock_guard<std::mutex> lk(p->poolMu);
  p->connPool.remove(local);
}

void AgentDevice::stopInTask() {
  if (net::Error err = tasks_.spawn([this] { Stop(false); })) {
    logx::print("stopping device without a task of its own:", DeviceId, err);
    Stop(false);
  }
}

void AgentDevice::endSilent(ProxyInfoT* p, const net::ConnPtr& local, int remotePort,
                            const net::Error& err) {
  local->close();
  {
    std::lock_guard<std::mutex> lk(p->poolMu);
    p->connPool.remove(local);
  }
  if (err && !err.is(net::ErrKind::Eof) && !err.is(net::ErrKind::Closed))
    logx::print("silent local conn closed:", DeviceId, remotePort, err);
}

void AgentDevice::firstRead(ProxyInfoT* p, net::ConnPtr local, const std::string& key,
                            int remotePort) {
  // The watch said a read returns at once (data, the end, a reset, a Stop's close);
  // should it not, the deadline keeps this thread from waiting and a worker reads.
  std::string first(kFirstRead, '\0');
  local->setReadDeadline(net::Clock::now());
  net::IoResult r = local->read(first.data(), first.size());
  local->setReadDeadline(net::kNoDeadline);
  if (r.n == 0 && !r.err.is(net::ErrKind::Timeout)) return endSilent(p, local, remotePort, r.err);
  first.resize(r.n);
  startConnection(p, std::move(local), key, remotePort, std::move(first));
}

void AgentDevice::connectionTask(ProxyInfoT* p, net::ConnPtr local, std::string key,
                                 int remotePort, std::string first) {
  auto removeFromPool = [&] {
    std::lock_guard<std::mutex> lk(p->poolMu);
    p->connPool.remove(local);
  };
  // 1-2: the first read decides whether this connection costs anything (made already by
  // the ready loop, unless it found nothing to read after all).
  if (first.empty()) {
    first.assign(kFirstRead, '\0');
    net::IoResult r = local->read(first.data(), first.size());
    if (r.n == 0) return endSilent(p, local, remotePort, r.err);
    first.resize(r.n);
  }
  std::string peer = local->remoteAddr();

  // 3: active from here on; the latency probe's own connection is no job.
  const bool probeConn = isProbePeer(peer);
  const ActiveConnCounter::Ticket active =
      probeConn ? ActiveConnCounter::Ticket{0, activeConns.load()} : activeConns.add();
  logx::printf("active conn +1: device=%s remote=%d local=%s active=%d%s", DeviceId, remotePort,
               peer, active.count, probeConn ? " (latency probe, not counted)" : "");
  if (flowChangeCB_ && !probeConn) flowChangeCB_();

  // 4: wake check.
  bool woke = false;
  {
    std::lock_guard<std::mutex> lk(sleepMu);
    if (std::get<0>(GetState()) == state::kSleeping) {
      logx::print("wake from sleep on first data:", DeviceId);
      setConnState(state::kStarting);
      woke = true;
    }
  }

  // 5: the end-of-connection step runs however this task ends. A connection that ends
  // before its copy ran (breaker, failed dial, a Stop during a wake) is reset: a client
  // that has sent its whole job and half-closed would take an orderly close for delivery.
  bool copied = false;
  struct EndGuard {
    std::function<void()> fn;
    ~EndGuard() { fn(); }
  } endGuard{[&] {
    copied ? local->close() : local->abort();
    removeFromPool();
    if (probeConn) return;
    std::optional<int64_t> left = activeConns.remove(active.generation);
    logx::printf("active conn -1: device=%s remote=%d local=%s active=%d", DeviceId, remotePort,
                 peer, activeConns.load());
    if (left == 0) lastIdleAt.store(ctx_->clock->now());
    if (flowChangeCB_) flowChangeCB_();
  }};

  // 6: compression flag and, once, the path pair.
  bool compress = UseCompress.load();
  PathPair path = getPath();
  logx::print("use compress:", compress);
  logx::print("proxyMode:", path.mode);
  if (path.mode == "lan") compress = false;

  net::ConnPtr remote;
  // 7: direct path.
  if (path.client) {
    net::Error err;
    remote = path.client->OpenTCPProxy("127.0.0.1:" + std::to_string(remotePort), err);
    if (!remote || err) {
      logx::print("p2p or lan fail, switch to normal mode:", path.mode, err);
      // Clear the pair only if it still holds the client that failed: a check may have
      // installed a newer one meanwhile.
      clearPathIf(path.client);
      remote = nullptr;
    } else {
      logx::print("* proxyClient.OpenTCPProxy", DeviceId, remotePort, path.mode);
    }
  }

  if (!remote) {
    // 8: breaker.
    auto [bs, bm, open] = breakerTripped();
    if (open) {
      logx::print("breaker open, skip broker dial:", DeviceId, bs);
      p->setState(bs, bm);
      setDeviceState(bs, bm);
      if (woke) {
        logx::print("wake skipped by breaker, stopping device:", DeviceId, bs);
        stopInTask();
      }
      return;
    }
    // 9: broker dial.
    DialResult d = ctx_->link->dialRemote(DeviceId, key, remotePort, compress, "");
    logx::print("* dialRemote", DeviceId, remotePort);
    logx::print("m.device.ProxyMode", path.mode);
    DeviceInfo.Set(d.info);
    if (ctx_->directPath) tasks_.spawn([this] { tryP2P(); });
    // 10: failure.
    if (d.state != state::kOk) {
      logx::print("dialRemote state, err:", d.state, d.err);
      if (isRefusalThatTrips(d.state)) tripBreaker(d.state, d.err.text);
      if (d.conn) d.conn->close();
      // A wake that a Stop overtook: the device is stopped already, and its states
      // are the Stop's.
      if (woke && std::get<0>(GetState()) != state::kStarting) {
        logx::print("wake overtaken by stop:", DeviceId, d.state);
        return;
      }
      p->setState(d.state, d.err.text);
      setDeviceState(d.state, d.err.text);
      if (woke) {
        logx::print("wake failed, stopping device:", DeviceId, d.state);
        stopInTask();
      }
      return;
    }
    remote = d.conn;
  }

  // 11: success. A woken device becomes "started" only if no Stop came during the
  // dial; otherwise its listeners are closed and this connection goes too.
  if (woke && !finishWake()) {
    logx::print("wake overtaken by stop:", DeviceId, state::kOk);
    remote->abort();
    return;
  }
  // A Stop during the dial closed this connection already; its states are the Stop's.
  if (!woke && stopped()) {
    logx::print("dial overtaken by stop:", DeviceId, remotePort);
    remote->abort();
    return;
  }
  p->setState(state::kOk, "");
  if (!woke) setDeviceState(state::kOk, "");
  resetBreaker();

  AutoCompressResult wrapped =
      compress ? NewAutoCompress(remote, "br", "flate") : NewAutoCompress(remote, "", "");
  if (wrapped.err || !wrapped.conn) {
    logx::print("NewAutoCompress ERR", wrapped.err);
    remote->close();
    return;
  }
  auto prefixed = std::make_shared<net::PrefixedConn>(local, std::move(first));
  copied = true;  // from here the copy decides how the local side ends
  if (!probeConn) counters.connsTotal.fetch_add(1, std::memory_order_relaxed);
  FlowCallback flow;
  if (!compress)
    flow = [this](int64_t tx, int64_t rx) {
      DeviceInfo.AddFlow(tx, rx);
      counters.txRaw.fetch_add(static_cast<uint64_t>(tx), std::memory_order_relaxed);
      counters.rxRaw.fetch_add(static_cast<uint64_t>(rx), std::memory_order_relaxed);
      counters.txWire.fetch_add(static_cast<uint64_t>(tx), std::memory_order_relaxed);
      counters.rxWire.fetch_add(static_cast<uint64_t>(rx), std::memory_order_relaxed);
    };
  net::Error err = ioCopyDual(prefixed, wrapped.conn, flow);
  if (compress) {
    auto& c = *wrapped.conn;
    uint64_t txRaw = c.txRawCnt(), rxRaw = c.rxRawCnt();
    uint64_t txComp = c.txCompressedCnt(), rxComp = c.rxCompressedCnt();
    double txRate = txRaw ? static_cast<double>(txComp) / static_cast<double>(txRaw) * 100 : 0;
    double rxRate = rxRaw ? static_cast<double>(rxComp) / static_cast<double>(rxRaw) * 100 : 0;
    logx::printf("Compress Rate: %.2f%%, %.2f%% (%s, %s)\n", txRate, rxRate,
                 support::FormatBytes(txRaw), support::FormatBytes(rxRaw));
    DeviceInfo.AddFlow(static_cast<int64_t>(txRaw), static_cast<int64_t>(rxRaw));
    counters.txRaw.fetch_add(txRaw, std::memory_order_relaxed);
    counters.rxRaw.fetch_add(rxRaw, std::memory_order_relaxed);
    counters.txWire.fetch_add(txComp, std::memory_order_relaxed);
    counters.rxWire.fetch_add(rxComp, std::memory_order_relaxed);
    // The compression ratio shown is that of the jobs: the latency probe's few bytes
    // (which compress to more than they were) are left out of it.
    if (!probeConn)
      DeviceInfo.AddCompressedFlow(static_cast<int64_t>(txComp), static_cast<int64_t>(rxComp),
                                   static_cast<int64_t>(txRaw), static_cast<int64_t>(rxRaw));
  }
  if (err) {
    logx::print("ioCopyDual err:", remotePort, err);
    // A reset by the peer is an ordinary way for a print connection to end.
    if (!err.is(net::ErrKind::Reset)) {
      p->setState(state::kPortCopyFail, err.text);
      setDeviceState(state::kPortCopyFail, err.text);
    }
  }
}

}  // namespace core
