// The QUIC module's UDP loops on Windows (Winsock): the same loops as quic_udp.cpp, with
// what Winsock offers in place of Linux's calls. Closing a socket in another thread does
// not wake a WSAPoll, so each loop also polls a wake socket (a loopback UDP socket
// connected to itself) that stop and wake() make readable; there is no GSO and no
// recvmmsg/sendmmsg, so a batch is sent and read one datagram per call without waiting
// in between.
#include "p2p/quic/quic_udp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <chrono>
#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace aq {
namespace {

// The connection whose loop runs on this thread, if any.
thread_local const Connection* tlsLoopOf = nullptr;

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

bool startWinsock() {
  static const bool ok = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

// A loopback UDP socket connected to itself: a byte sent to it makes it readable.
int makeWakeFd() {
  if (!startWinsock()) return -1;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(sa);
  u_long one = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::ioctlsocket(s, FIONBIO, &one) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

void closeFd(int fd) {
  if (fd >= 0) ::closesocket(sock(fd));
}

void signal(int fd) {
  char b = 1;
  ::send(sock(fd), &b, 1, 0);
}

// Empties the wake socket (several wakes may have queued a byte each).
void consume(int fd) {
  char b[16];
  while (::recv(sock(fd), b, sizeof b, 0) > 0) {
  }
}

// Waits a little for room in a full socket buffer.
void waitWritable(int fd) {
  WSAPOLLFD p{};
  p.fd = sock(fd);
  p.events = POLLWRNORM;
  ::WSAPoll(&p, 1, 20);
}

// Nanoseconds to WSAPoll's milliseconds, rounded up (a timer never fires early).
int pollMs(uint64_t ns) {
  const uint64_t ms = (ns + 999999) / 1000000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

// ---- SendBatch -----------------------------------------------------------------------

SendBatch::SendBatch(bool gso) : buf_(new uint8_t[kMaxSegments * kMaxPacket]), gso_(gso) {}

void SendBatch::add(int fd, const Addr& to, const uint8_t* data, size_t len) {
  if (len == 0 || len > kMaxPacket) return;
  // After a shorter datagram nothing may follow in the same batch.
  if (count_ > 0 && (count_ == kMaxSegments || len > segment_ || last_ < segment_))
    flush(fd, to);
  if (count_ == 0) segment_ = len;
  std::memcpy(buf_.get() + used_, data, len);
  used_ += len;
  last_ = len;
  ++count_;
}

void SendBatch::flush(int fd, const Addr& to) {
  if (count_ == 0) return;
  if (count_ == 1 || !gso_ || !sendGso(fd, to)) sendEach(fd, to);
  used_ = count_ = segment_ = last_ = 0;
}

// Winsock has no GSO: the same as a batch refused by the kernel.
bool SendBatch::sendGso(int, const Addr&) { return false; }

void SendBatch::sendEach(int fd, const Addr& to) {
  size_t off = 0;
  bool waited = false;
  for (size_t i = 0; i < count_;) {
    const size_t len = i + 1 < count_ ? segment_ : last_;
    const int n = ::sendto(sock(fd), reinterpret_cast<const char*>(buf_.get() + off),
                           static_cast<int>(len), 0, to.ptr(), to.len);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && !waited) {
      waited = true;
      waitWritable(fd);
      continue;
    }
    // A datagram the socket refuses (or a buffer that stays full) is lost; the rest
    // still goes.
    off += len;
    ++i;
  }
}

// ---- ReceiveBatch --------------------------------------------------------------------

ReceiveBatch::ReceiveBatch() : buf_(new uint8_t[kSlots * kSlotSize]) {}

size_t ReceiveBatch::receive(int fd) {
  size_t n = 0;
  while (n < kSlots) {
    from_[n].len = sizeof from_[n].sa;
    const int r = ::recvfrom(sock(fd), reinterpret_cast<char*>(buf_.get() + n * kSlotSize),
                             static_cast<int>(kSlotSize), 0, from_[n].ptr(), &from_[n].len);
    if (r >= 0) {
      len_[n] = static_cast<size_t>(r);
      truncated_[n] = false;
      ++n;
      continue;
    }
    const int e = ::WSAGetLastError();
    if (e == WSAEMSGSIZE) {  // the datagram was larger than a slot: dropped by the caller
      len_[n] = kSlotSize;
      truncated_[n] = true;
      ++n;
      continue;
    }
    // A port-unreachable report of an earlier send (where SIO_UDP_CONNRESET could not
    // be switched off) says nothing about the datagrams still waiting.
    if (e == WSAECONNRESET || e == WSAENETRESET) continue;
    break;  // WSAEWOULDBLOCK: nothing more waiting; any other error ends the batch
  }
  return n;
}

uint64_t nowNs() {
  // The clock of the agent's deadlines (std::chrono::steady_clock: QueryPerformanceCounter).
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t deadline) {
  if (deadline == 0) {
    cv.wait(lk);
    return true;
  }
  if (nowNs() >= static_cast<uint64_t>(deadline)) return false;
  cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  return true;
}

bool prepareSocket(int fd, Addr* local) {
  if (!startWinsock()) return false;
  local->len = sizeof local->sa;
  if (::getsockname(sock(fd), local->ptr(), &local->len) != 0) return false;
  u_long one = 1;
  ::ioctlsocket(sock(fd), FIONBIO, &one);
  // Without this, a port-unreachable reply to one datagram fails a later recvfrom.
  BOOL no = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(sock(fd), SIO_UDP_CONNRESET, &no, sizeof(no), nullptr, 0, &ret, nullptr, nullptr);
  int size = 4 << 20;
  ::setsockopt(sock(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  ::setsockopt(sock(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  return true;
}

// ---- Connection ----------------------------------------------------------------------

Connection::Connection(bool isServer) : server(isServer), wakeFd(makeWakeFd()) {}

Connection::~Connection() {
  if (loop_.joinable()) stopThread();
  core.reset();
  closeFd(wakeFd);
}

CoreEvents Connection::events(std::function<void()> handshakeDone,
                              std::function<void(const std::string&)> newCid) {
  CoreEvents ev;
  ev.changed = [this] {
    if (tlsLoopOf == this)
      notifyPending_ = true;
    else
      cv.notify_all();
  };
  ev.ended = [this] { endedFlag = true; };
  ev.handshakeDone = std::move(handshakeDone);
  ev.newCid = std::move(newCid);
  return ev;
}

void Connection::wake() {
  if (!wakePending_.exchange(true)) signal(wakeFd);
}

void Connection::startLoop() {
  loop_ = std::thread([this] { run(); });
}

void Connection::stopThread() {
  {
    std::lock_guard<std::mutex> lk(mu);
    stopLoop_ = true;
  }
  wake();
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void Connection::drainNow(uint64_t now) {
  // A batch of its own: the loop's batch is flushed without the mutex held.
  SendBatch out;
  core->drain(now, [&](const uint8_t* d, size_t n) { out.add(fd, remote, d, n); });
  out.flush(fd, remote);
}

void Connection::run() {
  tlsLoopOf = this;
  std::unique_lock<std::mutex> lk(mu);
  // Every time the loop lets go of the mutex, it first wakes the callers its changes
  // concern.
  auto unlock = [&] {
    const bool notify = notifyPending_;
    notifyPending_ = false;
    lk.unlock();
    if (notify) cv.notify_all();
  };
  // The loop's own batches: it sends and reads without holding the mutex, so that the
  // stream calls of other threads wait only while the core works.
  SendBatch batch;
  ReceiveBatch in;
  auto sendOut = [&] {
    for (int round = 0; round < 16; ++round) {
      const size_t n = core->drain(
          nowNs(), [&](const uint8_t* d, size_t len) { batch.add(fd, remote, d, len); },
          SendBatch::kMaxSegments);
      unlock();
      batch.flush(fd, remote);
      lk.lock();
      if (n < SendBatch::kMaxSegments || stopLoop_ || core->ended()) break;
    }
  };
  if (!server) sendOut();  // the client's first flight; a server waits
  while (!stopLoop_ && !core->ended()) {
    const uint64_t exp = core->expiry();
    uint64_t now = nowNs();
    const int waitMs = exp == UINT64_MAX ? -1 : pollMs(exp <= now ? 0 : exp - now);
    unlock();
    WSAPOLLFD fds[2] = {};
    fds[0].fd = sock(wakeFd);
    fds[0].events = POLLRDNORM;
    fds[1].fd = sock(fd);
    fds[1].events = POLLRDNORM;
    ::WSAPoll(fds, server ? 1 : 2, waitMs);
    // The flag is cleared after the descriptor is read and before the state is looked
    // at: a waker that saw it set changed the state before, one that sees it clear
    // signals again.
    if (fds[0].revents & (POLLRDNORM | POLLERR | POLLHUP)) {
      consume(wakeFd);
      wakePending_ = false;
    }
    size_t got = server ? 0 : in.receive(fd);
    lk.lock();
    if (stopLoop_ || core->ended()) break;
    if (!server) {
      // Up to two batches, then the timers and what there is to send.
      for (int pass = 0;; ++pass) {
        const uint64_t at = nowNs();
        for (size_t i = 0; i < got && !core->ended(); ++i) {
          // Only the box's address speaks QUIC to us; short datagrams are punch leftovers.
          if (in.size(i) < kMinPacket || in.truncated(i) || !sameAddr(in.from(i), remote))
            continue;
          core->feed(in.data(i), in.size(i), in.from(i), at);
        }
        if (got < ReceiveBatch::kSlots || pass == 1 || core->ended()) break;
        unlock();
        got = in.receive(fd);
        lk.lock();
      }
    } else {
      std::deque<Datagram> arrived;
      arrived.swap(inbox);
      for (auto& d : arrived) {
        if (core->ended()) break;
        core->feed(d.data.data(), d.data.size(), d.from, nowNs());
      }
    }
    core->onTimer(nowNs());
    // Also sends the CONNECTION_CLOSE of an error found above.
    sendOut();
  }
  notifyPending_ = false;
  tlsLoopOf = nullptr;
  cv.notify_all();
}

// ---- ReceiveLoop ---------------------------------------------------------------------

ReceiveLoop::~ReceiveLoop() {
  stop();
  closeFd(wakeFd_);
}

bool ReceiveLoop::start(int fd, Route route, std::function<void()> sweep) {
  fd_ = fd;
  wakeFd_ = makeWakeFd();
  if (wakeFd_ < 0) return false;
  route_ = std::move(route);
  sweep_ = std::move(sweep);
  thread_ = std::thread([this] { run(); });
  return true;
}

void ReceiveLoop::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  if (wakeFd_ >= 0) signal(wakeFd_);
  if (thread_.joinable()) thread_.join();
}

void ReceiveLoop::run() {
  ReceiveBatch in;
  for (;;) {
    WSAPOLLFD fds[2] = {};
    fds[0].fd = sock(wakeFd_);
    fds[0].events = POLLRDNORM;
    fds[1].fd = sock(fd_);
    fds[1].events = POLLRDNORM;
    // The time-out paces the sweep of ended connections, as on Linux.
    ::WSAPoll(fds, 2, 200);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) break;
    }
    if (fds[0].revents & POLLRDNORM) consume(wakeFd_);
    for (int pass = 0; pass < 8; ++pass) {
      const size_t got = in.receive(fd_);
      const uint64_t at = nowNs();
      for (size_t i = 0; i < got; ++i)
        if (in.size(i) >= kMinPacket && !in.truncated(i)) route_(in.data(i), in.size(i), in.from(i), at);
      if (got < ReceiveBatch::kSlots) break;
    }
    sweep_();
  }
}

}  // namespace aq
