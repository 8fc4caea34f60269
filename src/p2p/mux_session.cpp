// A multiplexer session: its reading, writing and timer threads, the stream table and
// the session's control frames.
#include <algorithm>
#include <limits>

#include "p2p/mux_internal.h"
#include "support/logger.h"

namespace p2p {
namespace mux {

// ---- Core: streams ----

StreamResult Core::open() {
  // Reserves an id and an inflight slot under the lock, then announces the stream by its first
  // window update, which carries the SYN. When acceptBacklog streams are still unacknowledged it
  // blocks until an ACK, a close or a shutdown frees it.
  StreamPtr s;
  uint32_t id = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (shutdown_) return {nullptr, errSessionShutdown()};
    if (remoteGoAway_) return {nullptr, errRemoteGoAway()};
    while (!shutdown_ && inflight_.size() >= cfg.acceptBacklog)
      waiter_->waitUntil(lk, net::kNoDeadline);
    if (shutdown_) return {nullptr, errSessionShutdown()};
    // Ids advance by 2, odd for the client and even for the server, so the two sides cannot pick
    // the same one. The last ids handed out are 4294967293 and 4294967292; stopping there keeps
    // the addition from wrapping round to ids already used.
    if (nextId_ >= std::numeric_limits<uint32_t>::max() - 1)
      return {nullptr, errStreamsExhausted()};
    id = nextId_;
    nextId_ += 2;
    s = std::make_shared<Stream>(id, Stream::State::Init, shared_from_this());
    streams_[id] = s;
    inflight_.insert(id);
    // A zero time-out means no open deadline. The notify makes timerLoop recompute its wake-up
    // time, as it may be asleep until something later than this deadline.
    if (cfg.streamOpenTimeout.count() > 0) {
      openDeadlines_[id] = clock.steadyNow() + cfg.streamOpenTimeout;
      cv_.notify_all();
    }
  }
  // Called without mu_, because queueing can block and the reading thread needs mu_ to make
  // progress. On failure the table entry and the inflight slot are given back.
  if (net::Error err = s->sendWindowUpdate()) {
    closeStream(id);
    return {nullptr, err};
  }
  return {s, {}};
}

// The window update sent here also carries the ACK the opener is waiting for, so a stream counts
// as unacknowledged at the peer until it is accepted here or sends some other frame first.
StreamResult Core::accept() {
  StreamPtr s;
  {
    std::unique_lock<std::mutex> lk(mu_);
    while (!shutdown_ && acceptQ_.empty()) waiter_->waitUntil(lk, net::kNoDeadline);
    if (shutdown_) return {nullptr, errSessionShutdown()};
    s = acceptQ_.front();
    acceptQ_.pop_front();
  }
  if (net::Error err = s->sendWindowUpdate()) return {nullptr, err};
  return {s, {}};
}

// The flag is set before the frame is queued, so incomingStream refuses new streams from that
// moment. Streams already in the table carry on, and the call returns once the frame is written or
// the write time-out passes.
net::Error Core::goAway() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    localGoAway_ = true;
  }
  return enqueue(frameBytes(makeHeader(FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::Normal))),
                 true);
}

// Reached from Stream::processFlags on an ACK. The wake-up lets a blocked open() take the freed
// slot; a repeated ACK finds nothing to erase and does no harm.
void Core::establishStream(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  if (inflight_.erase(id)) cv_.notify_all();
  openDeadlines_.erase(id);
}

// Forgets every trace of the stream in the table and timers, and may be called repeatedly for one
// id. Streams call it after releasing their own mutex, so a stream's lock and mu_ are not held
// together.
void Core::closeStream(uint32_t id) {
  StreamPtr keep;  // released after the lock
  std::lock_guard<std::mutex> lk(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    keep = std::move(it->second);
    streams_.erase(it);
  }
  if (inflight_.erase(id)) cv_.notify_all();
  openDeadlines_.erase(id);
  closeDeadlines_.erase(id);
}

