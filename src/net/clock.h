#pragma once
// The tree's one clock interface. Rules that compare times (the refusal breaker, the
// direct-path throttle, caches, the headless retry, the toggle debounce) and the
// multiplexer's timers all take a WallClock, so a test moves their time with one
// FakeClock instead of waiting. Two readings, moved together by a fake:
//   now()       wall time, for stamps and for values that carry the time of day (the
//               broker name's millisecond);
//   steadyNow() monotonic time, for timers and for "how long since"; waits made
//               through waiter() are measured on it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "net/deadline.h"

namespace net {

class WallClock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // One (mutex, condition variable) pair whose waits are measured on this clock. Made
  // once per pair by the thread that waits and kept while it waits; it must go before
  // the clock, and never while the pair's mutex is held (a fake clock takes the pair's
  // mutex under its own).
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // lk holds the pair's mutex. Returns when the pair is notified, spuriously, or when
    // steadyNow() reaches t (kNoDeadline: no limit); the caller re-checks its condition.
    virtual void waitUntil(std::unique_lock<std::mutex>& lk, TimePoint t) = 0;
  };

  virtual ~WallClock() = default;
  virtual time_point now() const = 0;
  virtual TimePoint steadyNow() const = 0;
  virtual std::unique_ptr<Waiter> waiter(std::mutex& m, std::condition_variable& cv) = 0;

  // The process's clocks (system_clock and steady_clock).
  static WallClock& system();
};

// A clock for tests: both readings start at a fixed point and move only by advance(),
// which also wakes every waiter so that it sees the new time.
class FakeClock : public WallClock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::hours(24 * 365 * 50)));
  ~FakeClock() override;
  time_point now() const override;
  TimePoint steadyNow() const override;
  std::unique_ptr<Waiter> waiter(std::mutex& m, std::condition_variable& cv) override;
  void advance(Duration d);

 private:
  class FakeWaiter;
  struct Entry {
    std::mutex* m;
    std::condition_variable* cv;
  };
  const time_point wallStart_;
  std::atomic<int64_t> elapsedNs_{0};
  std::mutex mu_;  // guards entries_; taken before any waiter's mutex
  std::list<Entry> entries_;
};

}  // namespace net
