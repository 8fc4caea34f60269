#pragma once
// UDP sockets with read deadlines and close-from-any-thread, for the direct path (STUN,
// hole punching, the QUIC transport). Addresses are numeric only ("0.0.0.0:4000",
// "[::1]:4000"): nothing here asks a name resolver.
#include <atomic>
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/socket.h"

namespace net {

class UdpSocket {
 public:
  // Binds a UDP socket to a numeric address (port 0 picks one). ipv4Only refuses IPv6
  // addresses and keeps an unspecified IPv4 bind to IPv4.
  static std::shared_ptr<UdpSocket> listen(const std::string& addr, Error& err,
                                           bool ipv4Only = false);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends one datagram to a numeric address; n is the number of bytes sent.
  IoResult writeTo(const void* buf, size_t len, const std::string& addr);
  // Receives one datagram (cut to len bytes); from gets its source address text.
  // Fails with ErrKind::Timeout at the read deadline and ErrKind::Closed once closed.
  IoResult readFrom(void* buf, size_t len, std::string& from);
  void setReadDeadline(TimePoint t) { readDeadline_.store(t); }
  // Allows sending to broadcast addresses (LAN discovery).
  Error setBroadcast(bool on);

  // Wakes a blocked readFrom; later calls fail with ErrKind::Closed.
  Error close();
  bool closed() const { return fd_.closed(); }

  // The bound address as text ("0.0.0.0:4000").
  std::string localAddr() const { return local_; }
  int port() const { return port_; }

 private:
  explicit UdpSocket(int fd);
  SharedFd fd_;
  std::string local_;
  int port_ = 0;
  std::atomic<TimePoint> readDeadline_{kNoDeadline};
};

using UdpSocketPtr = std::shared_ptr<UdpSocket>;

}  // namespace net