// The table is checked because the stream may have gone in the meantime; a deadline for a missing
// id would only wake the timer for nothing.
void Core::armCloseTimer(uint32_t id) {
  if (cfg.streamCloseTimeout.count() <= 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (shutdown_ || !streams_.count(id)) return;
  closeDeadlines_[id] = clock.steadyNow() + cfg.streamCloseTimeout;
  cv_.notify_all();
}

// The first caller wins: its reason becomes exitErr_ and later calls return at once. The streams
// are copied out so that forceClose, which takes each stream's mutex, runs without mu_.
void Core::shutdown(net::Error why) {
  std::vector<StreamPtr> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    exitErr_ = why ? why : errSessionShutdown();
    for (auto& kv : streams_) all.push_back(kv.second);
    // Streams own the core and the table owns the streams; clearing the table breaks that cycle.
    streams_.clear();
    acceptQ_.clear();
    inflight_.clear();
    openDeadlines_.clear();
    closeDeadlines_.clear();
    cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lk(sendMu_);
    sendClosed_ = true;
    // Wakes callers waiting for frames still in the queue. Those in a batch already taken by
    // sendLoop are finished by sendLoop when its write returns.
    for (auto& o : sendQ_)
      if (o.done) {
        o.done->finished = true;
        o.done->err = errSessionShutdown();
      }
    sendQ_.clear();
    sendCv_.notify_all();
  }
  // Closed after shutdown_ is set, so that the reading and writing threads see a resulting I/O
  // error as an ordinary closure and do not log it.
  conn->close();
  for (auto& s : all) s->forceClose();
}

// ---- Core: sending ----

net::Error Core::enqueue(std::string bytes, bool waitWritten) {
  // One deadline covers both waits: with a 10 s limit, 7 s spent waiting for room leaves 3 s for
  // the write. A time-out in the second wait does not withdraw the frame, which may still be
  // written; done is shared so that sendLoop can complete it after the caller has left.
  const net::TimePoint deadline = clock.steadyNow() + cfg.connectionWriteTimeout;
  auto done = waitWritten ? std::make_shared<SendDone>() : nullptr;
  std::unique_lock<std::mutex> lk(sendMu_);
  while (!sendClosed_ && sendQ_.size() >= kSendQueueCap) {
    if (clock.steadyNow() >= deadline) return errConnectionWriteTimeout();
    sendWaiter_->waitUntil(lk, deadline);
  }
  if (sendClosed_) return errSessionShutdown();
  sendQ_.push_back(Outgoing{std::move(bytes), done});
  // notify_all is needed because the writing thread, callers waiting for room and callers waiting
  // for completion share this condition variable.
  sendCv_.notify_all();
  if (!done) return {};
  while (!done->finished) {
    if (clock.steadyNow() >= deadline) return errConnectionWriteTimeout();
    sendWaiter_->waitUntil(lk, deadline);
  }
  return done->err;
}

// Takes what is queued, joins it into one write and gives that write's result to each waiter in
// the batch. The connection is written without sendMu_, so others can queue frames meanwhile.
void Core::sendLoop() {
  std::string batch;
  std::vector<std::shared_ptr<SendDone>> dones;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(sendMu_);
      while (!sendClosed_ && sendQ_.empty()) sendCv_.wait(lk);
      if (sendClosed_) return;
      batch.clear();
      dones.clear();
      while (!sendQ_.empty()) {
        Outgoing& f = sendQ_.front();
        // The first frame is taken whatever its size, so an oversized one cannot block the queue.
        // After that the limit holds: 60,000 bytes waiting plus a 6,000-byte frame exceeds 65,536,
        // so that frame starts the next batch.
        if (!batch.empty() && batch.size() + f.bytes.size() > kBatchBytes) break;
        if (batch.empty())
          batch.swap(f.bytes);
        else
          batch += f.bytes;
        if (f.done) dones.push_back(std::move(f.done));
        sendQ_.pop_front();
      }
      sendCv_.notify_all();  // room in the queue
    }
    net::Error err = conn->write(batch.data(), batch.size()).err;
    // A write that failed because the session was being closed reports the closure.
    const bool closing = err && isClosed();
    {
      std::lock_guard<std::mutex> lk(sendMu_);
      for (auto& d : dones) {
        d->finished = true;
        d->err = closing ? errSessionShutdown() : err;
      }
      sendCv_.notify_all();
    }
    if (err) {
      if (!closing) logx::printf("[ERR] mux: Failed to write header: %v", err);
      shutdown(err);
      return;
    }
  }
}

