/*
 * Carries many byte streams over one connection by cutting their data into frames with a fixed
 * header. Core holds the state of the session and runs three loops: recvLoop decodes frames and
 * passes them to their Stream, sendLoop writes the queue that enqueue fills, and timerLoop watches
 * the deadlines. A Stream keeps its own state, receive buffer and window counters, and calls Core
 * to queue frames or to be removed. Core::mu_ and Stream::mu_ are never held together: each side
 * releases its own lock before calling the other, and new code must keep to that. Every end of a
 * session passes through Core::shutdown, which wakes the waiting callers.
 */
#include "p2p/mux.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "support/logger.h"

namespace p2p {
namespace mux {

// Writes the multi-byte fields high byte first. Stream id 258, for example, becomes 00 00 01 02 in
// bytes 4 to 7, and flags kSyn | kFin become 00 05 in bytes 2 and 3.
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = h.type;
  b[2] = static_cast<uint8_t>(h.flags >> 8);
  b[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(h.streamId >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

// The meaning of length depends on the type: payload bytes for Data, granted bytes for
// WindowUpdate, the ping's id for Ping and the code for GoAway. Only Data frames are followed by a
// body.
Header makeHeader(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  Header h;
  h.type = static_cast<uint8_t>(t);
  h.flags = flags;
  h.streamId = id;
  h.length = length;
  return h;
}

// Reads exactly kHeaderSize bytes from p and checks nothing; recvLoop judges version and type
// afterwards. The casts to uint32_t come before the shifts so that a high byte of 0x80 or more
// does not shift into the sign bit of an int.
Header decodeHeader(const uint8_t* p) {
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.streamId = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  h.length = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  return h;
}

net::Error errSessionShutdown() { return {net::ErrKind::Closed, "session shutdown"}; }
net::Error errStreamClosed() { return {net::ErrKind::Closed, "stream closed"}; }
net::Error errConnectionReset() { return {net::ErrKind::Reset, "connection reset"}; }
net::Error errKeepAliveTimeout() { return {net::ErrKind::Timeout, "keepalive timeout"}; }
net::Error errConnectionWriteTimeout() {
  return {net::ErrKind::Timeout, "connection write timeout"};
}
net::Error errTimeout() { return {net::ErrKind::Timeout, "i/o deadline reached"}; }
net::Error errRecvWindowExceeded() { return {net::ErrKind::Invalid, "recv window exceeded"}; }
net::Error errRemoteGoAway() {
  return {net::ErrKind::Refused, "remote end is not accepting connections"};
}

namespace {

// The first four of these go through protocolError and end the session. errStreamsExhausted is
// returned by open() alone and leaves the session running.
net::Error errInvalidVersion() { return {net::ErrKind::Invalid, "invalid protocol version"}; }
net::Error errInvalidMsgType() { return {net::ErrKind::Invalid, "invalid msg type"}; }
net::Error errDuplicateStream() { return {net::ErrKind::Invalid, "duplicate stream initiated"}; }
net::Error errUnexpectedFlag() { return {net::ErrKind::Invalid, "unexpected flag"}; }
net::Error errStreamsExhausted() { return {net::ErrKind::Other, "streams exhausted"}; }

// Frames waiting for the writing thread; writers wait for room beyond this.
constexpr size_t kSendQueueCap = 64;
// Small frames are joined into one write up to this size.
constexpr size_t kBatchBytes = 64 * 1024;

// Copies the body behind its header into one string, so a queued frame does not depend on the
// caller's buffer, even when the caller stops waiting for it.
std::string frameBytes(const Header& h, const void* body = nullptr, size_t n = 0) {
  auto hb = encodeHeader(h);
  std::string out(reinterpret_cast<const char*>(hb.data()), hb.size());
  if (n) out.append(static_cast<const char*>(body), n);
  return out;
}

// Buffered reads from the session's connection (one reading thread).
class FrameReader {
 public:
  // pos_ and end_ bound the unread part of buf_; equal values mean it is empty, and only then does
  // fill() read from the connection and overwrite it.
  explicit FrameReader(net::Conn& c) : c_(c), buf_(64 * 1024) {}
  // Returns success only with all n bytes delivered, joining several reads if needed. On an error,
  // part of out may already be filled and those bytes are used up, so the caller cannot resume at
  // a frame boundary.
  net::Error readFull(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n) {
      if (pos_ == end_)
        if (auto err = fill()) return err;
      size_t m = std::min(n, end_ - pos_);
      std::memcpy(p, buf_.data() + pos_, m);
      pos_ += m;
      p += m;
      n -= m;
    }
    return {};
  }
  // Skips n bytes without copying them out. n may exceed the buffer: it is refilled as often as
  // needed.
  net::Error discard(size_t n) {
    while (n) {
      if (pos_ == end_)
        if (auto err = fill()) return err;
      size_t m = std::min(n, end_ - pos_);
      pos_ += m;
      n -= m;
    }
    return {};
  }

 private:
  net::Error fill() {
    net::IoResult r = c_.read(buf_.data(), buf_.size());
    if (r.err) return r.err;
    pos_ = 0;
    end_ = r.n;
    return {};
  }
  net::Conn& c_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

// The state shared by a session's three threads and its streams. Streams and thread functions hold
// it by shared_ptr, so it can outlive the Session. It must itself be owned by a shared_ptr, since
// open() and incomingStream() call shared_from_this(). The streams_ map and each stream's core_
// refer to each other; closeStream and shutdown break that cycle.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(net::ConnPtr c, Role role, Config config, TimerClock& timers)
      : cfg(config),
        clock(timers),
        conn(std::move(c)),
        nextId_(role == Role::Client ? 1 : 2),
        waiter_(timers.waiter(mu_, cv_)),
        sendWaiter_(timers.waiter(sendMu_, sendCv_)) {
    // The first ping is due one full interval after the start, not at once.
    nextKeepAlive_ = timers.steadyNow() + config.keepAliveInterval;
  }

  const Config cfg;
  TimerClock& clock;
  const net::ConnPtr conn;

  void recvLoop();
  void sendLoop();
  void timerLoop();

  StreamResult open();
  StreamResult accept();
  net::Error goAway();
  void shutdown(net::Error why);
  bool isClosed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return shutdown_;
  }
  net::Error exitError() const {
    std::lock_guard<std::mutex> lk(mu_);
    return exitErr_;
  }
  size_t numStreams() const {
    std::lock_guard<std::mutex> lk(mu_);
    return streams_.size();
  }
  net::TimePoint timersCheckedAt() const {
    std::lock_guard<std::mutex> lk(mu_);
    return timersCheckedAt_;
  }

  // Queues a frame. Waits for room in the queue, and when waitWritten is set until the
  // writing thread has written it, both within the connection write time-out.
  net::Error enqueue(std::string bytes, bool waitWritten);
  net::Error sendControl(const Header& h) { return enqueue(frameBytes(h), false); }

  void establishStream(uint32_t id);
  void closeStream(uint32_t id);
  void armCloseTimer(uint32_t id);

 private:
  // Result slot of one awaited frame, guarded by sendMu_. It is shared because the waiting caller
  // may time out and leave before sendLoop fills it in.
  struct SendDone {
    bool finished = false;
    net::Error err;
  };
  struct Outgoing {
    std::string bytes;
    std::shared_ptr<SendDone> done;
  };

  net::Error handleStreamMessage(const Header& h, FrameReader& rd, std::vector<char>& scratch);
  net::Error handlePing(const Header& h);
  net::Error handleGoAway(const Header& h);
  net::Error incomingStream(uint32_t id);
  // Tells the peer about its protocol error (GOAWAY 1) before the session ends.
  net::Error protocolError(net::Error err) {
    // Waits for the write because the returned error makes recvLoop call shutdown next, which
    // drops whatever is still queued. The result of the send is ignored: the session ends with err
    // either way.
    enqueue(frameBytes(makeHeader(FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::ProtocolError))),
            true);
    return err;
  }

  // Guards the fields from here down to timersCheckedAt_. cv_ serves callers of open() and
  // accept() as well as the timer thread, so changes are signalled with notify_all: waking a
  // single waiter could pick the wrong one.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint32_t nextId_;
  std::map<uint32_t, StreamPtr> streams_;
  std::set<uint32_t> inflight_;  // opened here, not yet acknowledged
  std::deque<StreamPtr> acceptQ_;
  bool shutdown_ = false;
  net::Error exitErr_;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::map<uint32_t, net::TimePoint> openDeadlines_;
  std::map<uint32_t, net::TimePoint> closeDeadlines_;
  uint32_t pingId_ = 0;
  bool pingOutstanding_ = false;
  uint32_t keepAlivePingId_ = 0;
  net::TimePoint pingDeadline_{};
  net::TimePoint nextKeepAlive_{};
  net::TimePoint timersCheckedAt_{};
  // Declared after mu_ and cv_ because the constructor passes both to it: members are built in
  // this order and destroyed in reverse.
  std::unique_ptr<TimerClock::Waiter> waiter_;

  // Guards the send queue and the SendDone slots. It is separate from mu_, so callers working on
  // the queue do not contend with stream lookups and timers.
  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::deque<Outgoing> sendQ_;
  bool sendClosed_ = false;
  std::unique_ptr<TimerClock::Waiter> sendWaiter_;
};

// ---- Core: streams ----

StreamResult Core::open() {
  StreamPtr s;
  uint32_t id = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (shutdown_) return {nullptr, errSessionShutdown()};
    if (remoteGoAway_) return {nullptr, errRemoteGoAway()};
    // Each opened stream holds a place in inflight_ until its ACK arrives or it is closed. With
    // the default backlog of 256, the 257th unacknowledged open waits here; shutdown wakes it too,
    // hence the second test of shutdown_.
    while (!shutdown_ && inflight_.size() >= cfg.acceptBacklog)
      waiter_->waitUntil(lk, net::kNoDeadline);
    if (shutdown_) return {nullptr, errSessionShutdown()};
    // Stops before the id can wrap. Ids advance by two, so the client's last one is 4294967293 and
    // the server's is 4294967292; after that every open fails.
    if (nextId_ >= std::numeric_limits<uint32_t>::max() - 1)
      return {nullptr, errStreamsExhausted()};
    id = nextId_;
    nextId_ += 2;
    s = std::make_shared<Stream>(id, Stream::State::Init, shared_from_this());
    // The stream is registered before its SYN is sent, so that the peer's ACK, which may arrive at
    // once on the reading thread, finds it.
    streams_[id] = s;
    inflight_.insert(id);
    if (cfg.streamOpenTimeout.count() > 0) {
      openDeadlines_[id] = clock.steadyNow() + cfg.streamOpenTimeout;
      // Wakes the timer thread, which may be asleep until a later deadline and has to take the new
      // one into account.
      cv_.notify_all();
    }
  }
  // The stream is still in state Init, so this sends a frame carrying SYN even though there is no
  // window to grant. On failure the stream is removed again, which also frees its in-flight place.
  if (net::Error err = s->sendWindowUpdate()) {
    closeStream(id);
    return {nullptr, err};
  }
  return {s, {}};
}

// Streams are handed out in the order their SYNs arrived. After shutdown nothing more is accepted,
// since shutdown empties the queue.
StreamResult Core::accept() {
  StreamPtr s;
  {
    std::unique_lock<std::mutex> lk(mu_);
    while (!shutdown_ && acceptQ_.empty()) waiter_->waitUntil(lk, net::kNoDeadline);
    if (shutdown_) return {nullptr, errSessionShutdown()};
    s = acceptQ_.front();
    acceptQ_.pop_front();
  }
  // Sends the ACK the opener is waiting for. It goes out here rather than when the SYN arrives, so
  // the peer's open time-out covers the time the stream spends in the queue.
  if (net::Error err = s->sendWindowUpdate()) return {nullptr, err};
  return {s, {}};
}

net::Error Core::goAway() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    localGoAway_ = true;
  }
  // The flag was set first, so a SYN handled while this frame is still waiting is already refused.
  // Existing streams go on.
  return enqueue(frameBytes(makeHeader(FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::Normal))),
                 true);
}

