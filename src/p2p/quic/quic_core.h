#pragma once
// One QUIC v1 connection, either role, without any I/O: datagrams come in through
// feed(), timers fire through onTimer(), and drain() hands the datagrams to send to a
// function the caller gives. The core reads no socket and no clock; every call that
// needs the time takes it as `now` (CLOCK_MONOTONIC nanoseconds in the module, any
// monotonic count of nanoseconds in tests).
//
// Threads: the core is not locked. Its owner serialises every call (the module's loop
// and its C interface hold the connection's mutex around each one), and the events it
// raises run inside those calls.
#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/quic/quic_module.h"
#include "p2p/quic/quic_tls.h"

namespace aq {

constexpr size_t kScidLen = 16;      // our connection ids
constexpr size_t kMaxPacket = 1452;  // the largest datagram we send
constexpr size_t kMinPacket = 21;    // shorter datagrams are not QUIC (punch messages)
constexpr size_t kChunk = 64 * 1024; // send buffer pieces

void setErr(agent_quic_error* e, int kind, const std::string& text);
// False (with *err filled in) for a configuration the module cannot use.
bool configOk(const agent_quic_config* cfg, agent_quic_error* err);

// A socket address with its length.
struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&sa); }
  sockaddr* ptr() { return reinterpret_cast<sockaddr*>(&sa); }
  bool set(const sockaddr* a, socklen_t n);
};
// Same family, address and port.
bool sameAddr(const Addr& a, const Addr& b);

struct Chunk {
  std::unique_ptr<uint8_t[]> data;  // never moves: ngtcp2 keeps pointers until acknowledged
  size_t len = 0;
  uint64_t offset = 0;
};

// One bidirectional stream's buffers. Owned by the core's stream table and shared with
// the stream handles, which may outlive the table entry (`gone`).
struct StreamCore {
  int64_t id = -1;
  // Receiving.
  std::string rbuf;
  size_t roff = 0;
  bool finRecv = false;
  bool resetRecv = false;
  // Sending: bytes [ackedOff, writeOff) are held in chunks; [sentOff, writeOff) wait.
  std::deque<Chunk> chunks;
  uint64_t writeOff = 0, sentOff = 0, ackedOff = 0;
  bool finQueued = false, finSent = false;
  bool localClosed = false;
  bool gone = false;  // ngtcp2 closed the stream

  bool wantsSend() const { return !gone && (sentOff < writeOff || (finQueued && !finSent)); }
};

// What the core tells its owner, from inside the call that caused it. Any may be empty.
struct CoreEvents {
  std::function<void()> changed;        // something a blocked caller waits for may have changed
  std::function<void()> handshakeDone;  // the handshake completed
  std::function<void()> ended;          // the connection is over (once)
  std::function<void(const std::string& cid)> newCid;  // a new connection id of ours
};

using SendFn = std::function<void(const uint8_t* data, size_t len)>;

class ConnCore {
 public:
  // A client connection from local to remote; its first flight comes out of the first
  // drain(). nullptr with *err filled in when it cannot be made.
  static std::unique_ptr<ConnCore> client(const agent_quic_config& cfg, const Addr& local,
                                          const Addr& remote, uint64_t now, CoreEvents ev,
                                          agent_quic_error* err);
  // A server connection for a client's first Initial packet (its header in hd, as
  // ngtcp2_accept decoded it); feed() that packet next. *scid receives the connection id
  // the server chose. nullptr when it cannot be made.
  static std::unique_ptr<ConnCore> server(const agent_quic_config& cfg, const Addr& local,
                                          const Addr& remote, const ngtcp2_pkt_hd& hd,
                                          uint64_t now, CoreEvents ev, std::string* scid);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // ---- Driving (the loop) ----
  // One received datagram; a short one or one from another address than the peer's is
  // the caller's to filter.
  void feed(const uint8_t* data, size_t len, const Addr& from, uint64_t now);
  // When the next timer falls due (UINT64_MAX: none).
  uint64_t expiry() const;
  // Runs the timers that are due at now: retransmission, keep-alive, the idle and
  // handshake time-outs (which end the connection).
  void onTimer(uint64_t now);
  // Writes the datagrams that can go now to send, at most maxPackets of them (a
  // CONNECTION_CLOSE waiting from an earlier call goes first, even once the connection
  // has ended). Returns how many it wrote: maxPackets means there may be more.
  size_t drain(uint64_t now, const SendFn& send, size_t maxPackets = 512);