// ---- Core: receiving ----

void Core::recvLoop() {
  // Handles one frame at a time until a read or a handler returns an error, which then becomes the
  // session's exit reason. Eof, Closed and Reset are treated as normal endings and are not logged.
  FrameReader rd(*conn);
  net::Error err;
  for (;;) {
    uint8_t hb[kHeaderSize];
    err = rd.readFull(hb, sizeof hb);
    if (err) {
      if (!isClosed() && !err.is(net::ErrKind::Eof) && !err.is(net::ErrKind::Closed) &&
          !err.is(net::ErrKind::Reset))
        logx::printf("[ERR] mux: Failed to read header: %v", err);
      break;
    }
    Header h = decodeHeader(hb);
    if (h.version != kVersion) {
      logx::printf("[ERR] mux: Invalid protocol version: %d", int(h.version));
      // protocolError waits for its GOAWAY to be written, because the shutdown after the loop
      // empties the queue and would drop it.
      err = protocolError(errInvalidVersion());
      break;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        err = handleStreamMessage(h, rd);
        break;
      case FrameType::Ping:
        err = handlePing(h);
        break;
      case FrameType::GoAway:
        err = handleGoAway(h);
        break;
      default:
        logx::printf("[ERR] mux: Invalid message type: %d", int(h.type));
        err = protocolError(errInvalidMsgType());
        break;
    }
    if (err) break;
  }
  shutdown(err);
}

// Has three outcomes for a SYN: the stream is queued for accept(), it is refused with a RST while
// the session goes on, or a duplicate id ends the session. A refused stream is not in the table,
// so the caller discards any payload that came with the SYN.
net::Error Core::incomingStream(uint32_t id) {
  bool refuse = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (localGoAway_) {
      refuse = true;
    } else if (streams_.count(id)) {
      logx::printf("[ERR] mux: duplicate stream declared");
      // leave the lock before queueing the GOAWAY
    } else if (acceptQ_.size() >= cfg.acceptBacklog) {
      logx::printf("[WARN] mux: backlog exceeded, forcing connection reset");
      refuse = true;
    } else {
      auto s = std::make_shared<Stream>(id, Stream::State::SynReceived, shared_from_this());
      streams_[id] = s;
      acceptQ_.push_back(std::move(s));
      cv_.notify_all();
      return {};
    }
  }
  if (!refuse) return protocolError(errDuplicateStream());
  sendControl(makeHeader(FrameType::WindowUpdate, kRst, id, 0));
  return {};
}

net::Error Core::handleStreamMessage(const Header& h, FrameReader& rd) {
  const bool data = h.type == uint8_t(FrameType::Data);
  if (h.flags & kSyn)
    if (net::Error err = incomingStream(h.streamId)) return err;
  StreamPtr s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = streams_.find(h.streamId);
    if (it != streams_.end()) s = it->second;
  }
  if (!s) {
    // Frames may still arrive for a stream already closed here. Their payload must be read off the
    // connection, or its bytes would be taken for the next header.
    if (data && h.length > 0) {
      logx::printf("[WARN] mux: Discarding data for stream: %d", h.streamId);
      return rd.discard(h.length);
    }
    return {};
  }
  // For a window update the length is credit and not a body, so there is nothing to read from the
  // connection.
  if (!data) {
    if (net::Error err = s->incrSendWindow(h)) return protocolError(err);
    return {};
  }
  // The payload goes into the buffer before the flags are applied, so that a reader
  // woken by a FIN in the same frame finds the frame's last bytes already there.
  if (h.length > 0) {
    // The whole frame is checked against the window before any byte is stored. The payload then
    // arrives in pieces of at most the reader's 64 KiB buffer, and no stream lock is held while
    // the connection is read.
    if (net::Error err = s->checkRecvWindow(h.length)) return protocolError(err);
    if (net::Error err =
            rd.consume(h.length, [&](const char* p, size_t n) { s->pushData(p, n); }))
      return err;
  }
  if (net::Error err = s->processFlags(h.flags)) return protocolError(err);
  return {};
}

