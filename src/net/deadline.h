#pragma once
// Absolute deadlines on the monotonic clock. A default-constructed time point means none.
#include <chrono>

namespace net {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

inline constexpr TimePoint kNoDeadline{};

inline TimePoint deadlineAfter(Duration d) { return Clock::now() + d; }

// Milliseconds left until the deadline for poll(): -1 for none, 0 when passed.
int pollTimeoutMs(TimePoint deadline);

inline bool expired(TimePoint deadline) {
  return deadline != kNoDeadline && Clock::now() >= deadline;
}

}  // namespace net
