#pragma once
// The stream multiplexer of the direct path: many byte streams over one ordered byte
// stream (the QUIC stream to the box, or any net::Conn in tests).
//
// Frame: a 12-byte big-endian header (version 0, type, flags, stream id, length), then
// the payload for Data frames. The agent takes the server role (its streams have even
// ids from 2); the box takes the client role (odd ids from 1). Each stream has a
// receive window (256 KiB) that the reader grants back once half of it is free; the
// session pings its peer every 30 s and ends when an answer takes over 10 s.
//
// Threads: every session runs a reading, a writing and a timer thread; they are joined
// by close() or the destructor of the Session. Streams may be used from any thread,
// one reader and one writer at a time, and close from any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "net/conn.h"
#include "p2p/mux_clock.h"

namespace p2p {

namespace mux {

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

enum Flag : uint16_t { kSyn = 0x1, kAck = 0x2, kFin = 0x4, kRst = 0x8 };

enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  uint8_t version = kVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};

// A version-0 header of the given type, flags, stream id and length.
Header makeHeader(FrameType t, uint16_t flags, uint32_t id, uint32_t length);
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h);
Header decodeHeader(const uint8_t* p);

struct Config {
  uint32_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  net::Duration keepAliveInterval = std::chrono::seconds(30);
  // How long a frame may wait to be written, and how long a ping may wait for its answer.
  net::Duration connectionWriteTimeout = std::chrono::seconds(10);
  uint32_t maxStreamWindowSize = kInitialWindow;
  net::Duration streamOpenTimeout = std::chrono::seconds(75);    // zero: none
  net::Duration streamCloseTimeout = std::chrono::seconds(300);  // zero: none
};

enum class Role { Client, Server };

// Error texts that reach callers and logs.
net::Error errSessionShutdown();
net::Error errStreamClosed();
net::Error errConnectionReset();
net::Error errKeepAliveTimeout();
net::Error errConnectionWriteTimeout();
net::Error errTimeout();
net::Error errRecvWindowExceeded();
net::Error errRemoteGoAway();

class Core;

// One multiplexed stream. Implements the connection interface with deadlines; the
// addresses are those of the session's underlying connection.
//  - close() sends FIN (half-close); reads and writes on this side then fail with
//    "stream closed". Data from the peer until its FIN is still taken off the wire.
//  - closeWrite() sends FIN too, but reads go on until the peer's FIN.
//  - after the peer's FIN, reads return what is buffered and then end of stream.
//  - abort() sends RST; after the peer's RST, reads and writes fail with "connection
//    reset".
//  - when the session ends, buffered bytes can still be read; then "session shutdown".
class Stream : public net::Conn {
 public:
  enum class State {
    Init,
    SynSent,
    SynReceived,
    Established,
    LocalClose,
    RemoteClose,
    Closed,
    Reset
  };

  Stream(uint32_t id, State state, std::shared_ptr<Core> core);
  ~Stream() override;

  uint32_t id() const { return id_; }
  State state() const;

  net::IoResult read(void* buf, size_t len) override;
  net::IoResult write(const void* buf, size_t len) override;
  net::Error close() override;
  // Sends FIN and keeps reading until the peer's FIN (the multiplexer's half-close).
  net::Error closeWrite() override;
  // Sends RST: the peer's reads and writes fail with "connection reset" (an abandoned
  // stream must not look finished).
  net::Error abort() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  void setReadDeadline(net::TimePoint t) override;
  void setWriteDeadline(net::TimePoint t) override;

 private:
  friend class Core;
  // Called by the session's threads.
  net::Error sendWindowUpdate();
  net::Error processFlags(uint16_t flags);
  net::Error incrSendWindow(const Header& h);
  net::Error checkRecvWindow(uint32_t length);
  void pushData(const char* p, size_t n);
  void forceClose();
  void closeTimeout();
  uint16_t sendFlagsLocked();
  // The state change of a FIN from this side, with its flags; false when this side has
  // ended already. closeNow: the peer had ended too, so the stream is done.
  bool endSendingLocked(uint16_t& flags, bool& closeNow);
  net::Error sendFinFrame(uint16_t flags, bool closeNow);
  size_t buffered() const { return recvBuf_.size() - recvOff_; }

  const uint32_t id_;
  std::shared_ptr<Core> core_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_;
  bool ackPending_;
  bool localClosed_ = false;
  bool sessionGone_ = false;
  uint32_t recvWindow_ = kInitialWindow;
  uint32_t sendWindow_ = kInitialWindow;
  std::string recvBuf_;
  size_t recvOff_ = 0;
  net::TimePoint readDeadline_ = net::kNoDeadline;
  net::TimePoint writeDeadline_ = net::kNoDeadline;
};

using StreamPtr = std::shared_ptr<Stream>;

struct StreamResult {
  StreamPtr stream;
  net::Error err;
};

// A running multiplexer session over conn. The session owns conn and closes it.
class Session {
 public:
  Session(net::ConnPtr conn, Role role, Config cfg = {}, TimerClock& clock = TimerClock::system());
  ~Session();  // closes and joins the session's threads
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (SYN). Waits while 256 opened streams await their ACK.
  StreamResult open();
  // The next stream the peer opened; answers it with ACK.
  StreamResult accept();
  // Tells the peer not to open more streams (GOAWAY 0); its later SYNs are refused.
  net::Error goAway();
  // Closes the connection and every stream; no GOAWAY is sent. Joins the threads
  // unless called from one of them.
  net::Error close();
  bool isClosed() const;
  // Why the session ended ("session shutdown" after a local close).
  net::Error exitError() const;
  size_t numStreams() const;

  // Tests: the clock time at which the timer thread last went to sleep.
  net::TimePoint timersCheckedAt() const;

 private:
  void joinThreads();
  std::shared_ptr<Core> core_;
  std::thread recv_, send_, timer_;
  std::mutex joinMu_;
};

}  // namespace mux

// A multiplexer session as the proxy client sees it.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual mux::StreamResult Open() = 0;
  virtual mux::StreamResult Accept() = 0;
  virtual bool IsClosed() = 0;
  virtual net::Error Close() = 0;
};

// Holds one multiplexer session.
class muxSessionAdapter : public MuxSession {
 public:
  explicit muxSessionAdapter(std::unique_ptr<mux::Session> s) : session_(std::move(s)) {}
  mux::StreamResult Open() override { return session_->open(); }
  mux::StreamResult Accept() override { return session_->accept(); }
  bool IsClosed() override { return session_->isClosed(); }
  net::Error Close() override { return session_->close(); }
  mux::Session& session() { return *session_; }

 private:
  std::unique_ptr<mux::Session> session_;
};

// A multiplexer stream as a network connection for the forwarding: read, write and
// close pass through; no addresses; the deadline setters do nothing.
class netConnAdapter : public net::ForwardingConn {
 public:
  explicit netConnAdapter(net::ConnPtr stream) : ForwardingConn(std::move(stream)) {}
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }
  void setReadDeadline(net::TimePoint) override {}
  void setWriteDeadline(net::TimePoint) override {}
};

struct MuxSessionResult {
  std::shared_ptr<MuxSession> session;
  net::Error err;
};

// Starts a session in the server role over stream with the agent's settings.
MuxSessionResult newMuxServer(net::ConnPtr stream, const mux::Config& cfg = {},
                              TimerClock& clock = TimerClock::system());
// The client role (the box's side); used by tests and the benchmark.
MuxSessionResult newMuxClient(net::ConnPtr stream, const mux::Config& cfg = {},
                              TimerClock& clock = TimerClock::system());

}  // namespace p2p
