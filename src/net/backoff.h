#pragma once
// "Back off after a failure": one small rule used wherever a failed attempt must not be
// repeated at once (the device's refusal breaker, the headless start retry). After a
// failure the attempt is blocked for a pause; each further failure doubles the pause up
// to a maximum; a success clears it. Time comes from the clock given, read through its
// monotonic reading, so tests move it with a FakeClock.
//
// Not thread-safe: the owner serialises calls (the device holds its breaker lock, a retry
// belongs to one task).
#include <chrono>

#include "net/clock.h"
#include "net/deadline.h"

namespace net {

struct BackoffRule {
  Duration first;  // the pause after the first failure
  Duration max;    // no pause is longer; first == max gives a fixed pause
};

// Every back-off rule of the agent, in one place.
namespace backoff {
// Refusals that will not clear by themselves hold back broker dials of the device for
// 60 s (every refusal within that time starts the 60 s again).
inline constexpr BackoffRule kRefusalBreaker{std::chrono::seconds(60), std::chrono::seconds(60)};
// The headless program starts a device its broker or box did not let start again after
// 5 s, then 10 s, 20 s ... at most 5 minutes apart.
inline constexpr BackoffRule kStartRetry{std::chrono::seconds(5), std::chrono::minutes(5)};
}  // namespace backoff

class Backoff {
 public:
  Backoff(WallClock& clock, BackoffRule rule) : clock_(clock), rule_(rule) {}

  // True from a failure until its pause has passed (the end itself still blocked).
  bool blocked() const { return until_ != kNoDeadline && clock_.steadyNow() <= until_; }
  // A successful attempt: not blocked, and the next failure pauses for rule.first again.
  void onSuccess();
  // A failed attempt: blocked for the next pause from now (rule.first after a success
  // or at the start, else twice the last pause, at most rule.max).
  void onFailure();

  // The pause the last failure set (zero before any or after a success).
  Duration pause() const { return pause_; }
  // Until when the last failure blocks (kNoDeadline: not blocked); on the clock's
  // monotonic reading, for waits made through its waiter.
  TimePoint until() const { return until_; }

 private:
  WallClock& clock_;
  BackoffRule rule_;
  Duration pause_{0};
  TimePoint until_ = kNoDeadline;
};

}  // namespace net
