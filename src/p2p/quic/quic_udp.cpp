// The QUIC module's UDP loops: one thread per connection that polls its socket (a
// client) or its inbox (a server) until the core's next expiry, and one receive thread
// per listener socket.
#include "p2p/quic/quic_udp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace aq {
namespace {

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

// One datagram from a non-blocking socket; false when none is waiting.
bool receive(int fd, std::vector<uint8_t>& buf, size_t* n, Addr* from) {
  from->len = sizeof from->sa;
  ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from->ptr(), &from->len);
  if (r < 0) return false;
  *n = static_cast<size_t>(r);
  return true;
}

}  // namespace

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
  ev.changed = [this] { cv.notify_all(); };
  ev.ended = [this] { endedFlag = true; };
  ev.handshakeDone = std::move(handshakeDone);
  ev.newCid = std::move(newCid);
  return ev;
}

void Connection::wake() { signal(wakeFd); }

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

void Connection::send(const uint8_t* data, size_t len) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = ::sendto(fd, data, len, MSG_DONTWAIT, remote.ptr(), remote.len);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // lost: QUIC recovers
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
}

void Connection::run() {
  std::unique_lock<std::mutex> lk(mu);
  const SendFn out = sender();
  if (!server) core->drain(nowNs(), out);  // the client's first flight; a server waits
  std::vector<uint8_t> buf(65536);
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
    lk.unlock();
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    ::ppoll(fds, server ? 1 : 2, waitp, nullptr);
    lk.lock();
    if (stopLoop_ || core->ended()) break;
    if (fds[0].revents & POLLIN) consume(wakeFd);
    if (!server) {
      for (int i = 0; i < 64 && !core->ended(); ++i) {
        size_t n = 0;
        Addr from;
        if (!receive(fd, buf, &n, &from)) break;
        // Only the box's address speaks QUIC to us; short datagrams are punch leftovers.
        if (n < kMinPacket || !sameAddr(from, remote)) continue;
        core->feed(buf.data(), n, from, nowNs());
      }
    } else {
      std::deque<Datagram> batch;
      batch.swap(inbox);
      for (auto& d : batch) {
        if (core->ended()) break;
        core->feed(d.data.data(), d.data.size(), d.from, nowNs());
      }
    }
    now = nowNs();
    core->onTimer(now);
    // Also sends the CONNECTION_CLOSE of an error found above.
    core->drain(now, out);
    if (core->ended()) break;
    cv.notify_all();
  }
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
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    ::poll(fds, 2, 200);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) break;
    }
    if (fds[0].revents & POLLIN) consume(wakeFd_);
    for (int i = 0; i < 256; ++i) {
      size_t n = 0;
      Addr from;
      if (!receive(fd_, buf, &n, &from)) break;
      if (n < kMinPacket) continue;
      route_(buf.data(), n, from, nowNs());
    }
    sweep_();
  }
}

}  // namespace aq
