#include "p2p/quic_transport.h"

#include <atomic>
#include <cerrno>

#include "net/inet.h"
#include "net/socket.h"
#include "p2p/quic_loader.h"
#include "support/settings.h"

namespace p2p {

namespace {

// The module's C interface carries error kinds as net::ErrKind's values; it cannot use
// the C++ enum itself, so the two lists are held equal here, where both are seen.
constexpr bool sameKind(int module, net::ErrKind agent) {
  return module == static_cast<int>(agent);
}
static_assert(sameKind(AGENT_QUIC_OK, net::ErrKind::None) &&
                  sameKind(AGENT_QUIC_E_CLOSED, net::ErrKind::Closed) &&
                  sameKind(AGENT_QUIC_E_EOF, net::ErrKind::Eof) &&
                  sameKind(AGENT_QUIC_E_TIMEOUT, net::ErrKind::Timeout) &&
                  sameKind(AGENT_QUIC_E_RESET, net::ErrKind::Reset) &&
                  sameKind(AGENT_QUIC_E_REFUSED, net::ErrKind::Refused) &&
                  sameKind(AGENT_QUIC_E_TLS, net::ErrKind::Tls) &&
                  sameKind(AGENT_QUIC_E_DNS, net::ErrKind::Dns) &&
                  sameKind(AGENT_QUIC_E_INVALID, net::ErrKind::Invalid) &&
                  sameKind(AGENT_QUIC_E_OTHER, net::ErrKind::Other),
              "the QUIC module's error kinds must keep net::ErrKind's values");

// The plain cast is valid only because the static_assert above pins both lists of kinds to the
// same numbers.
net::Error toError(const agent_quic_error& e) {
  return {static_cast<net::ErrKind>(e.kind), e.text};
}

// Deadlines cross the C interface as nanoseconds since the clock's epoch, with 0 meaning none. A
// time point 1.5 s after the epoch becomes 1500000000.
int64_t toNs(net::TimePoint t) {
  if (t == net::kNoDeadline) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Rounds toward zero: 1999 microseconds become 1 ms, and anything shorter than a millisecond
// becomes 0. A negative duration would wrap to a huge unsigned value, so callers must pass none.
uint64_t toMs(net::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One QUIC stream as a connection. The addresses are those of the UDP socket and the
// peer; deadlines apply to the calls that start after they are set.
class QuicStreamConn : public net::Conn {
 public:
  // Takes ownership of the stream handle, which the destructor frees. The function table is only
  // borrowed and must outlive the object.
  QuicStreamConn(const agent_quic_api* api, agent_quic_stream* s, std::string local,
                 std::string remote)
      : api_(api), s_(s), local_(std::move(local)), remote_(std::move(remote)) {}
  // The close has to come first because the handle is gone after stream_free. After an explicit
  // close() this closes the same handle a second time.
  ~QuicStreamConn() override {
    api_->stream_close(s_);
    api_->stream_free(s_);
  }

  // On an error the count is reported as 0, whatever the module stored in n. The deadline is
  // loaded once, before the call.
  net::IoResult read(void* buf, size_t len) override {
    size_t n = 0;
    agent_quic_error e{};
    if (api_->stream_read(s_, buf, len, toNs(readDeadline_.load()), &n, &e) != 0)
      return {0, toError(e)};
    return {n, {}};
  }
  // Unlike read, a failure still reports n, so the caller can tell how much of the buffer the
  // module counted before the error.
  net::IoResult write(const void* buf, size_t len) override {
    size_t n = 0;
    agent_quic_error e{};
    if (api_->stream_write(s_, buf, len, toNs(writeDeadline_.load()), &n, &e) != 0)
      return {n, toError(e)};
    return {n, {}};
  }
  // Ends the stream but keeps the handle allocated until the destructor, so another thread still
  // holding this object does not use a freed pointer.
  net::Error close() override {
    api_->stream_close(s_);
    return {};
  }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(net::TimePoint t) override { readDeadline_.store(t); }
  void setWriteDeadline(net::TimePoint t) override { writeDeadline_.store(t); }

 private:
  const agent_quic_api* api_;
  agent_quic_stream* s_;
  const std::string local_, remote_;
  // Atomic so that one thread can set a deadline while another is starting a read or write,
  // without a lock.
  std::atomic<net::TimePoint> readDeadline_{net::kNoDeadline};
  std::atomic<net::TimePoint> writeDeadline_{net::kNoDeadline};
};

}  // namespace

// The transport's UDP socket.
struct UdpFd {
  explicit UdpFd(net::SocketHandle f) : fd(f) {}
  ~UdpFd() { net::closeSocket(fd); }
  UdpFd(const UdpFd&) = delete;
  UdpFd& operator=(const UdpFd&) = delete;
  const net::SocketHandle fd;
};

// Owns one connection handle of the module.
class QuicConnection {
 public:
  QuicConnection(const agent_quic_api* api, agent_quic_conn* c, std::shared_ptr<UdpFd> sock)
      : api_(api), c_(c), sock_(std::move(sock)) {}
  // The destructor body runs before the members are destroyed, so the module lets go of the
  // connection while sock_ still keeps the descriptor open.
  ~QuicConnection() { api_->conn_free(c_); }

  net::ConnPtr openStream(const std::string& local, const std::string& remote,
                          net::TimePoint deadline, net::Error& err) {
    agent_quic_stream* s = nullptr;
    agent_quic_error e{};
    if (api_->conn_open_stream(c_, toNs(deadline), &s, &e) != 0) {
      err = toError(e);
      return nullptr;
    }
    return std::make_shared<QuicStreamConn>(api_, s, local, remote);
  }
  net::ConnPtr acceptStream(const std::string& local, const std::string& remote, net::Error& err) {
    agent_quic_stream* s = nullptr;
    agent_quic_error e{};
    if (api_->conn_accept_stream(c_, 0, &s, &e) != 0) {
      err = toError(e);
      return nullptr;
    }
    return std::make_shared<QuicStreamConn>(api_, s, local, remote);
  }
  void close(uint64_t code, const std::string& reason) {
    api_->conn_close(c_, code, reason.data(), reason.size());
  }
  net::Error updateKey() {
    agent_quic_error e{};
    if (api_->conn_update_key(c_, &e) != 0) return toError(e);
    return {};
  }
  QuicConnInfo info() const {
    agent_quic_conn_info i{};
    api_->conn_info(c_, &i);
    QuicConnInfo out;
    out.handshakeDone = i.handshake_done;
    out.keyUpdates = i.key_updates;
    out.ended = i.ended;
    out.peerClosed = i.peer_closed;
    out.peerAppError = i.peer_app_error;
    out.stalled = std::chrono::milliseconds(i.stalled_ms);
    out.peerCode = i.peer_code;
    out.peerReason = i.peer_reason;
    out.endText = i.end_text;
    out.afterRetry = i.after_retry;
    return out;
  }

 private:
  const agent_quic_api* api_;
  agent_quic_conn* c_;
  std::shared_ptr<UdpFd> sock_;
};

class QuicListener {
 public:
  QuicListener(const agent_quic_api* api, agent_quic_listener* l, std::shared_ptr<UdpFd> sock)
      : api_(api), l_(l), sock_(std::move(sock)) {}
  ~QuicListener() { api_->listener_free(l_); }
  std::shared_ptr<QuicConnection> accept(net::Error& err) {
    agent_quic_conn* c = nullptr;
    agent_quic_error e{};
    if (api_->listener_accept(l_, 0, &c, &e) != 0) {
      err = toError(e);
      return nullptr;
    }
    // Accepted connections run over the listener's own socket, so each takes a reference to it and
    // may outlive the listener.
    return std::make_shared<QuicConnection>(api_, c, sock_);
  }
  void close() { api_->listener_close(l_); }

 private:
  const agent_quic_api* api_;
  agent_quic_listener* l_;
  std::shared_ptr<UdpFd> sock_;
};

namespace {

struct ModuleConfig {
  agent_quic_config cfg{};
  std::string alpn;
};

ModuleConfig moduleConfig(const QuicOptions& o) {
  ModuleConfig m;
  m.alpn = o.alpnToken;
  m.cfg.alpn = reinterpret_cast<const uint8_t*>(m.alpn.data());
  m.cfg.alpn_len = m.alpn.size();
  // With the default options the three times are 5000, 30000 and 10000 ms.
  m.cfg.handshake_timeout_ms = toMs(o.handshakeTimeout);
  m.cfg.idle_timeout_ms = toMs(o.idleTimeout);
  m.cfg.keep_alive_ms = toMs(o.keepAlive);
  m.cfg.stream_window = o.streamWindow;
  m.cfg.max_stream_window = o.maxStreamWindow;
  m.cfg.conn_window = o.connWindow;
  m.cfg.max_conn_window = o.maxConnWindow;
  m.cfg.max_streams_bidi = o.maxStreamsBidi;
  m.cfg.max_streams_uni = o.maxStreamsUni;
  return m;
}

// The module and the TLS identity, or why not; and a protocol identifier to offer.
const agent_quic_api* prepare(const QuicOptions& o, net::Error& err) {
  const agent_quic_api* api = quicModule(err);
  if (!api) return nullptr;
  // The assignment is also the test: a TLS set-up that fails leaves its reason in err for the
  // caller.
  if ((err = getTLSConfig())) return nullptr;
  // ALPN encodes a protocol name behind a one-byte length and forbids an empty one, hence 1 to 255
  // bytes.
  if (o.alpnToken.empty() || o.alpnToken.size() > 255) {
    err = {net::ErrKind::Invalid, "no valid ALPN token is configured for the direct path"};
    return nullptr;
  }
  return api;
}

}  // namespace

QuicOptions QuicOptions::fromSettings() {
  QuicOptions o;
  const support::Settings& s = support::settings();
  o.alpnToken = s.alpnToken;
  // One byte goes on the wire, so the cast keeps the low eight bits of the setting: 0x141 would
  // become 0x41.
  o.answerByte = static_cast<uint8_t>(s.alpnAnswerByte);
  return o;
}

QuicTransport::QuicTransport(std::string localAddr, std::string remoteAddr, QuicOptions opts)
    : localAddr_(std::move(localAddr)),
      remoteAddr_(std::move(remoteAddr)),
      opts_(std::move(opts)) {}

// After an explicit close the members are already empty and this does nothing more.
QuicTransport::~QuicTransport() { CloseWithReason(""); }

net::Error QuicTransport::bindSocket() {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!net::parseSockaddr(localAddr_, sa, len))
    return {net::ErrKind::Invalid, "listen udp " + localAddr_ + ": not a numeric address"};
  net::SocketHandle fd = net::openSocket(sa.ss_family, SOCK_DGRAM, 0);
  if (fd == net::kNoSocket || !net::setNonBlocking(fd))
    return net::lastSocketError("listen udp " + localAddr_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), static_cast<socklen_t>(len)) != 0) {
    net::Error e = net::lastSocketError("listen udp " + localAddr_);
    net::closeSocket(fd);
    return e;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  udpConn_ = std::make_shared<UdpFd>(fd);
  boundAddr_ = net::sockaddrText(bound);
  return {};
}

TransportStream QuicTransport::DialRemote() {
  net::Error err;
  const agent_quic_api* api = prepare(opts_, err);
  if (!api) return {nullptr, err};
  sockaddr_storage remote{};
  unsigned remoteLen = 0;
  if (!net::parseSockaddr(remoteAddr_, remote, remoteLen))
    return {nullptr,
            {net::ErrKind::Invalid, "dial udp " + remoteAddr_ + ": not a numeric address"}};

  std::lock_guard<std::mutex> lk(mu_);
  if (!udpConn_)
    if ((err = bindSocket())) return {nullptr, err};
  ModuleConfig mc = moduleConfig(opts_);
  agent_quic_conn* c = nullptr;
  agent_quic_error e{};
  if (api->conn_dial(&mc.cfg, static_cast<int>(udpConn_->fd), reinterpret_cast<sockaddr*>(&remote),
                     remoteLen, 0, &c, &e) != 0) {
    udpConn_.reset();
    return {nullptr, toError(e)};
  }
  auto conn = std::make_shared<QuicConnection>(api, c, udpConn_);
  // A peer that completes the handshake but allows no stream gets as long as the
  // handshake had.
  net::ConnPtr stream =
      conn->openStream(boundAddr_, remoteAddr_, net::deadlineAfter(opts_.handshakeTimeout), err);
  if (!stream) {
    conn->close(0, "fail to open stream");
    conn.reset();
    udpConn_.reset();
    return {nullptr, err};
  }
  // A failed write shows up on the stream's next use.
  const char answer = static_cast<char>(opts_.answerByte);
  (void)stream->write(&answer, 1);
  quicConn_ = conn;
  quicStream_ = stream;
  return {stream, {}};
}

net::Error QuicTransport::StartListen() {
  net::Error err;
  const agent_quic_api* api = prepare(opts_, err);
  if (!api) return err;
  std::lock_guard<std::mutex> lk(mu_);
  if (listener_) return {net::ErrKind::Invalid, "the transport is already listening"};
  if (!udpConn_)
    if ((err = bindSocket())) return err;
  ModuleConfig mc = moduleConfig(opts_);
  agent_quic_listener* l = nullptr;
  agent_quic_error e{};
  if (api->listener_start(&mc.cfg, static_cast<int>(udpConn_->fd), &l, &e) != 0) return toError(e);
  listener_ = std::make_shared<QuicListener>(api, l, udpConn_);
  return {};
}

// The lock covers only the copying of the listener pointer. Waiting for a peer with mu_ held would
// keep CloseWithReason from reaching the listener. The copy also keeps the listener alive during
// the wait.
TransportStream QuicTransport::Accept() {
  std::shared_ptr<QuicListener> listener;
  std::string local;
  {
    std::lock_guard<std::mutex> lk(mu_);
    listener = listener_;
    local = boundAddr_;
  }
  if (!listener) return {nullptr, net::closedError()};
  net::Error err;
  std::shared_ptr<QuicConnection> conn = listener->accept(err);
  if (!conn) return {nullptr, err};
  // The peer's address is not filled in: remoteAddr() of an accepted stream is the empty string.
  net::ConnPtr stream = conn->acceptStream(local, "", err);
  if (!stream) {
    conn->close(0, "fail to open stream");
    return {nullptr, err};
  }
  uint8_t answer = 0;
  // Consumes the byte that DialRemote wrote, so the caller's first read starts at the peer's own
  // data.
  if ((err = net::readFull(*stream, &answer, 1))) {
    conn->close(0, "fail to open stream");
    return {nullptr, err};
  }
  if (answer != opts_.answerByte) {
    conn->close(0, "wrong answer byte");
    return {nullptr, {net::ErrKind::Invalid, "wrong answer byte from the peer"}};
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Accepted connections stay in the list until the transport closes; connInfo and updateKey look
  // at the last one.
  accepted_.push_back(conn);
  quicStream_ = stream;
  return {stream, {}};
}

net::IoResult QuicTransport::RawRead(void* buf, size_t len) {
  std::shared_ptr<UdpFd> sock;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sock = udpConn_;
  }
  if (!sock) return {0, net::closedError()};
  const net::SocketHandle fd = sock->fd;
  for (;;) {
    const net::RecvResult r = net::recvNow(fd, buf, len);
    if (r.n >= 0) return {static_cast<size_t>(r.n), {}};
    if (r.interrupted) continue;
    if (!r.wouldBlock) return {0, r.err};
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    net::pollSockets(&p, 1, 100);
    std::lock_guard<std::mutex> lk(mu_);
    if (udpConn_ != sock) return {0, net::closedError()};
  }
}

// Moves the state out under the lock and closes it after the lock is released, so slow module
// calls block no other method. A second call finds null pointers and an empty list, and is
// harmless.
net::Error QuicTransport::CloseWithReason(const std::string&) {
  std::shared_ptr<QuicConnection> conn;
  std::vector<std::shared_ptr<QuicConnection>> accepted;
  net::ConnPtr stream;
  std::shared_ptr<QuicListener> listener;
  // Destroyed first of these locals, but the connections and the listener hold references of their
  // own, so the descriptor outlasts them.
  std::shared_ptr<UdpFd> sock;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn = std::move(quicConn_);
    accepted = std::move(accepted_);
    // A moved-from vector has unspecified contents; clearing it makes the list certainly empty.
    accepted_.clear();
    stream = std::move(quicStream_);
    listener = std::move(listener_);
    sock = std::move(udpConn_);
  }
  if (conn) conn->close(0, "proxy closed");
  for (auto& a : accepted) a->close(0, "proxy closed");
  if (stream) stream->close();
  if (listener) listener->close();
  // The socket closes when the last loop thread using it has stopped (an Accept still
  // running holds the listener a little longer).
  return {};
}

// Empty before the first bind. Closing does not clear it, so the last address remains readable.
std::string QuicTransport::boundAddr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return boundAddr_;
}

// Without a connection, before the first or after a close, the result is all defaults. mu_ is held
// during the module's call.
QuicConnInfo QuicTransport::connInfo() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (quicConn_) return quicConn_->info();
  if (!accepted_.empty()) return accepted_.back()->info();
  return {};
}

// Chooses the connection as connInfo does, but copies the pointer so that the module runs without
// mu_; the copy keeps the handle alive if the transport closes meanwhile.
net::Error QuicTransport::updateKey() {
  std::shared_ptr<QuicConnection> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = quicConn_ ? quicConn_ : (accepted_.empty() ? nullptr : accepted_.back());
  }
  if (!c) return net::closedError();
  return c->updateKey();
}

// Reads the settings on each call and opens nothing: the socket is bound by the first DialRemote
// or StartListen.
std::shared_ptr<Transport> newQuicTransport(const std::string& localAddr,
                                            const std::string& remoteAddr) {
  return std::make_shared<QuicTransport>(localAddr, remoteAddr, QuicOptions::fromSettings());
}

}  // namespace p2p
