#pragma once
// The transport a peer-to-peer proxy client runs over: one ordered byte stream to the
// box (a QUIC stream in the product; tests may supply other streams).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/conn.h"

namespace p2p {

struct TransportStream {
  net::ConnPtr stream;
  net::Error err;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Dialling role: connects, opens the stream, writes the answer byte.
  virtual TransportStream DialRemote() = 0;
  // Listening role.
  virtual net::Error StartListen() = 0;
  virtual TransportStream Accept() = 0;
  // One read straight from the socket below the transport.
  virtual net::IoResult RawRead(void* buf, size_t len) = 0;
  virtual net::Error CloseWithReason(const std::string& reason) = 0;
  net::Error Close() { return CloseWithReason(""); }
  // How long the connection has had data in flight with nothing acknowledged (zero when
  // nothing is in flight, or for a transport that cannot tell).
  virtual net::Duration Stalled() const { return {}; }
};

// The direct path's transport settings. Defaults are the values that reach the box;
// the protocol identifier and the answer byte come from the deployment settings.
struct QuicOptions {
  std::string alpnToken;
  uint8_t answerByte = 0;
  net::Duration handshakeTimeout = std::chrono::seconds(5);
  net::Duration idleTimeout = std::chrono::seconds(30);
  // QUIC PINGs after this much quiet, so that an idle path outlives the multiplexer's
  // own 30 s keep-alive (a third of the idle time-out).
  net::Duration keepAlive = std::chrono::seconds(10);
  uint64_t streamWindow = 512 * 1024;
  uint64_t maxStreamWindow = 6 * 1024 * 1024;
  uint64_t connWindow = 768 * 1024;
  uint64_t maxConnWindow = 15 * 1024 * 1024;
  uint64_t maxStreamsBidi = 100;
  uint64_t maxStreamsUni = 100;

  // The settings' "alpnToken" and "alpnAnswerByte" with the defaults above.
  static QuicOptions fromSettings();
};

class QuicConnection;
class QuicListener;
struct UdpFd;

// How a QUIC connection stands (for logs and tests).
struct QuicConnInfo {
  bool handshakeDone = false;
  uint64_t keyUpdates = 0;
  bool ended = false;
  bool peerClosed = false;
  bool peerAppError = false;
  uint64_t peerCode = 0;
  std::string peerReason;
  std::string endText;
  bool afterRetry = false;
  net::Duration stalled{};  // bytes in flight and none acknowledged for this long
};

// One peer-to-peer transport over QUIC v1. DialRemote and CloseWithReason are not called
// at the same time; Accept may be called again after a failed one (a wrong answer byte
// closes only that connection).
class QuicTransport : public Transport {
 public:
  QuicTransport(std::string localAddr, std::string remoteAddr, QuicOptions opts);
  ~QuicTransport() override;

  TransportStream DialRemote() override;
  net::Error StartListen() override;
  TransportStream Accept() override;
  net::IoResult RawRead(void* buf, size_t len) override;
  // Closes the QUIC connection with application error code 0 and reason "proxy
  // closed", then the stream, the listener and the UDP socket (the reason argument is
  // not used). Always returns no error.
  net::Error CloseWithReason(const std::string& reason) override;

  // The bound UDP address ("0.0.0.0:4000"), once dialled or listening.
  std::string boundAddr() const;
  // The dialled connection, or the last accepted one.
  QuicConnInfo connInfo() const;
  net::Duration Stalled() const override { return connInfo().stalled; }
  // Starts a key update of the 1-RTT keys on that connection.
  net::Error updateKey();

 private:
  net::Error bindSocket();

  const std::string localAddr_;
  const std::string remoteAddr_;
  const QuicOptions opts_;
  mutable std::mutex mu_;
  // Shared with the connections and the listener, whose loop threads use it: the
  // socket is closed only after the last of them has stopped.
  std::shared_ptr<UdpFd> udpConn_;
  std::string boundAddr_;
  std::shared_ptr<QuicConnection> quicConn_;
  std::vector<std::shared_ptr<QuicConnection>> accepted_;
  net::ConnPtr quicStream_;
  std::shared_ptr<QuicListener> listener_;
};

// The transport of one P2P attempt from the punched local UDP address to the box's
// public address, with the deployment settings. When the QUIC module cannot be loaded
// (for example in sanitizer builds) DialRemote reports why.
std::shared_ptr<Transport> newQuicTransport(const std::string& localAddr,
                                            const std::string& remoteAddr);

}  // namespace p2p
