#pragma once
// Time source for the multiplexer's timers (keep-alive, ping answer, open and close
// time-outs, connection write time-out). The real one follows the monotonic clock; the
// fake one moves only when a test advances it, so a 75 s time-out takes no real time.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "net/deadline.h"

namespace p2p {

class TimerClock {
 public:
  // One (mutex, condition variable) pair whose waits are measured on this clock. Made
  // once per pair and kept while the pair lives; waits never run after it is gone.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // lk holds the pair's mutex. Returns when the pair is notified, spuriously, or when
    // the clock reaches t (kNoDeadline: no limit); the caller re-checks its condition.
    virtual void waitUntil(std::unique_lock<std::mutex>& lk, net::TimePoint t) = 0;
  };

  virtual ~TimerClock() = default;
  virtual net::TimePoint now() const = 0;
  virtual std::unique_ptr<Waiter> waiter(std::mutex& m, std::condition_variable& cv) = 0;

  // The process's monotonic clock.
  static TimerClock& real();
};

// A clock for tests: starts at an arbitrary point and moves only by advance(), which
// wakes every waiter so that it sees the new time.
class FakeTimerClock : public TimerClock {
 public:
  FakeTimerClock();
  ~FakeTimerClock() override;
  net::TimePoint now() const override;
  std::unique_ptr<Waiter> waiter(std::mutex& m, std::condition_variable& cv) override;
  void advance(net::Duration d);

 private:
  class FakeWaiter;
  struct Entry {
    std::mutex* m;
    std::condition_variable* cv;
  };
  std::atomic<int64_t> nowNs_;
  std::mutex mu_;  // guards entries_; taken before any waiter's mutex
  std::list<Entry> entries_;
};

}  // namespace p2p