// Runs for every ACK the peer sends on a stream. A repeated one finds nothing to erase and changes
// nothing.
void Core::establishStream(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  if (inflight_.erase(id)) cv_.notify_all();
  openDeadlines_.erase(id);
}

// Forgets the stream in all tables; an unknown id is harmless, so the closing paths may overlap.
// The object lives on while a caller holds it, and later data frames for the id are discarded by
// handleStreamMessage.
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

void Core::armCloseTimer(uint32_t id) {
  if (cfg.streamCloseTimeout.count() <= 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  // A stream that is already gone gets no timer. This happens when the peer's answer removed it
  // first.
  if (shutdown_ || !streams_.count(id)) return;
  closeDeadlines_[id] = clock.steadyNow() + cfg.streamCloseTimeout;
  cv_.notify_all();
}

// Ends the session for any reason. An empty error stands for a local close and is recorded as
// "session shutdown".
void Core::shutdown(net::Error why) {
  std::vector<StreamPtr> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first call counts. Closing the connection makes the other loops fail and call this
    // as well, and their errors must not replace the real reason in exitErr_.
    if (shutdown_) return;
    shutdown_ = true;
    exitErr_ = why ? why : errSessionShutdown();
    for (auto& kv : streams_) all.push_back(kv.second);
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
    // Releases the callers in enqueue whose frames will not be written now. Frames sendLoop has
    // already taken are no longer in the queue; it reports their result itself.
    for (auto& o : sendQ_)
      if (o.done) {
        o.done->finished = true;
        o.done->err = errSessionShutdown();
      }
    sendQ_.clear();
    sendCv_.notify_all();
  }
  // recvLoop does not test shutdown_; it leaves when a read fails, so the connection has to be
  // closed for that thread to end and be joined.
  conn->close();
  // Done on a copy of the list and without mu_, as forceClose takes each stream's own lock.
  for (auto& s : all) s->forceClose();
}

