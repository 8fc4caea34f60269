// UDP sockets on Winsock: non-blocking, waited for with WSAPoll beside the socket's
// wake socket (see socket_windows.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <climits>

#include "net/udp.h"
#include "net/winsock.h"

namespace net {

namespace {
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }
}  // namespace

std::shared_ptr<UdpSocket> UdpSocket::listen(const std::string& addr, Error& err, bool ipv4Only) {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!parseSockaddr(addr, sa, len)) {
    err = {ErrKind::Invalid, "listen udp " + addr + ": not a numeric address"};
    return nullptr;
  }
  if (ipv4Only && sa.ss_family != AF_INET) {
    err = {ErrKind::Invalid, "listen udp4 " + addr + ": not an IPv4 address"};
    return nullptr;
  }
  if (!win::startWinsock()) {
    err = {ErrKind::Other, "listen udp " + addr + ": Winsock did not start"};
    return nullptr;
  }
  SOCKET s = ::WSASocketW(sa.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    err = win::wsaError(WSAGetLastError(), "listen udp " + addr);
    return nullptr;
  }
  u_long one = 1;
  ::ioctlsocket(s, FIONBIO, &one);
  // Without this, an ICMP "port unreachable" for an earlier datagram makes a later
  // receive fail with WSAECONNRESET; the direct path sends to peers that are not up yet.
  BOOL no = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &no, sizeof(no), nullptr, 0, &ret, nullptr, nullptr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), static_cast<int>(len)) != 0) {
    err = win::wsaError(WSAGetLastError(), "listen udp " + addr);
    ::closesocket(s);
    return nullptr;
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(static_cast<int>(s)));
}

UdpSocket::UdpSocket(int fd) : fd_(fd) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  if (::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    local_ = sockaddrText(sa);
    port_ = sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  }
}

UdpSocket::~UdpSocket() = default;

Error UdpSocket::setBroadcast(bool on) {
  FdUse use(fd_);
  if (use.fd < 0) return closedError();
  BOOL v = on ? TRUE : FALSE;
  if (::setsockopt(sock(use.fd), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v),
                   sizeof(v)) != 0)
    return win::wsaError(WSAGetLastError(), "udp broadcast " + local_);
  return {};
}

Error UdpSocket::close() {
  fd_.close();
  return {};
}

IoResult UdpSocket::writeTo(const void* buf, size_t len, const std::string& addr) {
  sockaddr_storage sa{};
  unsigned saLen = 0;
  if (!parseSockaddr(addr, sa, saLen))
    return {0, {ErrKind::Invalid, "write udp " + addr + ": not a numeric address"}};
  if (len > INT_MAX) return {0, {ErrKind::Invalid, "write udp " + addr + ": datagram too long"}};
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  for (;;) {
    int n = ::sendto(sock(use.fd), static_cast<const char*>(buf), static_cast<int>(len), 0,
                     reinterpret_cast<sockaddr*>(&sa), static_cast<int>(saLen));
    if (n >= 0) return {static_cast<size_t>(n), {}};
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      if (Error e = waitFd(use.fd, POLLWRNORM, kNoDeadline, fd_)) return {0, e};
      continue;
    }
    if (fd_.closed()) return {0, closedError()};
    return {0, win::wsaError(err, "write udp " + local_ + "->" + addr)};
  }
}

IoResult UdpSocket::readFrom(void* buf, size_t len, std::string& from) {
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  const int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  for (;;) {
    if (fd_.closed()) return {0, closedError()};
    sockaddr_storage sa{};
    int saLen = sizeof(sa);
    int n = ::recvfrom(sock(use.fd), static_cast<char*>(buf), want, 0,
                       reinterpret_cast<sockaddr*>(&sa), &saLen);
    int err = n < 0 ? WSAGetLastError() : 0;
    // A datagram longer than the buffer arrives cut, as on Linux.
    if (n >= 0 || err == WSAEMSGSIZE) {
      if (fd_.closed()) return {0, closedError()};
      from = sockaddrText(sa);
      return {n >= 0 ? static_cast<size_t>(n) : len, {}};
    }
    if (err != WSAEWOULDBLOCK) {
      if (fd_.closed()) return {0, closedError()};
      return {0, win::wsaError(err, "read udp " + local_)};
    }
    if (Error e = waitFd(use.fd, POLLRDNORM, readDeadline_.load(), fd_)) return {0, e};
  }
}

}  // namespace net
