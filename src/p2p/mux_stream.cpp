// A multiplexer stream: its windows, buffers, flags and deadlines.
#include <algorithm>
#include <cstring>

#include "p2p/mux_internal.h"
#include "support/logger.h"

namespace p2p {
namespace mux {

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

// Wakes a blocked read so that it takes up the new deadline. Stream deadlines are compared with
// net::Clock::now(), not with the session's timer clock.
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

// Needs mu_ held. Taking the flags also advances the state, so the caller must put them in a
// frame: SYN and ACK are each handed out once.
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

// The order of the checks matters: buffered bytes are delivered before a session shutdown or end
// of stream is reported, but a local close or a reset hides them.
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
    // Consumed bytes are skipped by an offset and removed only when that is cheap. At offset
    // 70,000 of 100,000 the remaining 30,000 are moved down; at 70,000 of 200,000 nothing moves
    // yet.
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

// Splits the data by the send window: 250 bytes against a window of 100 send 100, then wait for
// credit. On error the count tells how many bytes were queued, not how many reached the peer.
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
      // Spent under the same lock that read it, so two concurrent writers cannot use the same
      // credit.
      sendWindow_ -= n;
    }
    // Queued, not waited for: the writing thread joins the frames that wait into one
    // write to the connection, and the caller goes on filling the send window (the
    // queue's bound and the window hold it back). A failed connection write ends the
    // session, which the next call reports.
    net::Error err =
        core_->enqueue(frameBytes(makeHeader(FrameType::Data, flags, id_, n), p + total, n), false);
    if (err) return {total, err};
    total += n;
  }
  return {total, {}};
}

// Ends both directions locally: unread data is dropped and blocked calls wake with an error. After
// closeWrite() no second FIN is sent, because endSendingLocked returns false.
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
    // The owed flags are taken before the state changes, since sendFlagsLocked withholds the ACK
    // once the stream is Reset.
    flags = sendFlagsLocked() | kRst;
    state_ = State::Reset;
    sendRst = !sessionGone_;
  }
  net::Error err;
  if (sendRst) err = core_->sendControl(makeHeader(FrameType::WindowUpdate, flags, id_, 0));
  core_->closeStream(id_);
  return err;
}

// Ends sending only; read() keeps working until the peer's FIN.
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

// Returns false if this side has already ended or the stream was reset. closeNow is set when the
// peer's FIN came first, so both directions are done. The flags must be taken before the state is
// overwritten, or a pending SYN would be lost.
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

// The FIN joins the same queue as data, so it follows what this stream has already queued. While
// the peer's side is open the close timer limits the wait, and data arriving meanwhile does not
// extend it.
net::Error Stream::sendFinFrame(uint16_t flags, bool closeNow) {
  if (!closeNow) core_->armCloseTimer(id_);
  net::Error err = core_->sendControl(makeHeader(FrameType::WindowUpdate, flags, id_, 0));
  if (closeNow) core_->closeStream(id_);
  return err;
}

// Grants credit so that the window plus the buffered bytes returns to the maximum. With a maximum
// of 1,000, 200 buffered and a window of 100, it grants 700. With a window of 500 the 300 due is
// below half and is held back, unless a flag must be sent, which goes out even with a zero
// increment.
net::Error Stream::sendWindowUpdate() {
  uint32_t delta = 0;
  uint16_t flags = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sessionGone_) return errSessionShutdown();
    const uint32_t max = core_->cfg.maxStreamWindowSize;
    delta = (max - static_cast<uint32_t>(buffered())) - recvWindow_;
    flags = sendFlagsLocked();
    if (delta < max / 2 && flags == 0) return {};
    recvWindow_ += delta;
  }
  return core_->sendControl(makeHeader(FrameType::WindowUpdate, flags, id_, delta));
}

// Flags apply in the order ACK, FIN, RST, so ACK and FIN in one frame take SynSent through
// Established to RemoteClose, and a RST overrides both. The core is called after the lock is
// released.
net::Error Stream::processFlags(uint16_t flags) {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (flags & kAck) {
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

// The flags come first, so an unexpected FIN fails before any credit is added.
net::Error Stream::incrSendWindow(const Header& h) {
  if (net::Error err = processFlags(h.flags)) return err;
  std::lock_guard<std::mutex> lk(mu_);
  sendWindow_ += h.length;
  cv_.notify_all();
  return {};
}

// The result stays valid while the payload is read: only the reading thread lowers this window,
// and other threads can only raise it.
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

// Leaves state_ and the buffer alone, so a reader can still drain what has arrived before it gets
// the shutdown error.
void Stream::forceClose() {
  std::lock_guard<std::mutex> lk(mu_);
  sessionGone_ = true;
  cv_.notify_all();
}

// Called by timerLoop without the core's mutex. Blocked calls wake with a connection reset, and
// the stream leaves the table before the RST is queued, which may block.
void Stream::closeTimeout() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_ = State::Reset;
    cv_.notify_all();
  }
  core_->closeStream(id_);
  core_->sendControl(makeHeader(FrameType::WindowUpdate, kRst, id_, 0));
}

}  // namespace mux
}  // namespace p2p