// ---- Core: sending ----

net::Error Core::enqueue(std::string bytes, bool waitWritten) {
  // One deadline covers both waits: with the default 10 s, a frame that waited 4 s for room has 6
  // s left to be written.
  const net::TimePoint deadline = clock.steadyNow() + cfg.connectionWriteTimeout;
  auto done = waitWritten ? std::make_shared<SendDone>() : nullptr;
  std::unique_lock<std::mutex> lk(sendMu_);
  while (!sendClosed_ && sendQ_.size() >= kSendQueueCap) {
    if (clock.steadyNow() >= deadline) return errConnectionWriteTimeout();
    sendWaiter_->waitUntil(lk, deadline);
  }
  if (sendClosed_) return errSessionShutdown();
  sendQ_.push_back(Outgoing{std::move(bytes), done});
  sendCv_.notify_all();
  if (!done) return {};
  // The result is tested before the clock, so a write that finished just at the deadline still
  // counts. After a time-out the frame stays queued and may still reach the peer.
  while (!done->finished) {
    if (clock.steadyNow() >= deadline) return errConnectionWriteTimeout();
    sendWaiter_->waitUntil(lk, deadline);
  }
  return done->err;
}

// The only place that writes to the connection, so frames go out whole and in queue order. Write
// errors are passed to the awaiting callers before the session is shut down.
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
        // The test for an empty batch lets a frame larger than kBatchBytes go out alone. For
        // example, with a 12-byte update queued before a 65548-byte data frame, the update is
        // written first and the data frame in the next round.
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
    // Written without sendMu_, so that other threads can queue frames during a slow write.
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
  FrameReader rd(*conn);
  std::vector<char> scratch;
  net::Error err;
  for (;;) {
    uint8_t hb[kHeaderSize];
    err = rd.readFull(hb, sizeof hb);
    if (err) {
      // End of stream, a closed connection and a reset are ordinary ways for a session to end, so
      // they are not logged; they still become the exit error.
      if (!isClosed() && !err.is(net::ErrKind::Eof) && !err.is(net::ErrKind::Closed) &&
          !err.is(net::ErrKind::Reset))
        logx::printf("[ERR] mux: Failed to read header: %v", err);
      break;
    }
    Header h = decodeHeader(hb);
    if (h.version != kVersion) {
      logx::printf("[ERR] mux: Invalid protocol version: %d", int(h.version));
      err = protocolError(errInvalidVersion());
      break;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        err = handleStreamMessage(h, rd, scratch);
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

// Registers a stream the peer opens and queues it for accept(). A refusal answers RST and returns
// no error, so the session goes on; a duplicate id ends it.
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
      // Queued unanswered: the stream stays in SynReceived, and its ACK goes out with the first
      // frame this side sends on it.
      acceptQ_.push_back(std::move(s));
      cv_.notify_all();
      return {};
    }
  }
  if (!refuse) return protocolError(errDuplicateStream());
  sendControl(makeHeader(FrameType::WindowUpdate, kRst, id, 0));
  return {};
}

