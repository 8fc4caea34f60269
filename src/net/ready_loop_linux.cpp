/*
 * One background thread waits in epoll until a watched connection has something to read or its
 * deadline passes, then calls that connection's handler with false for ready or true for timed
 * out. watch() enters a connection under a fresh id in the epoll set, timers_ and entries_ while
 * it holds mu_; run() takes it out of all three before it calls the handler without the lock. The
 * eventfd ends a running epoll_wait when a nearer deadline was added or the destructor has set
 * stopping_.
 */
#include "net/ready_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace net {

ReadyLoop::ReadyLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakeFd_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Tag 0 means the wake eventfd in run(), so no watch may ever get the id 0.
  ev.data.u64 = 0;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread: every watch fails and the callers refuse their connections.
  }
}

ReadyLoop::~ReadyLoop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Handlers still waiting are destroyed without being called. That happens outside mu_, because
  // destroying a handler can run code that enters this loop again.
  std::map<uint64_t, Entry> left;
  {
    std::lock_guard<std::mutex> lk(mu_);
    left.swap(entries_);
    timers_.clear();
  }
  left.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

ReadyLoop& ReadyLoop::process() {
  static ReadyLoop loop;
  return loop;
}

Error ReadyLoop::watch(Conn& c, TimePoint deadline, Handler h) {
  if (!thread_.joinable()) return {ErrKind::Other, "ready loop: cannot start"};
  // The hold keeps a TcpConn's descriptor open while epoll watches it, so its number cannot pass
  // to another socket meanwhile.
  std::unique_ptr<ReadWait> hold = c.readWait();
  if (!hold) return {ErrKind::Invalid, "ready loop: nothing to wait on"};
  const int fd = hold->fd();
  bool wakeLoop = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return {ErrKind::Closed, "ready loop: stopping"};
    const uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    // Added under mu_: if the socket is readable at once, run() blocks on the lock until entries_
    // knows the id.
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
      return errnoError(errno, "ready loop: watch");
    if (deadline != kNoDeadline) {
      // A deadline earlier than every other one shortens the loop's wait.
      wakeLoop = timers_.empty() || deadline < timers_.begin()->first;
      timers_.insert({deadline, id});
    }
    entries_.emplace(id, Entry{std::move(hold), deadline, std::move(h)});
  }
  if (wakeLoop) wake();
  return {};
}

size_t ReadyLoop::waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

void ReadyLoop::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  // The result does not matter: the write would block only with the counter at its limit, and then
  // the eventfd is readable anyway.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void ReadyLoop::run() {
  std::vector<epoll_event> events(256);
  struct Fired {
    Handler handler;
    bool timedOut;
  };
  std::vector<Fired> fired;
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
      if (!timers_.empty()) {
        auto left = timers_.begin()->first - Clock::now();
        // Rounded up: 0.4 ms left waits 1 ms, where 0 would make the loop spin until the deadline.
        timeoutMs =
            left <= Duration::zero()
                ? 0
                : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
    // After EINTR n is -1, so the event loop below is skipped but the timers are still checked.
    if (n < 0 && errno != EINTR) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // An entry leaves the loop before its handler runs: the descriptor may be closed
      // as soon as the hold goes.
      auto take = [&](std::map<uint64_t, Entry>::iterator it, bool timedOut) {
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.hold->fd(), nullptr);
        // The id in the pair tells apart two watches with the same deadline.
        if (it->second.deadline != kNoDeadline) timers_.erase({it->second.deadline, it->first});
        fired.push_back({std::move(it->second.handler), timedOut});
        entries_.erase(it);
      };
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[static_cast<size_t>(i)].data.u64;
        if (id == 0) {
          uint64_t v;
          // Resets the counter; left readable, the eventfd would end every later epoll_wait at
          // once.
          while (::read(wakeFd_, &v, sizeof(v)) > 0) {
          }
          continue;
        }
        auto it = entries_.find(id);
        // Events go before timers, so a connection that is both ready and overdue counts as ready.
        if (it != entries_.end()) take(it, false);
      }
      const TimePoint now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        auto it = entries_.find(timers_.begin()->second);
        if (it == entries_.end()) {
          timers_.erase(timers_.begin());
          continue;
        }
        take(it, true);
      }
    }
    for (Fired& f : fired) {
      // mu_ is free here, so a handler may call watch() again. A slow handler holds up the others,
      // as they share this thread.
      f.handler(f.timedOut);
      f.handler = nullptr;
    }
    fired.clear();
  }
}

}  // namespace net