  // ---- Commands (the C interface) ----
  // Ends the connection with an application close (code, reason) queued for drain().
  void closeApp(uint64_t code, const char* reason, size_t reasonLen, uint64_t now);
  // Ends the connection without a packet (kind and text are what later calls report).
  void end(int kind, const std::string& text);
  // Starts a key update; false with *err filled in when ngtcp2 refuses.
  bool updateKey(uint64_t now, agent_quic_error* err);
  // A new local bidirectional stream: 1 made (*out), 0 the peer allows none yet, -1
  // error (*err filled in).
  int openStream(std::shared_ptr<StreamCore>* out, agent_quic_error* err);
  // The next stream the peer opened, or nullptr.
  std::shared_ptr<StreamCore> acceptStream();
  // Copies up to len received bytes out and gives the peer that much credit back.
  size_t read(StreamCore& st, void* buf, size_t len);
  // True (once) when read() has given back enough credit since the last drain() for the
  // loop to run, so that the credit reaches the peer: kCreditWake bytes, or half of the
  // smaller window when that is less (the peer is told once half a window is free, and
  // a smaller amount waits for the loop's next pass).
  bool creditWakeDue();
  static constexpr uint64_t kCreditWake = 64 * 1024;
  // Queues up to len bytes for sending while the stream's send buffer has room; returns
  // how many were taken.
  size_t write(StreamCore& st, const void* buf, size_t len);
  // Ends the sending side after what is queued (FIN) and stops reading.
  void closeStream(StreamCore& st);

  // ---- State ----
  bool handshakeDone() const { return handshakeDone_; }
  bool ended() const { return ended_; }
  // The error calls report once the connection has ended.
  void endError(agent_quic_error* err) const { setErr(err, endKind_, endText_); }
  void info(agent_quic_conn_info* info, uint64_t now) const;
  // How long bytes have been in flight with no acknowledgement taking any of them out
  // (0 while nothing is in flight): a path that drops everything, or nearly everything.
  uint64_t stalledFor(uint64_t now) const;
  const std::string& alpn() const { return alpn_; }

 private:
  friend struct CoreCallbacks;
  ConnCore() = default;
  void setUp(const agent_quic_config& cfg, bool server, const Addr& local, const Addr& remote,
             CoreEvents ev);
  bool installInitial(const ngtcp2_cid* dcid);
  int onCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len);
  bool decodePeerParams();
  int setSecret(ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                size_t len, bool write);
  void closeLocked(const ngtcp2_connection_close_error& ccerr, uint64_t now);
  void closeWithLibError(int liberr, uint64_t now);
  void endLocked(int kind, const std::string& text);
  std::shared_ptr<StreamCore> remoteStream(int64_t id);
  void changed() {
    if (ev_.changed) ev_.changed();
  }

  ngtcp2_conn* conn_ = nullptr;
  SSL* ssl_ = nullptr;
  bool server_ = false;
  Addr local_, remote_;
  std::string alpn_;
  CoreEvents ev_;

  std::map<int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> acceptQ_;
  Suite suite_;
  bool suiteSet_ = false;
  bool peerParamsDone_ = false;
  bool tlsDone_ = false;
  bool handshakeDone_ = false;
  bool afterRetry_ = false;
  std::string tlsError_;
  // Key updates that took effect: the peer's packets came under a new generation of keys
  // (after an update either side started).
  uint64_t keyUpdates_ = 0;
  uint64_t progressAt_ = 0;  // the last acknowledgement of bytes in flight, or their start
  uint64_t bytesInFlight() const;
  // The receive key of the next generation (ngtcp2's aead context handle), until the
  // peer's first packet under it; nullptr when none is made or it is in use.
  const void* nextRxKey_ = nullptr;
  uint64_t creditSinceDrain_ = 0;
  uint64_t creditWake_ = kCreditWake;  // kCreditWake, or half the smaller window
  std::vector<uint8_t> closePacket_;  // a CONNECTION_CLOSE for the next drain()

  bool ended_ = false;
  int endKind_ = 0;
  std::string endText_;
  bool peerClosed_ = false, peerApp_ = false;
  uint64_t peerCode_ = 0;
  std::string peerReason_;
};

}  // namespace aq