net::Error Core::handleStreamMessage(const Header& h, FrameReader& rd, std::vector<char>& scratch) {
  const bool data = h.type == uint8_t(FrameType::Data);
  // The SYN is handled first so that the lookup below finds the new stream and the rest of the
  // same frame, payload or FIN, applies to it.
  if (h.flags & kSyn)
    if (net::Error err = incomingStream(h.streamId)) return err;
  StreamPtr s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = streams_.find(h.streamId);
    if (it != streams_.end()) s = it->second;
  }
  if (!s) {
    if (data && h.length > 0) {
      logx::printf("[WARN] mux: Discarding data for stream: %d", h.streamId);
      // The payload must be taken off the wire even when nobody wants it; otherwise its bytes
      // would be read as the next header.
      return rd.discard(h.length);
    }
    return {};
  }
  if (!data) {
    if (net::Error err = s->incrSendWindow(h)) return protocolError(err);
    return {};
  }
  // The payload goes into the buffer before the flags are applied, so that a reader
  // woken by a FIN in the same frame finds the frame's last bytes already there.
  if (h.length > 0) {
    // Checked before the buffer is sized, so the window bounds how much memory one frame's length
    // can claim.
    if (net::Error err = s->checkRecvWindow(h.length)) return protocolError(err);
    scratch.resize(h.length);
    if (net::Error err = rd.readFull(scratch.data(), h.length)) return err;
    s->pushData(scratch.data(), h.length);
  }
  if (net::Error err = s->processFlags(h.flags)) return protocolError(err);
  return {};
}