// SYN marks a request, answered by echoing its id with ACK. An ACK counts only if it carries the
// id of the outstanding keep-alive ping; others are ignored.
net::Error Core::handlePing(const Header& h) {
  if (h.flags & kSyn) {
    if (net::Error err = sendControl(makeHeader(FrameType::Ping, kAck, 0, h.length)))
      logx::printf("[WARN] mux: failed to send ping reply: %v", err);
    return {};
  }
  if (h.flags & kAck) {
    std::lock_guard<std::mutex> lk(mu_);
    if (pingOutstanding_ && h.length == keepAlivePingId_) {
      pingOutstanding_ = false;
      // The next interval runs from the answer, not from the sending of the ping.
      nextKeepAlive_ = clock.steadyNow() + cfg.keepAliveInterval;
      cv_.notify_all();
    }
  }
  return {};
}

// A normal GOAWAY only makes later open() calls fail; existing streams continue. Any other code
// returns an error that ends the session, with no GOAWAY sent in reply.
net::Error Core::handleGoAway(const Header& h) {
  switch (h.length) {
    case uint32_t(GoAwayCode::Normal): {
      std::lock_guard<std::mutex> lk(mu_);
      remoteGoAway_ = true;
      return {};
    }
    case uint32_t(GoAwayCode::ProtocolError):
      logx::printf("[ERR] mux: received protocol error go away");
      return {net::ErrKind::Other, "mux protocol error"};
    case uint32_t(GoAwayCode::InternalError):
      logx::printf("[ERR] mux: received internal error go away");
      return {net::ErrKind::Other, "remote mux internal error"};
    default:
      logx::printf("[ERR] mux: received unexpected go away");
      return {net::ErrKind::Other, "unexpected go away received"};
  }
}

// ---- Core: timers ----

void Core::timerLoop() {
  // Holds mu_ except while sleeping or acting. A single expired open, or an unanswered ping, ends
  // the whole session, while an expired close resets just its own stream.
  std::unique_lock<std::mutex> lk(mu_);
  while (!shutdown_) {
    const net::TimePoint now = clock.steadyNow();
    bool openExpired = false;
    for (auto& kv : openDeadlines_)
      if (now >= kv.second) openExpired = true;
    if (openExpired) {
      lk.unlock();
      logx::printf("[ERR] mux: aborted stream open (destination=%s): %v", conn->remoteAddr(),
                   errTimeout());
      shutdown(errTimeout());
      return;
    }
    if (cfg.enableKeepAlive && pingOutstanding_ && now >= pingDeadline_) {
      lk.unlock();
      logx::printf("[ERR] mux: keepalive failed: %v", errTimeout());
      shutdown(errKeepAliveTimeout());
      return;
    }
    std::vector<StreamPtr> expired;
    for (auto it = closeDeadlines_.begin(); it != closeDeadlines_.end();) {
      if (now >= it->second) {
        auto s = streams_.find(it->first);
        if (s != streams_.end()) expired.push_back(s->second);
        it = closeDeadlines_.erase(it);
      } else {
        ++it;
      }
    }
    bool sendPing = false;
    uint32_t pingId = 0;
    if (cfg.enableKeepAlive && !pingOutstanding_ && now >= nextKeepAlive_) {
      pingId = pingId_++;
      keepAlivePingId_ = pingId;
      pingOutstanding_ = true;
      // With an interval of 30 s and a write time-out of 10 s, a ping sent at 30 s must be
      // answered before 40 s; an answer at 31 s puts the next ping at 61 s.
      pingDeadline_ = now + cfg.connectionWriteTimeout;
      sendPing = true;
    }
    if (sendPing || !expired.empty()) {
      // closeTimeout calls back into closeStream, which locks mu_, so keeping the lock here would
      // deadlock. Anything may change while it is released, hence the fresh pass from the top.
      lk.unlock();
      for (auto& s : expired) s->closeTimeout();
      expired.clear();
      // A ping that cannot even be queued is caught by its answer deadline.
      if (sendPing) sendControl(makeHeader(FrameType::Ping, kSyn, 0, pingId));
      lk.lock();
      continue;
    }
    net::TimePoint next = net::kNoDeadline;
    auto consider = [&](net::TimePoint t) {
      if (next == net::kNoDeadline || t < next) next = t;
    };
    for (auto& kv : openDeadlines_) consider(kv.second);
    for (auto& kv : closeDeadlines_) consider(kv.second);
    if (cfg.enableKeepAlive) consider(pingOutstanding_ ? pingDeadline_ : nextKeepAlive_);
    // Reached only by a pass that found nothing due, so this time says that every deadline up to
    // it has been dealt with.
    timersCheckedAt_ = now;
    waiter_->waitUntil(lk, next);
  }
}

