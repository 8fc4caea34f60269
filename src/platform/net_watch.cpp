// The part of the network watcher that is the same on every platform.
#include <algorithm>

#include "platform/net_watch.h"

namespace platform {

// ---- ChangeDebouncer ------------------------------------------------------------------

void ChangeDebouncer::note(Clock::time_point at, const std::string& what) {
  // Stays at the first change since the last take, so a steady stream of changes cannot put off
  // the report for ever.
  if (!first_) first_ = at;
  last_ = at;
  ++count_;
  if (changes_.size() < 8) changes_.push_back(what);
}

std::optional<ChangeDebouncer::Clock::time_point> ChangeDebouncer::due() const {
  if (!first_) return std::nullopt;
  // With 1000 and 5000 ms, changes at 0 and 4500 ms are due at min(5500, 5000) = 5000 ms.
  return std::min(*last_ + quiet_, *first_ + maxDelay_);
}

std::string ChangeDebouncer::take() {
  std::string out;
  for (const auto& c : changes_) out += (out.empty() ? "" : "; ") + c;
  // Ten changes give eight texts and "; and 2 more".
  if (count_ > changes_.size())
    out += "; and " + std::to_string(count_ - changes_.size()) + " more";
  first_.reset();
  last_.reset();
  changes_.clear();
  count_ = 0;
  return out;
}

}  // namespace platform
