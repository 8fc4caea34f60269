/*
 * Implements the socket layer on non-blocking descriptors: reads, writes and accepts try the
 * system call first and wait in waitFd() when it would block. Each operation borrows the
 * descriptor from SharedFd through FdUse, so a close() in another thread only shuts the socket
 * down and wakes the waiters, and the last borrower frees the number. The dial functions and
 * acceptNow() hand a new descriptor to a TcpConn, which owns it from then on. Closing a listener
 * takes it out of its accept loop before the descriptor goes.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "net/accept_loop.h"

namespace net {

static std::string endpointText(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 ? sockaddrText(sa) : "";
}

static void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

Error waitFd(int fd, short events, TimePoint deadline, const SharedFd& owner) {
  for (;;) {
    // Closed is tested before the deadline, so a socket that is both closed and overdue reports
    // closed.
    if (owner.closed()) return closedError();
    if (expired(deadline)) return timeoutError();
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, pollTimeoutMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "poll");
    }
    // close() wakes poll by a shutdown, which looks like readiness; without this second test the
    // caller would take it for data.
    if (owner.closed()) return closedError();
    // An error or hang-up also counts as ready: the caller's next system call then reports it.
    // With rc 0 the loop goes round and expired() decides.
    if (rc > 0) return {};
  }
}

// ---------------------------------------------------------------------------
// SharedFd

namespace {
// Linger switched on with a time of 0 is what abortive() sets. Asking the socket itself spares
// SharedFd a flag of its own.
bool endsWithReset(int fd) {
  linger lg{};
  socklen_t len = sizeof(lg);
  return ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len) == 0 && lg.l_onoff && lg.l_linger == 0;
}
}  // namespace

SharedFd::~SharedFd() {
  // Closes a descriptor that close() never reached; after a finished close fd_ is -1.
  if (fd_ >= 0) ::close(fd_);
}

int SharedFd::acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  // Test and count are one step under mu_, which close() also holds: either close() sees this user
  // or this call gets -1. Each descriptor handed out needs exactly one release().
  if (closed_.load() || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void SharedFd::release() {
  std::lock_guard<std::mutex> lk(mu_);
  // With two readers at the time of close(), users_ goes from 2 to 1 to 0 and the second release
  // closes the descriptor. Closing it earlier could let a new socket take the number while a
  // reader still uses it.
  if (--users_ == 0 && closed_.load() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SharedFd::close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_.exchange(true)) return false;
  if (fd_ >= 0) {
    if (users_ > 0) {
      // Wake blocked poll/accept calls; the last user releases the descriptor. A socket
      // set to end with a reset (SO_LINGER 0) must not send a FIN now: it is
      // disconnected instead (connect to AF_UNSPEC), which sends the reset at once and
      // wakes its readers and writers, even a writer blocked on a peer that reads
      // nothing.
      if (endsWithReset(fd_)) {
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        // The raw system call: ThreadSanitizer's connect() wrapper takes a successful
        // connect for a new socket on this descriptor and reports the readers still
        // blocked on it as racing with its creation.
        if (::syscall(SYS_connect, fd_, &unspec, sizeof(unspec)) != 0) ::shutdown(fd_, SHUT_RD);
      } else {
        ::shutdown(fd_, SHUT_RDWR);
      }
    } else {
      ::close(fd_);
      // Keeps the destructor from closing the number again, which may belong to another file by
      // then.
      fd_ = -1;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// TcpConn

TcpConn::TcpConn(int fd) : fd_(fd) {
  setNonBlocking(fd);
  int one = 1;
  // Sends small writes at once instead of collecting them. It fails on a local socket, which does
  // no harm.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Both texts are taken now, so they can still be read after the socket is closed.
  local_ = endpointText(fd, false);
  remote_ = endpointText(fd, true);
}

TcpConn::~TcpConn() { fd_.close(); }

IoResult TcpConn::read(void* buf, size_t len) {
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  // recv() with length 0 would return 0, which the loop below takes for the end of the stream.
  if (len == 0) return {0, {}};
  for (;;) {
    ssize_t n = ::recv(use.fd, buf, len, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    // A shutdown by our own close() also makes recv() return 0; closed() tells it from the peer's
    // end of stream.
    if (n == 0) return {0, fd_.closed() ? closedError() : eofError()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {0, fd_.closed() ? closedError() : errnoError(errno, "read")};
    // Data that is already there is returned even after the deadline. A deadline changed during
    // this wait counts from the next wait on.
    if (Error e = waitFd(use.fd, POLLIN, readDeadline_.load(), fd_)) return {0, e};
  }
}

IoResult TcpConn::write(const void* buf, size_t len) {
  FdUse use(fd_);
  if (use.fd < 0) return {0, closedError()};
  const char* p = static_cast<const char*>(buf);
  // On an error the result still carries done, the number of bytes the kernel has already taken.
  size_t done = 0;
  while (done < len) {
    // Without MSG_NOSIGNAL, writing to a connection whose peer is gone would raise SIGPIPE, which
    // by default ends the process; this way it is EPIPE.
    ssize_t n = ::send(use.fd, p + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return {done, fd_.closed() ? closedError() : errnoError(errno, "write")};
    if (Error e = waitFd(use.fd, POLLOUT, writeDeadline_.load(), fd_)) return {done, e};
  }
  return {done, {}};
}

// The hold counts as a user of fd_, so after close() the descriptor stays open until the hold is
// destroyed. It refers to this object's fd_ and must not outlive the connection.
std::unique_ptr<ReadWait> TcpConn::readWait() {
  class Hold : public ReadWait {
   public:
    explicit Hold(SharedFd& owner) : use_(owner) {}
    int fd() const override { return use_.fd; }

   private:
    FdUse use_;
  };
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
  // The peer sees the end of the stream, while reading from it goes on working.
  if (::shutdown(use.fd, SHUT_WR) != 0) return errnoError(errno, "shutdown");
  return {};
}

Error TcpConn::abort() {
  // Must come before close(): abortive() can borrow only an open descriptor, and close() reads the
  // linger setting to choose between reset and FIN.
  abortive();
  return close();
}

void TcpConn::abortive() {
  FdUse use(fd_);
  if (use.fd < 0) return;
  linger lg{1, 0};
  setsockopt(use.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

long TcpConn::peerUid() const {
  // Borrowing changes the user count in fd_, hence the const_cast in a const method.
  FdUse use(const_cast<SharedFd&>(fd_));
  if (use.fd < 0) return -1;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(use.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return -1;
  return static_cast<long>(cred.uid);
}

namespace {
// An abstract-namespace address: a leading NUL, then the name (no terminator).
bool localAddress(const std::string& name, sockaddr_un& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading NUL, so with its 108 bytes on Linux a name may have
  // 107.
  if (name.empty() || name.size() + 1 > sizeof(sa.sun_path) || name.find('\0') != std::string::npos)
    return false;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // In the abstract namespace the length is part of the name: passing the whole structure would
  // add trailing NULs and name a different socket.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}
}  // namespace

DialResult dialLocal(const std::string& name, TimePoint deadline) {
  sockaddr_un sa{};
  socklen_t len = 0;
  if (!localAddress(name, sa, len))
    return {nullptr, {ErrKind::Invalid, "dial local " + name + ": invalid name"}};
  for (;;) {
    // Each attempt uses a socket of its own. The deadline is checked only after a failure, so one
    // attempt is made even when it has already passed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {nullptr, errnoError(errno, "dial local " + name)};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0)
      return {std::make_shared<TcpConn>(fd), {}};
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err != EAGAIN && err != EINTR) return {nullptr, errnoError(err, "dial local " + name)};
    // Every slot of the listener's backlog is taken: it is busy, try again shortly.
    if (expired(deadline))
      return {nullptr, {ErrKind::Timeout, "dial local " + name + ": i/o timeout"}};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DialResult dialTcp(const std::string& addr, TimePoint deadline) {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!parseSockaddr(addr, sa, len))
    return {nullptr, {ErrKind::Invalid, "dial tcp " + addr + ": invalid address"}};
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, errnoError(errno, "dial tcp " + addr)};
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
  // EINPROGRESS means the handshake goes on in the background; rc 0 means it is already done and
  // the wait below is skipped.
  if (rc < 0 && errno != EINPROGRESS) {
    Error e = errnoError(errno, "dial tcp " + addr);
    ::close(fd);
    return {nullptr, e};
  }
  if (rc < 0) {
    for (;;) {
      if (expired(deadline)) {
        ::close(fd);
        return {nullptr, {ErrKind::Timeout, "dial tcp " + addr + ": i/o timeout"}};
      }
      pollfd p{fd, POLLOUT, 0};
      int prc = ::poll(&p, 1, pollTimeoutMs(deadline));
      if (prc < 0 && errno == EINTR) continue;
      // Writable says only that the attempt has ended, not how; SO_ERROR below holds the outcome.
      if (prc > 0) break;
      if (prc < 0) {
        Error e = errnoError(errno, "dial tcp " + addr);
        ::close(fd);
        return {nullptr, e};
      }
    }
    int soerr = 0;
    socklen_t sl = sizeof(soerr);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return {nullptr, errnoError(soerr, "dial tcp " + addr)};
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
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errnoError(errno, "listen tcp " + addr);
    return nullptr;
  }
  int one = 1;
  // Allows a restarted mapping to rebind while old connections sit in TIME_WAIT; an
  // active listener on the same address still makes bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd, 1024) < 0) {
    err = errnoError(errno, "listen tcp " + addr);
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, so make_shared cannot call it.
  std::shared_ptr<TcpListener> l(new TcpListener(fd));
  l->addr_ = endpointText(fd, false);
  std::string host;
  splitHostPort(l->addr_, host, l->port_);
  err = {};
  return l;
}

std::shared_ptr<TcpListener> TcpListener::listenLocal(const std::string& name, Error& err) {
  sockaddr_un sa{};
  socklen_t len = 0;
  if (!localAddress(name, sa, len)) {
    err = {ErrKind::Invalid, "listen local " + name + ": invalid name"};
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errnoError(errno, "listen local " + name);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd, 64) < 0) {
    err = errnoError(errno, "listen local " + name);
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TcpListener> l(new TcpListener(fd));
  // "@" is the usual way to show the leading NUL of an abstract name. port_ stays 0.
  l->addr_ = "@" + name;
  err = {};
  return l;
}

DialResult TcpListener::accept() {
  for (;;) {
    // Readiness is only a hint: another thread may take the connection between the wait and this
    // call, so the loop tries and waits again.
    DialResult r = acceptNow();
    if (r.conn || r.err) return r;
    FdUse use(fd_);
    if (use.fd < 0) return {nullptr, closedError()};
    if (Error e = waitFd(use.fd, POLLIN, kNoDeadline, fd_)) return {nullptr, e};
  }
}

DialResult TcpListener::acceptNow() {
  FdUse use(fd_);
  if (use.fd < 0) return {nullptr, closedError()};
  for (;;) {
    int cfd = ::accept4(use.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd >= 0) return {std::make_shared<TcpConn>(cfd), {}};
    // The shutdown in close() makes accept4 fail with an error of its own; it is reported as
    // closed instead.
    if (fd_.closed()) return {nullptr, closedError()};
    // With ECONNABORTED the peer gave up while still in the queue; the next one may be fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {nullptr, errnoError(errno, "accept")};
  }
}

Error TcpListener::close() {
  std::function<void()> onEnd;
  // exchange() lets just one caller get the loop, even when two threads close at once. Leaving it
  // comes first, so that the loop is done with the descriptor before its number can be reused.
  if (AcceptLoop* loop = loop_.exchange(nullptr)) onEnd = loop->drop(this);
  bool first = fd_.close();
  closed_.set();
  // Runs after closed_ is set, so the end handler finds the listener closed, and also when another
  // call closed the descriptor first.
  if (onEnd) onEnd();
  if (!first) return closedError();
  return {};
}

}  // namespace net
