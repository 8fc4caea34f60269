#include "p2p/mux_clock.h"

namespace p2p {

namespace {

class RealWaiter : public TimerClock::Waiter {
 public:
  explicit RealWaiter(std::condition_variable& cv) : cv_(cv) {}
  void waitUntil(std::unique_lock<std::mutex>& lk, net::TimePoint t) override {
    if (t == net::kNoDeadline)
      cv_.wait(lk);
    else
      cv_.wait_until(lk, t);
  }

 private:
  std::condition_variable& cv_;
};

class RealClock : public TimerClock {
 public:
  net::TimePoint now() const override { return net::Clock::now(); }
  std::unique_ptr<Waiter> waiter(std::mutex&, std::condition_variable& cv) override {
    return std::make_unique<RealWaiter>(cv);
  }
};

}  // namespace

TimerClock& TimerClock::real() {
  static RealClock clock;
  return clock;
}

// Registered with the clock for its whole life, so that advance() can wake it. The
// waiting thread holds its own mutex and touches only the atomic time, never the
// clock's mutex: advance() takes the clock's mutex first and each waiter's mutex
// second, and no thread takes them the other way round.
class FakeTimerClock::FakeWaiter : public TimerClock::Waiter {
 public:
  FakeWaiter(FakeTimerClock& clock, std::list<Entry>::iterator it, std::condition_variable& cv)
      : clock_(clock), it_(it), cv_(cv) {}
  ~FakeWaiter() override {
    std::lock_guard<std::mutex> lk(clock_.mu_);
    clock_.entries_.erase(it_);
  }
  void waitUntil(std::unique_lock<std::mutex>& lk, net::TimePoint t) override {
    if (t != net::kNoDeadline && clock_.now() >= t) return;
    cv_.wait(lk);
  }

 private:
  FakeTimerClock& clock_;
  std::list<Entry>::iterator it_;
  std::condition_variable& cv_;
};

FakeTimerClock::FakeTimerClock()
    : nowNs_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1000)).count()) {}

FakeTimerClock::~FakeTimerClock() = default;

net::TimePoint FakeTimerClock::now() const {
  return net::TimePoint(
      std::chrono::duration_cast<net::Duration>(std::chrono::nanoseconds(nowNs_.load())));
}

std::unique_ptr<TimerClock::Waiter> FakeTimerClock::waiter(std::mutex& m,
                                                           std::condition_variable& cv) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.insert(entries_.end(), Entry{&m, &cv});
  return std::make_unique<FakeWaiter>(*this, it, cv);
}

void FakeTimerClock::advance(net::Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  nowNs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  // Taking each waiter's mutex orders the new time before its next check: a waiter is
  // either about to read the time (and sees the new one) or already waiting (and is
  // woken here).
  for (auto& e : entries_) {
    std::lock_guard<std::mutex> wl(*e.m);
    e.cv->notify_all();
  }
}

}  // namespace p2p
