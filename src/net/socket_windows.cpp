// TCP sockets on Winsock: non-blocking sockets waited for with WSAPoll. A shutdown or a
// closesocket() in another thread does not wake a WSAPoll, so every wait also polls the
// connection's wake socket, which close() makes readable.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/accept_loop.h"
#include "net/socket.h"
#include "net/winsock.h"

namespace net {

namespace win {

bool startWinsock() {
  // The static runs WSAStartup once, even with several threads calling at the same time. A failure
  // is remembered too and not tried again.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error wsaError(int code, const std::string& op) {
  ErrKind kind = ErrKind::Other;
  switch (code) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      kind = ErrKind::Reset;
      break;
    case WSAECONNREFUSED:
      kind = ErrKind::Refused;
      break;
    case WSAETIMEDOUT:
      kind = ErrKind::Timeout;
      break;
    // A handle that is no longer a socket is treated as a closed connection, without op or message
    // text.
    case WSAENOTSOCK:
      return closedError();
    default:
      break;
  }
  // System messages usually end in a full stop and a line break, which are cut off below so that
  // the text fits into a longer line.
  char text[256] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                           text, sizeof(text), nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) text[--n] = 0;
  // A code without a system text is shown as its number, for example "error 10061".
  std::string what = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  return {kind, op + ": " + what};
}

void closeSocket(int fd) {
  // Negative values are skipped, so callers can pass a socket that was never made or is already
  // closed.
  if (fd >= 0) ::closesocket(static_cast<SOCKET>(fd));
}

// Makes a UDP socket on the loopback address that is connected to itself: what it sends, it
// receives, and so it turns readable. Being connected, it takes no datagrams from other senders.
int makeWakeSocket() {
  if (!startWinsock()) return -1;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(sa);
  u_long one = 1;
  // The order matters: bind with port 0 lets the system pick a port, getsockname writes it into
  // sa, and connect then aims the socket at that same port.
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::ioctlsocket(s, FIONBIO, &one) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

void wake(int wakeFd) {
  if (wakeFd < 0) return;
  // Nothing here reads this byte, so the socket stays readable and also ends the waits that begin
  // later.
  char b = 1;
  ::send(static_cast<SOCKET>(wakeFd), &b, 1, 0);
}

}  // namespace win

