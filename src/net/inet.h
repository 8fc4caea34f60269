#pragma once
// The system's socket and address declarations (inet_pton, sockaddr_in, getaddrinfo,
// pollfd) for code that uses them on every system: POSIX headers, or Winsock's.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <string>

#include "net/error.h"
#ifdef _WIN32
#include "net/winsock.h"
#endif

namespace net {

// A socket as the system's calls take it.
#ifdef _WIN32
using SocketHandle = SOCKET;
inline constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// A new socket that started programs do not inherit; kNoSocket on failure.
inline SocketHandle openSocket(int family, int type, int protocol) {
#ifdef _WIN32
  return ::WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#endif
}

inline void closeSocket(SocketHandle s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

inline bool setNonBlocking(SocketHandle s) {
#ifdef _WIN32
  u_long one = 1;
  return ::ioctlsocket(s, FIONBIO, &one) == 0;
#else
  int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// The last socket call's failure (errno, or WSAGetLastError() on Windows).
inline Error lastSocketError(const std::string& op) {
#ifdef _WIN32
  return win::wsaError(::WSAGetLastError(), op);
#else
  return errnoError(errno, op);
#endif
}

// One recv() that does not wait: n bytes (0 at the end of a stream), or n < 0 with
// the reason.
struct RecvResult {
  long long n = -1;
  bool wouldBlock = false;
  bool interrupted = false;
  Error err;
};
inline RecvResult recvNow(SocketHandle s, void* buf, size_t len) {
  RecvResult r;
#ifdef _WIN32
  int n =
      ::recv(s, static_cast<char*>(buf), len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len), 0);
  if (n >= 0) {
    r.n = n;
    return r;
  }
  const int code = ::WSAGetLastError();
  r.wouldBlock = code == WSAEWOULDBLOCK;
  if (!r.wouldBlock) r.err = win::wsaError(code, "read udp");
#else
  ssize_t n = ::recv(s, buf, len, MSG_DONTWAIT);
  if (n >= 0) {
    r.n = n;
    return r;
  }
  r.interrupted = errno == EINTR;
  r.wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
  if (!r.wouldBlock && !r.interrupted) r.err = errnoError(errno, "read udp");
#endif
  return r;
}

// The text of a getaddrinfo() failure (gai_strerror is a wide-character call in a
// Windows build with UNICODE).
inline const char* lookupErrorText(int rc) {
#ifdef _WIN32
  return ::gai_strerrorA(rc);
#else
  return ::gai_strerror(rc);
#endif
}

// poll() on sockets (WSAPoll on Windows, where poll() does not exist).
inline int pollSockets(pollfd* fds, unsigned long count, int timeoutMs) {
#ifdef _WIN32
  return ::WSAPoll(fds, count, timeoutMs);
#else
  return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
#endif
}

}  // namespace net
