// The accept loop on Winsock: one thread in WSAPoll over every served listener and the
// loop's wake socket. The poll set is made anew from the entries at each turn, so a
// listener added or taken out wakes the loop.
#include <winsock2.h>

#include <vector>

#include "net/accept_loop.h"
#include "net/winsock.h"

namespace net {

namespace {
// Connections taken from one listener before the others get their turn.
constexpr int kAcceptBatch = 64;
}  // namespace

struct AcceptLoop::Entry {
  std::shared_ptr<TcpListener> listener;
  AcceptHandlers handlers;
  int fd = -1;
  bool busy = false;        // a handler runs (under mu_)
  bool dropped = false;     // taken out of the loop (under mu_)
  TimePoint pausedUntil{};  // after a failed accept (under mu_); epoch: not paused
  bool failing = false;     // in a run of failed accepts (loop thread only)
};

AcceptLoop::AcceptLoop() {
  wakeFd_ = win::makeWakeSocket();
  if (wakeFd_ < 0) return;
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
    l->loop_.store(nullptr);
    e->listener->fd_.release();
    e->listener->close();
  }
  win::closeSocket(wakeFd_);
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
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return {ErrKind::Closed, "accept loop: stopping"};
    AcceptLoop* none = nullptr;
    if (!l->loop_.compare_exchange_strong(none, this))
      return {ErrKind::Other, "accept loop: listener served already"};
    e->fd = l->fd_.acquire();
    if (e->fd < 0) {
      l->loop_.store(nullptr);
      return {ErrKind::Closed, "use of closed network connection"};
    }
    entries_[l.get()] = std::move(e);
  }
  wake();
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
  return std::move(e->handlers.onEnd);
}

bool AcceptLoop::takeOut(const std::shared_ptr<Entry>& e) {
  if (e->dropped) return false;
  e->dropped = true;
  entries_.erase(e->listener.get());
  wake();  // the next poll set leaves its socket out
  return true;
}

void AcceptLoop::wake() { win::wake(wakeFd_); }

void AcceptLoop::acceptOn(const std::shared_ptr<Entry>& e) {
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
    return;
  }
}

void AcceptLoop::run() {
  std::vector<WSAPOLLFD> fds;
  std::vector<TcpListener*> keys;
  for (;;) {
    int timeoutMs = -1;
    fds.clear();
    keys.clear();
    // The wake socket stays readable once woken: drained before the set is made, so that
    // a wake after this point either finds its change in the set or ends the poll.
    char drain[16];
    while (::recv(static_cast<SOCKET>(wakeFd_), drain, sizeof(drain), 0) > 0) {
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
      const TimePoint now = Clock::now();
      for (auto& [l, e] : entries_) {
        if (e->pausedUntil != TimePoint{} && e->pausedUntil <= now) e->pausedUntil = TimePoint{};
        if (e->pausedUntil != TimePoint{}) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(e->pausedUntil - now).count();
          if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
          continue;
        }
        WSAPOLLFD p{};
        p.fd = static_cast<SOCKET>(e->fd);
        p.events = POLLRDNORM;
        fds.push_back(p);
        keys.push_back(l);
      }
    }
    WSAPOLLFD w{};
    w.fd = static_cast<SOCKET>(wakeFd_);
    w.events = POLLRDNORM;
    fds.push_back(w);
    int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
    if (n == SOCKET_ERROR) {
      // A listener closed between the copy of the set and the poll: make the set anew.
      if (WSAGetLastError() == WSAENOTSOCK) continue;
      return;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::shared_ptr<Entry> e;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = entries_.find(keys[i]);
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
