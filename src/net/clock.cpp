#include "net/clock.h"

namespace net {

namespace {

class RealWaiter : public WallClock::Waiter {
 public:
  explicit RealWaiter(std::condition_variable& cv) : cv_(cv) {}
  void waitUntil(std::unique_lock<std::mutex>& lk, TimePoint t) override {
    if (t == kNoDeadline)
      cv_.wait(lk);
    else
      cv_.wait_until(lk, t);
  }

 private:
  std::condition_variable& cv_;
};

class SystemClock : public WallClock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  TimePoint steadyNow() const override { return Clock::now(); }
  std::unique_ptr<Waiter> waiter(std::mutex&, std::condition_variable& cv) override {
    return std::make_unique<RealWaiter>(cv);
  }
};

// The fake's monotonic reading starts here (any point far from zero, which means "no
// deadline").
constexpr auto kFakeSteadyStart = std::chrono::hours(1000);

}  // namespace

WallClock& WallClock::system() {
  static SystemClock clock;
  return clock;
}

// Registered with the clock for its whole life, so that advance() can wake it. The
// waiting thread holds its own mutex and touches only the atomic time, never the
// clock's mutex: advance() takes the clock's mutex first and each waiter's mutex
// second, and no thread takes them the other way round.
class FakeClock::FakeWaiter : public WallClock::Waiter {
 public:
  FakeWaiter(FakeClock& clock, std::list<Entry>::iterator it, std::condition_variable& cv)
      : clock_(clock), it_(it), cv_(cv) {}
  ~FakeWaiter() override {
    std::lock_guard<std::mutex> lk(clock_.mu_);
    clock_.entries_.erase(it_);
  }
  void waitUntil(std::unique_lock<std::mutex>& lk, TimePoint t) override {
    if (t != kNoDeadline && clock_.steadyNow() >= t) return;
    cv_.wait(lk);
  }

 private:
  FakeClock& clock_;
  std::list<Entry>::iterator it_;
  std::condition_variable& cv_;
};

FakeClock::FakeClock(time_point start) : wallStart_(start) {}

FakeClock::~FakeClock() = default;

WallClock::time_point FakeClock::now() const {
  return wallStart_ + std::chrono::duration_cast<time_point::duration>(
                          std::chrono::nanoseconds(elapsedNs_.load()));
}

TimePoint FakeClock::steadyNow() const {
  return TimePoint(std::chrono::duration_cast<Duration>(kFakeSteadyStart) +
                   std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(elapsedNs_.load())));
}

std::unique_ptr<WallClock::Waiter> FakeClock::waiter(std::mutex& m, std::condition_variable& cv) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.insert(entries_.end(), Entry{&m, &cv});
  return std::make_unique<FakeWaiter>(*this, it, cv);
}

void FakeClock::advance(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  elapsedNs_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  // Taking each waiter's mutex orders the new time before its next check: a waiter is
  // either about to read the time (and sees the new one) or already waiting (and is
  // woken here).
  for (auto& e : entries_) {
    std::lock_guard<std::mutex> wl(*e.m);
    e.cv->notify_all();
  }
}

}  // namespace net
