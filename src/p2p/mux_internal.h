#pragma once
// Pieces of the multiplexer shared by its files (never included outside src/p2p/mux_*):
// the session's core, which the streams call back into, the frame reader and the
// protocol errors that are not part of mux.h.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/mux.h"

namespace p2p {
namespace mux {

inline net::Error errInvalidVersion() { return {net::ErrKind::Invalid, "invalid protocol version"}; }
inline net::Error errInvalidMsgType() { return {net::ErrKind::Invalid, "invalid msg type"}; }
inline net::Error errDuplicateStream() { return {net::ErrKind::Invalid, "duplicate stream initiated"}; }
inline net::Error errUnexpectedFlag() { return {net::ErrKind::Invalid, "unexpected flag"}; }
inline net::Error errStreamsExhausted() { return {net::ErrKind::Other, "streams exhausted"}; }

// Frames waiting for the writing thread; writers wait for room beyond this.
constexpr size_t kSendQueueCap = 64;
// Small frames are joined into one write up to this size.
constexpr size_t kBatchBytes = 64 * 1024;

inline std::string frameBytes(const Header& h, const void* body = nullptr, size_t n = 0) {
  auto hb = encodeHeader(h);
  std::string out(reinterpret_cast<const char*>(hb.data()), hb.size());
  if (n) out.append(static_cast<const char*>(body), n);
  return out;
}

// Buffered reads from the session's connection (one reading thread).
class FrameReader {
 public:
  explicit FrameReader(net::Conn& c) : c_(c), buf_(64 * 1024) {}
  net::Error readFull(void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    return consume(n, [&p](const char* data, size_t m) {
      std::memcpy(p, data, m);
      p += m;
    });
  }
  // Hands the next n bytes to take(data, len) in the pieces the buffer holds them, so a
  // frame's payload is not copied on its way to the stream.
  template <typename Take>
  net::Error consume(size_t n, Take&& take) {
    while (n) {
      if (pos_ == end_)
        if (auto err = fill()) return err;
      size_t m = std::min(n, end_ - pos_);
      take(buf_.data() + pos_, m);
      pos_ += m;
      n -= m;
    }
    return {};
  }
  net::Error discard(size_t n) {
    return consume(n, [](const char*, size_t) {});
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

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(net::ConnPtr c, Role role, Config config, TimerClock& timers)
      : cfg(config),
        clock(timers),
        conn(std::move(c)),
        nextId_(role == Role::Client ? 1 : 2),
        waiter_(timers.waiter(mu_, cv_)),
        sendWaiter_(timers.waiter(sendMu_, sendCv_)) {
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
  struct SendDone {
    bool finished = false;
    net::Error err;
  };
  struct Outgoing {
    std::string bytes;
    std::shared_ptr<SendDone> done;
  };

  net::Error handleStreamMessage(const Header& h, FrameReader& rd);
  net::Error handlePing(const Header& h);
  net::Error handleGoAway(const Header& h);
  net::Error incomingStream(uint32_t id);
  // Tells the peer about its protocol error (GOAWAY 1) before the session ends.
  net::Error protocolError(net::Error err) {
    enqueue(frameBytes(makeHeader(FrameType::GoAway, 0, 0, uint32_t(GoAwayCode::ProtocolError))),
            true);
    return err;
  }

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
  std::unique_ptr<TimerClock::Waiter> waiter_;

  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::deque<Outgoing> sendQ_;
  bool sendClosed_ = false;
  std::unique_ptr<TimerClock::Waiter> sendWaiter_;
};

}  // namespace mux
}  // namespace p2p
