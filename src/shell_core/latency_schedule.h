#pragma once
// When each running device's next latency refresh is due: the latency rounds' one timer
// sleeps until next() and then takes every device due, together with the ones due
// within the slack after it, so that devices started within a moment of each other
// (a start-all) share one wake-up per refresh period instead of one each.
//
// A pure rule on explicit time points (no clock, no threads); the owner serialises calls.
#include <map>
#include <string>
#include <vector>

#include "net/deadline.h"

namespace shell {

class LatencySchedule {
 public:
  explicit LatencySchedule(net::Duration slack) : slack_(slack) {}

  // The device's next refresh is due at `due` (replacing any earlier entry).
  void set(const std::string& deviceId, net::TimePoint due);
  void erase(const std::string& deviceId);
  void clear() { due_.clear(); }
  bool empty() const { return due_.empty(); }

  // The earliest due time; net::kNoDeadline when nothing is scheduled.
  net::TimePoint next() const;
  // Whether a refresh due at `due` is taken at `now` (the slack included).
  bool isDue(net::TimePoint due, net::TimePoint now) const { return due <= now + slack_; }
  // Nothing when no refresh is due by now; else every device due by now + slack, in id
  // order, removed from the schedule (the owner sets their next time after the refresh).
  std::vector<std::string> takeDue(net::TimePoint now);

 private:
  net::Duration slack_;
  std::map<std::string, net::TimePoint> due_;
};

}  // namespace shell
