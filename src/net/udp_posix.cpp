#include "net/udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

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
  int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errnoError(errno, "listen udp " + addr);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    err = errnoError(errno, "listen udp " + addr);
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::UdpSocket(int fd) : fd_(fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    local_ = sockaddrText(sa);
    port_ = sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  }
}

UdpSocket::~UdpSocket() = default;

Error UdpSocket::setBroadcast(bool on) {
  FdUse use(fd_);
  if (use.fd < 0) return closedError();
  int v = on ? 1 : 0;
  if (::setsockopt(use.fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof(v)) != 0)
    return errnoError(errno, "udp broadcast " + local_);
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
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  for (;;) {
    ssize_t n = ::sendto(use.fd, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), saLen);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitFd(use.fd, POLLOUT, kNoDeadline, fd_)) return {0, e};
      continue;
    }
    if (fd_.closed()) return {0, closedError()};
    return {0, errnoError(errno, "write udp " + local_ + "->" + addr)};
  }
}

IoResult UdpSocket::readFrom(void* buf, size_t len, std::string& from) {
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  for (;;) {
    if (fd_.closed()) return {0, closedError()};
    sockaddr_storage sa{};
    socklen_t saLen = sizeof(sa);
    ssize_t n = ::recvfrom(use.fd, buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &saLen);
    if (n >= 0) {
      if (fd_.closed()) return {0, closedError()};
      from = sockaddrText(sa);
      return {static_cast<size_t>(n), {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // An ICMP error for an earlier send shows up here on some systems; it is not
      // this read's failure, so it is reported as the kind it is (refused, ...).
      if (fd_.closed()) return {0, closedError()};
      return {0, errnoError(errno, "read udp " + local_)};
    }
    if (Error e = waitFd(use.fd, POLLIN, readDeadline_.load(), fd_)) return {0, e};
  }
}

}  // namespace net
