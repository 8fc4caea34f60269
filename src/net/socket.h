#pragma once
// TCP sockets with deadlines and close-from-any-thread. Addresses are numeric only
// ("127.0.0.1:80", "[::1]:80"): nothing here ever asks a name resolver.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"
#include "net/sync.h"

struct sockaddr_storage;

namespace net {

class AcceptLoop;

// Splits "host:port" or "[v6]:port". Returns false on malformed input.
bool splitHostPort(const std::string& addr, std::string& host, int& port);
// Joins host and port, bracketing IPv6 hosts.
std::string joinHostPort(const std::string& host, int port);
// The one check of an IP address text, wherever it came from (a DoH or box answer,
// the settings, WRAPPER_IP): the whole text must be the address. af is AF_INET or
// AF_INET6; dst takes 4 or 16 bytes. A text with anything after the address (a NUL
// byte and more, which inet_pton would never see) is not an address.
bool parseIpText(int af, const std::string& text, void* dst);
// True for an IPv4 dotted quad or an IPv6 literal, with or without a zone suffix
// ("fe80::1%eth0"); false for names, empty texts, brackets, ports and anything else.
bool isIpLiteral(const std::string& text);
// Parses a numeric address into a socket address; false when not numeric.
bool parseSockaddr(const std::string& addr, sockaddr_storage& out, unsigned& outLen);
std::string sockaddrText(const sockaddr_storage& sa);

// Owns a descriptor that several threads may use while another closes it. The
// descriptor is released only when no operation holds it any more; close() wakes
// blocked operations by shutting the socket down (on Windows, where a shut-down socket
// does not wake a waiting WSAPoll, by making the socket's wake socket readable).
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  ~SharedFd();
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;

  int acquire();  // -1 once closed
  void release();
  bool close();  // true on the first call
  bool closed() const { return closed_.load(); }
#ifdef _WIN32
  // A socket that turns readable once close() was called, made at the first wait;
  // -1 when it could not be made.
  int wakeFd();
#endif

 private:
  std::mutex mu_;
  int fd_;
  int users_ = 0;
  std::atomic<bool> closed_{false};
#ifdef _WIN32
  int wake_ = -1;  // under mu_
#endif
};

// Holds a SharedFd's descriptor for the length of one operation.
struct FdUse {
  SharedFd& owner;
  int fd;
  explicit FdUse(SharedFd& o) : owner(o), fd(o.acquire()) {}
  ~FdUse() {
    if (fd >= 0) owner.release();
  }
  FdUse(const FdUse&) = delete;
  FdUse& operator=(const FdUse&) = delete;
};

// Waits for events on fd until the deadline; fails with "closed" once owner is closed,
// with a time-out once the deadline passed.
Error waitFd(int fd, short events, TimePoint deadline, const SharedFd& owner);

class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd);  // takes a connected, non-blocking socket
  ~TcpConn() override;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* buf, size_t len) override;
  Error close() override;
  Error closeWrite() override;  // shutdown(SHUT_WR)
  Error abort() override;       // abortive(), then close(): the peer gets a reset
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(TimePoint t) override { readDeadline_.store(t); }
  void setWriteDeadline(TimePoint t) override { writeDeadline_.store(t); }
  std::unique_ptr<ReadWait> readWait() override;

  // Sends a reset instead of a clean close (tests use it to play a failing peer).
  void abortive();
  // The user id of the process at the other end of a local socket; -1 when unknown
  // (TCP, or the peer is gone).
  long peerUid() const;

 private:
  SharedFd fd_;
  std::string local_, remote_;
  std::atomic<TimePoint> readDeadline_{kNoDeadline};
  std::atomic<TimePoint> writeDeadline_{kNoDeadline};
};

// Opens a TCP connection to a numeric address, giving up at the deadline.
struct DialResult {
  std::shared_ptr<TcpConn> conn;
  Error err;
};
DialResult dialTcp(const std::string& addr, TimePoint deadline);
// Connects to a local listener (listenLocal). While its backlog is full the attempt is
// repeated every 10 ms until the deadline (then ErrKind::Timeout); no listener of that
// name is ErrKind::Refused at once.
DialResult dialLocal(const std::string& name, TimePoint deadline);

class TcpListener {
 public:
  ~TcpListener();
  // Binds and listens on a numeric address ("127.8.8.1:9100", port 0 picks one).
  // ipv4Only refuses IPv6 addresses. reuseAddr allows rebinding a port in TIME_WAIT.
  static std::shared_ptr<TcpListener> listen(const std::string& addr, Error& err,
                                             bool ipv4Only = false);

  // A listener on a local stream socket in the abstract namespace (Linux). Names are
  // machine-wide and bound exclusively: a second listener of a name fails while one
  // exists, in any process. Its connections are TcpConn objects over that socket.
  static std::shared_ptr<TcpListener> listenLocal(const std::string& name, Error& err);

  // Blocks until a connection arrives or the listener is closed (ErrKind::Closed).
  DialResult accept();
  // Takes a connection that is waiting, without blocking: no connection and no error
  // when none waits.
  DialResult acceptNow();
  // Served by an AcceptLoop, the listener leaves the loop first; the loop's end handler
  // then runs on this thread.
  Error close();
  // Waits up to d for close(); true when the listener is closed. An accept loop pauses
  // with it after a failure (out of descriptors) without delaying a close.
  bool waitClosed(Duration d) { return closed_.waitFor(d); }
  std::string addr() const { return addr_; }
  int port() const { return port_; }

 private:
  friend class AcceptLoop;
  explicit TcpListener(int fd);
  SharedFd fd_;
  std::atomic<AcceptLoop*> loop_{nullptr};  // the loop that accepts for it, if any
  Event closed_;
  std::string addr_;
  int port_ = 0;
};

using ListenerPtr = std::shared_ptr<TcpListener>;

}  // namespace net