// A ping with SYN is a question and is answered with the same id; one with ACK is an answer. A
// failed reply is only logged and does not end the session by itself.
net::Error Core::handlePing(const Header& h) {
  if (h.flags & kSyn) {
    if (net::Error err = sendControl(makeHeader(FrameType::Ping, kAck, 0, h.length)))
      logx::printf("[WARN] mux: failed to send ping reply: %v", err);
    return {};
  }
  if (h.flags & kAck) {
    std::lock_guard<std::mutex> lk(mu_);
    // An answer to another id is ignored. The next interval counts from the answer: a ping sent at
    // 30 s and answered at 30.2 s puts the next one at 60.2 s.
    if (pingOutstanding_ && h.length == keepAlivePingId_) {
      pingOutstanding_ = false;
      nextKeepAlive_ = clock.steadyNow() + cfg.keepAliveInterval;
      cv_.notify_all();
    }
  }
  return {};
}

// Code Normal only bars new streams from here and leaves the existing ones alone. The other codes
// return an error, on which recvLoop shuts the session down.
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
  // mu_ is held except while sleeping and around calls that take other locks or may wait. shutdown
  // takes mu_ itself, so each path releases it first.
  std::unique_lock<std::mutex> lk(mu_);
  while (!shutdown_) {
    const net::TimePoint now = clock.steadyNow();
    bool openExpired = false;
    for (auto& kv : openDeadlines_)
      if (now >= kv.second) openExpired = true;
    // One stream left unacknowledged past its deadline ends the whole session, not just that
    // stream.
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
        // The deadline is removed before the lock is released, so a stream expires once.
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
      // Counted from before the ping is queued, so time spent in a full send queue uses up the
      // peer's time to answer.
      pingDeadline_ = now + cfg.connectionWriteTimeout;
      sendPing = true;
    }
    if (sendPing || !expired.empty()) {
      lk.unlock();
      for (auto& s : expired) s->closeTimeout();
      expired.clear();
      // A ping that cannot even be queued is caught by its answer deadline.
      if (sendPing) sendControl(makeHeader(FrameType::Ping, kSyn, 0, pingId));
      lk.lock();
      // The lock was released, so shutdown_, the tables and the time may have changed; everything
      // is judged again before sleeping.
      continue;
    }
    // Sleeps until the earliest deadline, or without limit when there is none. Whoever adds an
    // earlier deadline must notify cv_.
    net::TimePoint next = net::kNoDeadline;
    auto consider = [&](net::TimePoint t) {
      if (next == net::kNoDeadline || t < next) next = t;
    };
    for (auto& kv : openDeadlines_) consider(kv.second);
    for (auto& kv : closeDeadlines_) consider(kv.second);
    if (cfg.enableKeepAlive) consider(pingOutstanding_ ? pingDeadline_ : nextKeepAlive_);
    timersCheckedAt_ = now;
    waiter_->waitUntil(lk, next);
  }
}

