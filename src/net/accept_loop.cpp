/*
 * Waits in epoll on one thread for many listening sockets and passes each accepted connection to
 * the handlers given for its listener. serve() claims a listener and registers its descriptor,
 * run() turns readiness into acceptOn() calls, and drop() takes a listener out when it is closed.
 * They share entries_ under mu_, which is not held while handlers run; the busy flag and idle_ let
 * a closer wait for a running handler instead.
 */
#include "net/accept_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace net {

namespace {
// Connections taken from one listener before the others get their turn.
constexpr int kAcceptBatch = 64;
}  // namespace

struct AcceptLoop::Entry {
  std::shared_ptr<TcpListener> listener;
  AcceptHandlers handlers;
  int fd = -1;
  bool busy = false;     // a handler runs (under mu_)
  bool dropped = false;  // taken out of the loop (under mu_)
  TimePoint pausedUntil{};  // after a failed accept (under mu_); epoch: not paused
  bool failing = false;     // in a run of failed accepts (loop thread only)
};

// When a step fails, thread_ stays unjoinable, which is how serve() later knows that the loop did
// not start.
AcceptLoop::AcceptLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return;
  thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::map<TcpListener*, std::shared_ptr<Entry>> left;
  {
    std::lock_guard<std::mutex> lk(mu_);
    left.swap(entries_);
  }
  for (auto& [l, e] : left) {
    // Clearing loop_ first detaches the listener from this loop, and the hold on its descriptor is
    // given back before close().
    l->loop_.store(nullptr);
    e->listener->fd_.release();
    e->listener->close();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

AcceptLoop& AcceptLoop::process() {
  static AcceptLoop loop;
  return loop;
}

Error AcceptLoop::serve(const std::shared_ptr<TcpListener>& l, AcceptHandlers h) {
  if (!thread_.joinable()) return {ErrKind::Other, "accept loop: cannot start"};
  auto e = std::make_shared<Entry>();
  e->listener = l;
  e->handlers = std::move(h);
  std::lock_guard<std::mutex> lk(mu_);
  if (stopping_) return {ErrKind::Closed, "accept loop: stopping"};
  AcceptLoop* none = nullptr;
  // The exchange claims the listener atomically, so of two concurrent serve() calls one fails;
  // each later failure gives the claim back.
  if (!l->loop_.compare_exchange_strong(none, this))
    return {ErrKind::Other, "accept loop: listener served already"};
  e->fd = l->fd_.acquire();
  if (e->fd < 0) {
    l->loop_.store(nullptr);
    return {ErrKind::Closed, "use of closed network connection"};
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = l.get();
  // The descriptor can turn ready before the entry is stored, but run() needs mu_ for its lookup
  // and so finds the entry. No wake() is needed, because epoll_wait notices descriptors added
  // while it blocks.
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, e->fd, &ev) != 0) {
    Error err{ErrKind::Other, "accept loop: epoll_ctl failed"};
    l->fd_.release();
    l->loop_.store(nullptr);
    return err;
  }
  entries_[l.get()] = std::move(e);
  return {};
}

size_t AcceptLoop::served() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

std::function<void()> AcceptLoop::drop(TcpListener* l) {
  std::shared_ptr<Entry> e;
  {
    std::unique_lock<std::mutex> lk(mu_);
    auto it = entries_.find(l);
    if (it == entries_.end()) return {};
    e = it->second;
    // A handler of this listener may be running; wait for it unless it is the caller.
    if (std::this_thread::get_id() != thread_.get_id())
      idle_.wait(lk, [&] { return !e->busy || e->dropped; });
    if (!takeOut(e)) return {};  // another closer was first
  }
  l->fd_.release();
  // Only onEnd is moved out, as onConn or onError may still be executing further up this same
  // stack.
  return std::move(e->handlers.onEnd);
}

bool AcceptLoop::takeOut(const std::shared_ptr<Entry>& e) {
  if (e->dropped) return false;
  e->dropped = true;
  entries_.erase(e->listener.get());
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, e->fd, nullptr);
  return true;
}

void AcceptLoop::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void AcceptLoop::acceptOn(const std::shared_ptr<Entry>& e) {
  // Registration is level-triggered, so what a batch leaves is reported again: of 100 waiting
  // connections 64 are taken now and 36 in the next round.
  for (int i = 0; i < kAcceptBatch; ++i) {
    DialResult r = e->listener->acceptNow();
    if (r.conn) {
      e->failing = false;
      if (e->handlers.onConn) e->handlers.onConn(std::move(r.conn));
      std::lock_guard<std::mutex> lk(mu_);
      if (e->dropped) return;  // the handler closed the listener
      continue;
    }
    if (!r.err) return;  // nothing waits
    if (r.err.is(ErrKind::Closed)) {
      // Closed while it was being added (the close found no loop to leave): end it here.
      {
        // takeOut() decides between this path and a concurrent drop(), so the hold is released and
        // onEnd run once.
        std::lock_guard<std::mutex> lk(mu_);
        if (!takeOut(e)) return;
      }
      e->listener->fd_.release();
      if (e->handlers.onEnd) e->handlers.onEnd();
      return;
    }
    if (e->handlers.onError) e->handlers.onError(r.err, !e->failing);
    e->failing = true;
    std::lock_guard<std::mutex> lk(mu_);
    if (e->dropped) return;
    e->pausedUntil = Clock::now() + kRetryPause;
    epoll_event ev{};
    // A connection still queued keeps the descriptor readable; without the empty mask epoll_wait
    // would return at once throughout the pause.
    ev.events = 0;
    ev.data.ptr = e->listener.get();
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, e->fd, &ev);
    return;
  }
}

void AcceptLoop::run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
      const TimePoint now = Clock::now();
      for (auto& [l, e] : entries_) {
        if (e->pausedUntil == TimePoint{}) continue;
        if (e->pausedUntil <= now) {
          e->pausedUntil = TimePoint{};
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = l;
          ::epoll_ctl(epfd_, EPOLL_CTL_MOD, e->fd, &ev);
          continue;
        }
        // Rounding up avoids a zero timeout, which would spin: 0.4 ms left waits 1 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(e->pausedUntil - now).count();
        if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
      }
    }
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      auto* key = static_cast<TcpListener*>(events[static_cast<size_t>(i)].data.ptr);
      if (!key) {
        uint64_t v;
        // Reading resets the eventfd counter, and being non-blocking it then fails and ends the
        // loop.
        while (::read(wakeFd_, &v, sizeof(v)) > 0) {
        }
        continue;
      }
      std::shared_ptr<Entry> e;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = entries_.find(key);
        // A handler earlier in this batch may have closed the listener, so the pointer serves just
        // as a map key until an entry is found.
        if (it == entries_.end() || it->second->pausedUntil != TimePoint{}) continue;
        e = it->second;
        e->busy = true;
      }
      acceptOn(e);
      {
        std::lock_guard<std::mutex> lk(mu_);
        e->busy = false;
      }
      idle_.notify_all();
    }
  }
}

}  // namespace net