// ---- Session ----

Session::Session(net::ConnPtr conn, Role role, Config cfg, TimerClock& clock)
    : core_(std::make_shared<Core>(std::move(conn), role, cfg, clock)) {
  // The threads hold the core itself and not the Session, so the core stays alive as long as any
  // of them runs.
  auto c = core_;
  recv_ = std::thread([c] { c->recvLoop(); });
  send_ = std::thread([c] { c->sendLoop(); });
  timer_ = std::thread([c] { c->timerLoop(); });
}

Session::~Session() {
  core_->shutdown({});
  joinThreads();
}

// The mutex lets close() and the destructor call this more than once, since joined threads are no
// longer joinable. A session thread that gets here must return, as a thread cannot join itself.
void Session::joinThreads() {
  std::lock_guard<std::mutex> lk(joinMu_);
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&recv_, &send_, &timer_}) {
    if (t->get_id() == self) return;  // closed from inside: the destructor joins
  }
  for (std::thread* t : {&recv_, &send_, &timer_})
    if (t->joinable()) t->join();
}

StreamResult Session::open() { return core_->open(); }
StreamResult Session::accept() { return core_->accept(); }
net::Error Session::goAway() { return core_->goAway(); }
net::Error Session::close() {
  core_->shutdown({});
  joinThreads();
  return {};
}
bool Session::isClosed() const { return core_->isClosed(); }
net::Error Session::exitError() const { return core_->exitError(); }
size_t Session::numStreams() const { return core_->numStreams(); }
net::TimePoint Session::timersCheckedAt() const { return core_->timersCheckedAt(); }

}  // namespace mux

namespace {
MuxSessionResult startMux(net::ConnPtr stream, mux::Role role, const mux::Config& cfg,
                          TimerClock& clock) {
  // Checked before the Session exists, because its constructor starts threads that use the
  // connection at once.
  if (!stream) return {nullptr, {net::ErrKind::Invalid, "no stream for the multiplexer"}};
  auto s = std::make_unique<mux::Session>(std::move(stream), role, cfg, clock);
  return {std::make_shared<muxSessionAdapter>(std::move(s)), {}};
}
}  // namespace

MuxSessionResult newMuxServer(net::ConnPtr stream, const mux::Config& cfg, TimerClock& clock) {
  return startMux(std::move(stream), mux::Role::Server, cfg, clock);
}

MuxSessionResult newMuxClient(net::ConnPtr stream, const mux::Config& cfg, TimerClock& clock) {
  return startMux(std::move(stream), mux::Role::Client, cfg, clock);
}

}  // namespace p2p
