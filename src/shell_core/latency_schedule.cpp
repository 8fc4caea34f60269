/*
 * Scans an id-keyed map for the earliest due time, so replacing or erasing entries needs no
 * reordering.
 */
#include "shell_core/latency_schedule.h"

namespace shell {

void LatencySchedule::set(const std::string& deviceId, net::TimePoint due) { due_[deviceId] = due; }

void LatencySchedule::erase(const std::string& deviceId) { due_.erase(deviceId); }

net::TimePoint LatencySchedule::next() const {
  net::TimePoint first = net::kNoDeadline;
  for (const auto& [id, due] : due_)
    if (first == net::kNoDeadline || due < first) first = due;
  return first;
}

std::vector<std::string> LatencySchedule::takeDue(net::TimePoint now) {
  std::vector<std::string> out;
  net::TimePoint first = next();
  // Slack alone triggers nothing: with slack 2 and now 10, dues 11 and 12 stay, but 10 and 12
  // leave together.
  if (first == net::kNoDeadline || first > now) return out;
  for (auto it = due_.begin(); it != due_.end();) {
    if (isDue(it->second, now)) {
      out.push_back(it->first);
      // Continues from erase's result, since the erased iterator is invalid.
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace shell