// ---- Stream ----

Stream::Stream(uint32_t id, State state, std::shared_ptr<Core> core)
    : id_(id), core_(std::move(core)), state_(state), ackPending_(state == State::SynReceived) {}

Stream::~Stream() = default;

Stream::State Stream::state() const {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

std::string Stream::localAddr() const { return core_->conn->localAddr(); }
std::string Stream::remoteAddr() const { return core_->conn->remoteAddr(); }

void Stream::setReadDeadline(net::TimePoint t) {
  std::lock_guard<std::mutex> lk(mu_);
  readDeadline_ = t;
  cv_.notify_all();
}

void Stream::setWriteDeadline(net::TimePoint t) {
  std::lock_guard<std::mutex> lk(mu_);
  writeDeadline_ = t;
  cv_.notify_all();
}

// Returns the SYN or ACK still owed and marks it as sent, so the caller must put the flags on a
// frame it really sends. Needs mu_ held.
uint16_t Stream::sendFlagsLocked() {
  uint16_t flags = 0;
  if (state_ == State::Init) {
    flags |= kSyn;
    state_ = State::SynSent;
  }
  // The ACK is owed even when the peer's FIN came before the accept: an opener waits
  // for it (and gives up on the whole session after the open time-out).
  if (ackPending_ && state_ != State::Reset) {
    flags |= kAck;
    ackPending_ = false;
    if (state_ == State::SynReceived) state_ = State::Established;
  }
  return flags;
}

// Blocks until there is at least one byte and may return fewer than len. The order of the tests
// matters: a local close or a reset drops buffered data, whereas after a session end or the peer's
// FIN the buffered bytes come first.
net::IoResult Stream::read(void* buf, size_t len) {
  if (len == 0) return {0, {}};
  size_t n = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (localClosed_) return {0, errStreamClosed()};
      if (state_ == State::Reset) return {0, errConnectionReset()};
      if (buffered() > 0) break;
      if (sessionGone_) return {0, errSessionShutdown()};
      if (state_ == State::RemoteClose || state_ == State::Closed) return {0, net::eofError()};
      if (readDeadline_ == net::kNoDeadline) {
        cv_.wait(lk);
      } else {
        if (net::Clock::now() >= readDeadline_) return {0, errTimeout()};
        cv_.wait_until(lk, readDeadline_);
      }
    }
    n = std::min(len, buffered());
    std::memcpy(buf, recvBuf_.data() + recvOff_, n);
    recvOff_ += n;
    if (recvOff_ == recvBuf_.size()) {
      recvBuf_.clear();
      recvOff_ = 0;
    } else if (recvOff_ >= 64 * 1024 && recvOff_ * 2 >= recvBuf_.size()) {
      recvBuf_.erase(0, recvOff_);
      recvOff_ = 0;
    }
  }
  // A failed update shows up as a session failure on the next operation.
  sendWindowUpdate();
  return {n, {}};
}

// Sends as much as the peer's window allows and waits for more. With a full window of 262144, a
// write of 300000 goes out as 262144 bytes and, once the peer grants room, at most the remaining
// 37856. On an error the count covers only the chunks confirmed as written.
net::IoResult Stream::write(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  size_t total = 0;
  while (total < len) {
    uint32_t n = 0;
    uint16_t flags = 0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (localClosed_ || state_ == State::LocalClose || state_ == State::Closed)
          return {total, errStreamClosed()};
        if (state_ == State::Reset) return {total, errConnectionReset()};
        if (sessionGone_) return {total, errSessionShutdown()};
        if (sendWindow_ > 0) break;
        if (writeDeadline_ == net::kNoDeadline) {
          cv_.wait(lk);
        } else {
          if (net::Clock::now() >= writeDeadline_) return {total, errTimeout()};
          cv_.wait_until(lk, writeDeadline_);
        }
      }
      n = static_cast<uint32_t>(std::min<size_t>(sendWindow_, len - total));
      flags = sendFlagsLocked();
      // The window is charged under the lock before the frame is queued, so the bytes in flight
      // stay within what the peer granted.
      sendWindow_ -= n;
    }
    // Waiting for the write holds the caller to the connection's pace instead of letting it fill
    // the queue.
    net::Error err =
        core_->enqueue(frameBytes(makeHeader(FrameType::Data, flags, id_, n), p + total, n), true);
    if (err) return {total, err};
    total += n;
  }
  return {total, {}};
}

