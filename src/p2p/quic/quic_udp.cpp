// The QUIC module's UDP loops: one thread per connection that polls its socket (a
// client) or its inbox (a server) until the core's next expiry, and one receive thread
// per listener socket.
#include "p2p/quic/quic_udp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace aq {
namespace {

// The connection whose loop runs on this thread, if any.
thread_local const Connection* tlsLoopOf = nullptr;

int makeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signal(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

void consume(int fd) {
  uint64_t v;
  ssize_t r = ::read(fd, &v, sizeof v);
  (void)r;
}

// Waits a little for room in a full socket buffer.
void waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 20);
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

// One sendmsg for the whole batch, cut into datagrams by the kernel; false when GSO is
// refused (then it stays off for this batch's owner and the caller sends each).
bool SendBatch::sendGso(int fd, const Addr& to) {
  iovec iov{buf_.get(), used_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to.ptr());
  m.msg_namelen = to.len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&m);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(segment_);
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::sendmsg(fd, &m, MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (attempt == 0) waitWritable(fd);
      else return true;  // lost: QUIC recovers
      continue;
    }
    // EIO (no checksum offload), EINVAL (a segment larger than the route's MTU),
    // ENOPROTOOPT or EOPNOTSUPP (an older kernel): no GSO from now on. Any other error
    // (a route change, no buffers) loses this batch only: QUIC recovers.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)
      return true;
    gso_ = false;
    return false;
  }
  return true;
}

void SendBatch::sendEach(int fd, const Addr& to) {
  mmsghdr msgs[kMaxSegments];
  iovec iov[kMaxSegments];
  size_t off = 0;
  for (size_t i = 0; i < count_; ++i) {
    const size_t len = i + 1 < count_ ? segment_ : last_;
    iov[i] = {buf_.get() + off, len};
    off += len;
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.ptr());
    msgs[i].msg_hdr.msg_namelen = to.len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  bool waited = false;
  while (done < count_) {
    int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count_ - done), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
      waited = true;
      waitWritable(fd);
      continue;
    }
    // A datagram the socket refuses (or a buffer that stays full) is lost; the rest
    // still goes.
    ++done;
  }
}

// ---- ReceiveBatch --------------------------------------------------------------------

ReceiveBatch::ReceiveBatch() : buf_(new uint8_t[kSlots * kSlotSize]) {}

size_t ReceiveBatch::receive(int fd) {
  for (size_t i = 0; i < kSlots; ++i) {
    iov_[i] = {buf_.get() + i * kSlotSize, kSlotSize};
    msgs_[i] = mmsghdr{};
    from_[i].len = sizeof from_[i].sa;
    msgs_[i].msg_hdr.msg_name = from_[i].ptr();
    msgs_[i].msg_hdr.msg_namelen = from_[i].len;
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = ::recvmmsg(fd, msgs_, kSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) from_[i].len = msgs_[i].msg_hdr.msg_namelen;
  return static_cast<size_t>(n);
}

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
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
  local->len = sizeof local->sa;
  if (::getsockname(fd, local->ptr(), &local->len) != 0) return false;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return true;
}

// ---- Connection ----------------------------------------------------------------------

Connection::Connection(bool isServer) : server(isServer), wakeFd(makeWakeFd()) {}

Connection::~Connection() {
  if (loop_.joinable()) stopThread();
  core.reset();
  if (wakeFd >= 0) ::close(wakeFd);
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
    timespec wait{};
    timespec* waitp = nullptr;
    if (exp != UINT64_MAX) {
      const uint64_t d = exp <= now ? 0 : exp - now;
      wait.tv_sec = static_cast<time_t>(d / 1000000000ull);
      wait.tv_nsec = static_cast<long>(d % 1000000000ull);
      waitp = &wait;
    }
    unlock();
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    ::ppoll(fds, server ? 1 : 2, waitp, nullptr);
    // The flag is cleared after the descriptor is read and before the state is looked
    // at: a waker that saw it set changed the state before, one that sees it clear
    // signals again.
    if (fds[0].revents & POLLIN) {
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
  if (wakeFd_ >= 0) ::close(wakeFd_);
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
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    ::poll(fds, 2, 200);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) break;
    }
    if (fds[0].revents & POLLIN) consume(wakeFd_);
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
