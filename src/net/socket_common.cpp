// The parts of the socket layer that are the same on every system: error texts,
// poll time-outs and numeric addresses.
#include "net/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>

namespace net {

// EBADF is reported as a plain closed error without op: for the caller a descriptor that is gone
// equals a closed connection.
Error errnoError(int err, const std::string& op) {
  ErrKind kind = ErrKind::Other;
  switch (err) {
    case ECONNRESET:
    case EPIPE:
      kind = ErrKind::Reset;
      break;
    case ECONNREFUSED:
      kind = ErrKind::Refused;
      break;
    case ETIMEDOUT:
      kind = ErrKind::Timeout;
      break;
    case EBADF:
      return closedError();
    default:
      break;
  }
  return {kind, op + ": " + std::strerror(err)};
}

// The result suits poll(): -1 waits without end, 0 returns at once. With 2.7 ms left the cast cuts
// to 2 and the result is 3.
int pollTimeoutMs(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a poll does not wake just before the deadline and spin.
  return static_cast<int>(left.count()) + 1;
}

// ---------------------------------------------------------------------------
// Addresses

bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  // port is written only on success, but host may already be changed when the result is false.
  std::string portText;
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    // In "[::1]:80" end is 4: the host is the 3 characters from index 1, the port text starts at
    // index 6.
    if (end == std::string::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = addr.substr(1, end - 1);
    portText = addr.substr(end + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // unbracketed IPv6
    portText = addr.substr(colon + 1);
  }
  // Five digits at most keep p at 99999 or below, so it cannot overflow before the range check.
  if (portText.empty() || portText.size() > 5) return false;
  int p = 0;
  for (char ch : portText) {
    if (ch < '0' || ch > '9') return false;
    p = p * 10 + (ch - '0');
  }
  if (p > 65535) return false;
  port = p;
  return true;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool parseIpText(int af, const std::string& text, void* dst) {
  if (text.find('\0') != std::string::npos) return false;
  // inet_pton gives 0 for malformed text and -1 for an unknown family; both count as no address.
  return inet_pton(af, text.c_str(), dst) == 1;
}

bool isIpLiteral(const std::string& text) {
  // Needed because parseSockaddr() reads an empty host as 0.0.0.0.
  if (text.empty()) return false;
  sockaddr_storage sa{};
  unsigned len = 0;
  return parseSockaddr(joinHostPort(text, 0), sa, len);
}

bool parseSockaddr(const std::string& addr, sockaddr_storage& out, unsigned& outLen) {
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) return false;
  // getaddrinfo and inet_pton stop at a NUL: "127.0.0.1\0evil" would pass for 127.0.0.1.
  if (host.find('\0') != std::string::npos) return false;
  std::memset(&out, 0, sizeof(out));
  // ":80" stands for port 80 on every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (parseIpText(AF_INET, host, &v4->sin_addr)) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    outLen = sizeof(sockaddr_in);
    return true;
  }
  // IPv6, possibly with a zone suffix ("fe80::1%eth0").
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // The numeric flags make getaddrinfo fail on a name such as "localhost" instead of looking it
  // up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  outLen = static_cast<unsigned>(res->ai_addrlen);
  freeaddrinfo(res);
  return true;
}

std::string sockaddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof(buf));
    return joinHostPort(buf, ntohs(v4->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    // inet_ntop prints the bare address, so a zone such as "%eth0" is not in the text.
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
    return joinHostPort(buf, ntohs(v6->sin6_port));
  }
  // Other families, such as local AF_UNIX sockets, have no host and port to show.
  return "";
}

}  // namespace net