// Drops what is buffered and sends a FIN unless closeWrite() already did. It returns no error even
// when the FIN cannot be queued, and a second call does nothing.
net::Error Stream::close() {
  bool sendFin = false, closeNow = false;
  uint16_t flags = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (localClosed_) return {};
    localClosed_ = true;
    sendFin = endSendingLocked(flags, closeNow);
    if (sessionGone_) sendFin = closeNow = false;
    recvBuf_.clear();
    recvOff_ = 0;
    cv_.notify_all();
  }
  if (sendFin) sendFinFrame(flags, closeNow);
  return {};
}

net::Error Stream::abort() {
  uint16_t flags = 0;
  bool sendRst = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    localClosed_ = true;
    recvBuf_.clear();
    recvOff_ = 0;
    cv_.notify_all();
    // A stream both sides ended, or one reset already, has nothing left to reset.
    if (state_ == State::Closed || state_ == State::Reset) return {};
    // The flags are taken before the state becomes Reset, as sendFlagsLocked would then withhold
    // an owed ACK. The RST thus also stops the open timer of a peer whose stream was not accepted
    // yet.
    flags = sendFlagsLocked() | kRst;
    state_ = State::Reset;
    sendRst = !sessionGone_;
  }
  net::Error err;
  if (sendRst) err = core_->sendControl(makeHeader(FrameType::WindowUpdate, flags, id_, 0));
  core_->closeStream(id_);
  return err;
}

net::Error Stream::closeWrite() {
  bool closeNow = false;
  uint16_t flags = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (localClosed_) return errStreamClosed();
    if (state_ == State::Reset) return errConnectionReset();
    if (sessionGone_) return errSessionShutdown();
    if (!endSendingLocked(flags, closeNow)) return {};  // this side has ended already
    cv_.notify_all();  // a blocked writer fails now
  }
  return sendFinFrame(flags, closeNow);
}

// Needs mu_ held. The flags are fetched before the state changes, so a SYN or ACK not yet sent
// travels with the FIN: closing a stream in SynReceived gives kAck | kFin.
bool Stream::endSendingLocked(uint16_t& flags, bool& closeNow) {
  switch (state_) {
    case State::Init:
    case State::SynSent:
    case State::SynReceived:
    case State::Established:
      flags = sendFlagsLocked() | kFin;
      state_ = State::LocalClose;
      closeNow = false;
      return true;
    case State::RemoteClose:
      flags = sendFlagsLocked() | kFin;
      state_ = State::Closed;
      closeNow = true;
      return true;
    default:
      return false;
  }
}

// The timer is armed before the send, so a stream whose FIN could not be queued still has a limit
// on how long it stays in streams_. When both sides have ended, no timer is needed and the stream
// is removed.
net::Error Stream::sendFinFrame(uint16_t flags, bool closeNow) {
  if (!closeNow) core_->armCloseTimer(id_);
  net::Error err = core_->sendControl(makeHeader(FrameType::WindowUpdate, flags, id_, 0));
  if (closeNow) core_->closeStream(id_);
  return err;
}

net::Error Stream::sendWindowUpdate() {
  uint32_t delta = 0;
  uint16_t flags = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sessionGone_) return errSessionShutdown();
    const uint32_t max = core_->cfg.maxStreamWindowSize;
    // Grants what has been read since the last grant. For example, with a maximum of 262144,
    // 200000 bytes received leave a window of 62144; after 150000 of them are read, delta is
    // (262144 - 50000) - 62144 = 150000, above half the maximum, so it is sent.
    delta = (max - static_cast<uint32_t>(buffered())) - recvWindow_;
    flags = sendFlagsLocked();
    // Small grants are held back to save frames, unless a SYN or ACK is due; then the frame goes
    // out even with a delta of 0.
    if (delta < max / 2 && flags == 0) return {};
    // Raised before the frame is queued, so data the peer sends in response already passes
    // checkRecvWindow.
    recvWindow_ += delta;
  }
  return core_->sendControl(makeHeader(FrameType::WindowUpdate, flags, id_, delta));
}

