/*
 * Doubles the pause after consecutive failures up to the rule's maximum and clears it on success.
 */
#include "net/backoff.h"

#include <algorithm>

namespace net {

void Backoff::onSuccess() {
  pause_ = Duration(0);
  until_ = kNoDeadline;
}

void Backoff::onFailure() {
  // With first 5 s and max 300 s: 5, 10, 20, 40, 80, 160, then 300.
  pause_ = pause_ == Duration(0) ? rule_.first : std::min(pause_ * 2, rule_.max);
  until_ = clock_.steadyNow() + pause_;
}

}  // namespace net