namespace {

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

std::string endpointText(int fd, bool peer) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  int rc = peer ? getpeername(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 ? sockaddrText(sa) : "";
}

void setNonBlocking(int fd) {
  u_long one = 1;
  ::ioctlsocket(sock(fd), FIONBIO, &one);
}

// A new socket that child processes do not inherit; -1 on failure (WSAGetLastError).
int newSocket(int family, int type, int proto) {
  if (!win::startWinsock()) {
    // Callers ask WSAGetLastError() after a -1, so this path has to leave an error code there as
    // well.
    WSASetLastError(WSANOTINITIALISED);
    return -1;
  }
  // Set at creation, the no-inherit flag leaves no moment in which a child process started by
  // another thread could get the handle.
  SOCKET s = ::WSASocketW(family, type, proto, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  setNonBlocking(static_cast<int>(s));
  return static_cast<int>(s);
}

bool endsWithReset(int fd) {
  // True after abortive(): linger on with a time of 0 makes closing send a reset.
  linger lg{};
  int len = sizeof(lg);
  return ::getsockopt(sock(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), &len) == 0 &&
         lg.l_onoff && lg.l_linger == 0;
}

Error unsupportedLocal(const std::string& what, const std::string& name) {
  // Local endpoints are named pipes on Windows (session/pipe_windows.cpp).
  return {ErrKind::Invalid, what + " " + name + ": no local sockets on Windows"};
}

}  // namespace

Error waitFd(int fd, short events, TimePoint deadline, const SharedFd& owner) {
  // Fetched before the first closed() test. If close() came earlier, that test sees it; if it
  // comes later, it finds the wake socket and makes it readable.
  int wakeFd = const_cast<SharedFd&>(owner).wakeFd();
  for (;;) {
    if (owner.closed()) return closedError();
    if (expired(deadline)) return timeoutError();
    WSAPOLLFD p[2] = {};
    p[0].fd = sock(fd);
    p[0].events = events;
    ULONG count = 1;
    if (wakeFd >= 0) {
      p[1].fd = sock(wakeFd);
      p[1].events = POLLRDNORM;
      count = 2;
    }
    int rc = ::WSAPoll(p, count, pollTimeoutMs(deadline));
    if (rc == SOCKET_ERROR) {
      if (owner.closed()) return closedError();
      return win::wsaError(WSAGetLastError(), "poll");
    }
    if (owner.closed()) return closedError();
    // When only the wake socket fired, fd is not ready: the loop goes round. Errors on fd also set
    // revents and are left to the caller's next call.
    if (rc > 0 && p[0].revents != 0) return {};
  }
}

// ---------------------------------------------------------------------------
// SharedFd

SharedFd::~SharedFd() {
  win::closeSocket(fd_);
  // The wake socket lives as long as the object and not just until close(), so a number returned
  // by wakeFd() stays valid for its waiters.
  win::closeSocket(wake_);
}

int SharedFd::wakeFd() {
  std::lock_guard<std::mutex> lk(mu_);
  if (wake_ < 0) {
    wake_ = win::makeWakeSocket();
    // A close() before this point found wake_ at -1 and could wake nothing, so the signal is made
    // up for here.
    if (closed_.load()) win::wake(wake_);
  }
  return wake_;
}

int SharedFd::acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  // Under the same lock as close(), so no user can slip in after close() has looked at users_.
  if (closed_.load() || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void SharedFd::release() {
  std::lock_guard<std::mutex> lk(mu_);
  // Until the count reaches 0 a thread may still be inside a call on this socket, so its handle
  // must not be freed for reuse.
  if (--users_ == 0 && closed_.load() && fd_ >= 0) {
    win::closeSocket(fd_);
    fd_ = -1;
  }
}

bool SharedFd::close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_.exchange(true)) return false;
  if (fd_ >= 0) {
    if (users_ > 0) {
      // Waiters leave through the wake socket; the last user closes the socket. One set
      // to end with a reset (SO_LINGER 0) sends it then, and no FIN before it.
      if (!endsWithReset(fd_)) ::shutdown(sock(fd_), SD_BOTH);
      // Does nothing while wake_ is -1, which means that no operation has waited yet.
      win::wake(wake_);
    } else {
      win::closeSocket(fd_);
      // Marks the socket as gone, so that the destructor does not close the handle a second time.
      fd_ = -1;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TcpConn

TcpConn::TcpConn(int fd) : fd_(fd) {
  setNonBlocking(fd);
  BOOL one = TRUE;
  setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  // Kept as text, because a closed socket can no longer be asked for its addresses.
  local_ = endpointText(fd, false);
  remote_ = endpointText(fd, true);
}

TcpConn::~TcpConn() { fd_.close(); }

IoResult TcpConn::read(void* buf, size_t len) {
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  // A request for 0 bytes must not reach recv(), whose 0 would be read as the end of the stream.
  if (len == 0) return {0, {}};
  // Winsock takes the length as an int. A larger buffer is filled with at most 2147483647 bytes,
  // and the caller sees a short read.
  const int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  for (;;) {
    int n = ::recv(sock(use.fd), static_cast<char*>(buf), want, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, fd_.closed() ? closedError() : eofError()};
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK)
      return {0, fd_.closed() ? closedError() : win::wsaError(err, "read")};
    // The deadline counts only when there is nothing to read. It is loaded again for each wait, so
    // a change takes effect at the next one.
    if (Error e = waitFd(use.fd, POLLRDNORM, readDeadline_.load(), fd_)) return {0, e};
  }
}

IoResult TcpConn::write(const void* buf, size_t len) {
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    const size_t left = len - done;
    // Of 3221225472 bytes (3 GiB) the first call offers 2147483647; if all are taken, the second
    // offers the remaining 1073741825.
    const int piece = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    int n = ::send(sock(use.fd), p + done, piece, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK)
      return {done, fd_.closed() ? closedError() : win::wsaError(err, "write")};
    // Reached only when the send buffer is full. On a time-out, done tells the caller how much was
    // already accepted.
    if (Error e = waitFd(use.fd, POLLWRNORM, writeDeadline_.load(), fd_)) return {done, e};
  }
  return {done, {}};
}

std::unique_ptr<ReadWait> TcpConn::readWait() {
  class Hold : public ReadWait {
   public:
    explicit Hold(SharedFd& owner) : use_(owner) {}
    int fd() const override { return use_.fd; }

   private:
    FdUse use_;
  };
  // The hold borrows fd_ until it is destroyed, which keeps the socket open past a close(). The
  // connection has to outlive it.
  auto hold = std::make_unique<Hold>(fd_);
  if (hold->fd() < 0) return nullptr;
  return hold;
}

Error TcpConn::close() {
  if (!fd_.close()) return closedError();
  return {};
}

Error TcpConn::closeWrite() {
  FdUse use(fd_);
  if (use.fd < 0) return closedError();
  // Ends only the sending side; the peer can go on sending and read() still returns it.
  if (::shutdown(sock(use.fd), SD_SEND) != 0) return win::wsaError(WSAGetLastError(), "shutdown");
  return {};
}

Error TcpConn::abort() {
  // First the linger setting, then the close: once closed, the socket can no longer be borrowed to
  // change it.
  abortive();
  return close();
}

void TcpConn::abortive() {
  FdUse use(fd_);
  if (use.fd < 0) return;
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(sock(use.fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof(lg));
}

long TcpConn::peerUid() const { return -1; }

DialResult dialLocal(const std::string& name, TimePoint /*deadline*/) {
  return {nullptr, unsupportedLocal("dial local", name)};
}

DialResult dialTcp(const std::string& addr, TimePoint deadline) {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!parseSockaddr(addr, sa, len))
    return {nullptr, {ErrKind::Invalid, "dial tcp " + addr + ": invalid address"}};
  int fd = newSocket(sa.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return {nullptr, win::wsaError(WSAGetLastError(), "dial tcp " + addr)};
  if (::connect(sock(fd), reinterpret_cast<sockaddr*>(&sa), static_cast<int>(len)) != 0) {
    // Saved before closeSocket(), which may replace the thread's last error.
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) {
      win::closeSocket(fd);
      return {nullptr, win::wsaError(err, "dial tcp " + addr)};
    }
    // select() rather than WSAPoll: older WSAPoll versions never report a failed connect.
    for (;;) {
      if (expired(deadline)) {
        win::closeSocket(fd);
        return {nullptr, {ErrKind::Timeout, "dial tcp " + addr + ": i/o timeout"}};
      }
      // select() overwrites the sets with its result, so they are filled again in each round. A
      // connect that succeeds shows in wr, one that fails in ex.
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(sock(fd), &wr);
      FD_SET(sock(fd), &ex);
      int ms = pollTimeoutMs(deadline);
      // 1500 ms becomes 1 second and 500000 microseconds. Without a deadline ms is -1, and
      // select() gets a null pointer instead, which waits without end.
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      // Winsock ignores the first argument, so 0 will do.
      int rc = ::select(0, nullptr, &wr, &ex, ms < 0 ? nullptr : &tv);
      if (rc == SOCKET_ERROR) {
        Error e = win::wsaError(WSAGetLastError(), "dial tcp " + addr);
        win::closeSocket(fd);
        return {nullptr, e};
      }
      if (rc > 0) break;
    }
    // The wait also ends when the connect failed; SO_ERROR says which it was, and 0 means
    // connected.
    int soerr = 0;
    int sl = sizeof(soerr);
    getsockopt(sock(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
    if (soerr != 0) {
      win::closeSocket(fd);
      return {nullptr, win::wsaError(soerr, "dial tcp " + addr)};
    }
  }
  return {std::make_shared<TcpConn>(fd), {}};
}

// ---------------------------------------------------------------------------
// TcpListener

TcpListener::TcpListener(int fd) : fd_(fd) {}
TcpListener::~TcpListener() { fd_.close(); }

std::shared_ptr<TcpListener> TcpListener::listen(const std::string& addr, Error& err,
                                                 bool ipv4Only) {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!parseSockaddr(addr, sa, len) || (ipv4Only && sa.ss_family != AF_INET)) {
    err = {ErrKind::Invalid, "listen tcp " + addr + ": invalid address"};
    return nullptr;
  }
  int fd = newSocket(sa.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    err = win::wsaError(WSAGetLastError(), "listen tcp " + addr);
    return nullptr;
  }
  // No SO_REUSEADDR: on Windows it would let a second socket bind an address that a
  // listener holds. Without it a listener may still bind while old connections of the
  // address sit in TIME_WAIT.
  if (::bind(sock(fd), reinterpret_cast<sockaddr*>(&sa), static_cast<int>(len)) != 0 ||
      ::listen(sock(fd), SOMAXCONN) != 0) {
    // The error is built before the socket is closed, while the last error is still the one from
    // bind or listen.
    err = win::wsaError(WSAGetLastError(), "listen tcp " + addr);
    win::closeSocket(fd);
    return nullptr;
  }
  std::shared_ptr<TcpListener> l(new TcpListener(fd));
  // Gives the port really bound when addr asked for port 0; port_ is then taken from this text.
  l->addr_ = endpointText(fd, false);
  std::string host;
  splitHostPort(l->addr_, host, l->port_);
  err = {};
  return l;
}

std::shared_ptr<TcpListener> TcpListener::listenLocal(const std::string& name, Error& err) {
  err = unsupportedLocal("listen local", name);
  return nullptr;
}

DialResult TcpListener::accept() {
  for (;;) {
    // Tried before waiting, and again after it, since another thread may have taken the connection
    // that ended the wait.
    DialResult r = acceptNow();
    if (r.conn || r.err) return r;
    // Borrowed again here because acceptNow() has given back its own use; a close() in between
    // shows as -1.
    FdUse use(fd_);
    if (use.fd < 0) return {nullptr, closedError()};
    if (Error e = waitFd(use.fd, POLLRDNORM, kNoDeadline, fd_)) return {nullptr, e};
  }
}

DialResult TcpListener::acceptNow() {
  FdUse use(fd_);
  if (use.fd < 0) return {nullptr, closedError()};
  for (;;) {
    SOCKET c = ::accept(sock(use.fd), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // accept() has no flag against inheritance, so it is switched off afterwards.
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      return {std::make_shared<TcpConn>(static_cast<int>(c)), {}};
    }
    // Tested before the error code, so that a failure caused by our own close() is reported as
    // closed.
    if (fd_.closed()) return {nullptr, closedError()};
    int err = WSAGetLastError();
    // The waiting peer reset its connection before it was accepted; that must not end the
    // listener, so the next one is tried.
    if (err == WSAECONNRESET || err == WSAEINTR) continue;
    // An empty result, with neither connection nor error, tells accept() to wait.
    if (err == WSAEWOULDBLOCK) return {};
    return {nullptr, win::wsaError(err, "accept")};
  }
}

Error TcpListener::close() {
  std::function<void()> onEnd;
  // Only the caller that swaps out the pointer drops the listener from the loop, and it does so
  // before the socket is closed under the loop.
  if (AcceptLoop* loop = loop_.exchange(nullptr)) onEnd = loop->drop(this);
  bool first = fd_.close();
  // Ends waitClosed() at once for a thread that pauses there.
  closed_.set();
  // Last, so the end handler sees a closed listener. It runs even if this was not the first close.
  if (onEnd) onEnd();
  if (!first) return closedError();
  return {};
}

}  // namespace net