// Applies ACK, then FIN, then RST, so one frame may carry several. A FIN that meets this side's
// own FIN finishes the stream; a second FIN from the peer is a protocol error.
net::Error Stream::processFlags(uint16_t flags) {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (flags & kAck) {
      // Other states are kept: a stream closed before its ACK came stays in LocalClose.
      // establishStream below still clears its open timer.
      if (state_ == State::SynSent) state_ = State::Established;
    }
    if (flags & kFin) {
      switch (state_) {
        case State::SynSent:
        case State::SynReceived:
        case State::Established:
          state_ = State::RemoteClose;
          break;
        case State::LocalClose:
          state_ = State::Closed;
          closeNow = true;
          break;
        default:
          logx::printf("[ERR] mux: unexpected FIN flag in state %d", int(state_));
          return errUnexpectedFlag();
      }
    }
    if (flags & kRst) {
      state_ = State::Reset;
      closeNow = true;
    }
    cv_.notify_all();
  }
  if (flags & kAck) core_->establishStream(id_);
  if (closeNow) core_->closeStream(id_);
  return {};
}

// The flags go first, so a frame that breaks the protocol adds nothing to the window. The length
// is added to the window, not a new total.
net::Error Stream::incrSendWindow(const Header& h) {
  if (net::Error err = processFlags(h.flags)) return err;
  std::lock_guard<std::mutex> lk(mu_);
  sendWindow_ += h.length;
  cv_.notify_all();
  return {};
}

// Runs on the reading thread before the payload is read. pushData subtracts later on the same
// thread and grants in between only raise the window, so the subtraction cannot go below zero.
net::Error Stream::checkRecvWindow(uint32_t length) {
  std::lock_guard<std::mutex> lk(mu_);
  if (length > recvWindow_) {
    logx::printf("[ERR] mux: receive window exceeded (stream: %d, remain: %d, recv: %d)", id_,
                 recvWindow_, length);
    return errRecvWindowExceeded();
  }
  return {};
}

void Stream::pushData(const char* p, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  recvWindow_ -= static_cast<uint32_t>(n);
  // After the local close nobody reads: the bytes are dropped (and not granted back).
  if (localClosed_) return;
  recvBuf_.append(p, n);
  cv_.notify_all();
}

// Leaves state_ and the buffer alone, which lets a reader fetch the remaining bytes before it sees
// the shutdown.
void Stream::forceClose() {
  std::lock_guard<std::mutex> lk(mu_);
  sessionGone_ = true;
  cv_.notify_all();
}

// Called by timerLoop when the peer has not finished the stream in time after this side's FIN. The
// stream is removed before the RST is queued, since queueing may have to wait for room.
void Stream::closeTimeout() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_ = State::Reset;
    cv_.notify_all();
  }
  core_->closeStream(id_);
  core_->sendControl(makeHeader(FrameType::WindowUpdate, kRst, id_, 0));
}

// ---- Session ----

Session::Session(net::ConnPtr conn, Role role, Config cfg, TimerClock& clock)
    : core_(std::make_shared<Core>(std::move(conn), role, cfg, clock)) {
  // The threads share ownership of the Core and do not refer to the Session itself.
  auto c = core_;
  recv_ = std::thread([c] { c->recvLoop(); });
  send_ = std::thread([c] { c->sendLoop(); });
  timer_ = std::thread([c] { c->timerLoop(); });
}

Session::~Session() {
  core_->shutdown({});
  joinThreads();
}

void Session::joinThreads() {
  // Lets two concurrent close() calls take turns; the second finds no joinable thread and returns.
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
  // The shutdown must come before the join, since it is what makes the three loops return.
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
// Refuses a null stream before a Session exists, because its threads would use the connection at
// once.
MuxSessionResult startMux(net::ConnPtr stream, mux::Role role, const mux::Config& cfg,
                          TimerClock& clock) {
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
