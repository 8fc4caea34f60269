// The latency rounds' timing rule (LatencySchedule) on explicit time: the one timer wakes
// only when some device's refresh is due, devices due close together share a wake-up,
// and every device is still refreshed once per period.
#include "shell_core/latency_schedule.h"

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;

namespace {

const net::TimePoint kStart = net::TimePoint(1000h);

TEST(LatencySchedule, TakesOnlyWhatIsDueAndForgetsWhatIsErased) {
  shell::LatencySchedule s(1s);
  EXPECT_EQ(s.next(), net::kNoDeadline);
  EXPECT_TRUE(s.takeDue(kStart).empty());
  s.set("a", kStart + 20s);
  s.set("b", kStart + 20s + 500ms);  // within the slack of a
  s.set("c", kStart + 25s);
  s.set("d", kStart + 30s);
  s.erase("d");
  EXPECT_EQ(s.next(), kStart + 20s);
  // Before the first is due nothing is taken, not even what lies within the slack.
  EXPECT_TRUE(s.takeDue(kStart + 19s + 600ms).empty());
  EXPECT_EQ(s.takeDue(kStart + 20s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.next(), kStart + 25s);
  s.set("c", kStart + 40s);  // set again: replaced, not added
  EXPECT_EQ(s.next(), kStart + 40s);
  EXPECT_EQ(s.takeDue(kStart + 41s), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(s.empty());
}

// The timer's loop on the rule: sleep until next(), refresh what is taken, set each one's
// next refresh one period later. Counts the wake-ups and checks every device's cadence.
struct RoundsRun {
  int wakeups = 0;
  std::map<std::string, int> refreshes;
};
RoundsRun simulate(const std::map<std::string, net::Duration>& startedAt, net::Duration slack,
                   net::Duration period, int periods) {
  shell::LatencySchedule s(slack);
  RoundsRun run;
  std::map<std::string, net::TimePoint> last;
  for (const auto& [id, at] : startedAt) {  // the first refresh comes with the start
    last[id] = kStart + at;
    s.set(id, kStart + at + period);
  }
  const net::TimePoint end = kStart + period * (periods + 1) - 1ms;
  for (net::TimePoint t = s.next(); t != net::kNoDeadline && t < end; t = s.next()) {
    ++run.wakeups;
    for (const auto& id : s.takeDue(t)) {
      // Never sooner than a period less the slack after the device's last refresh.
      EXPECT_GE(t - last[id], period - slack) << id;
      last[id] = t;
      ++run.refreshes[id];
      s.set(id, t + period);
    }
  }
  return run;
}

TEST(LatencySchedule, DevicesStartedTogetherShareOneWakeUpPerPeriod) {
  struct Case {
    const char* name;
    int devices;
    net::Duration spread;  // between two devices' starts
    net::Duration slack;
    int wakeupsPerPeriod;
  };
  const std::vector<Case> cases = {
      {"one device", 1, 0s, 1s, 1},
      {"a start-all of 250 devices", 250, 2ms, 1s, 1},
      {"started within a second, no slack", 5, 100ms, 0s, 5},
      {"two groups far apart", 2, 10s, 1s, 2},
  };
  const net::Duration period = 20s;
  const int periods = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, net::Duration> startedAt;
    for (int i = 0; i < c.devices; ++i) startedAt["dev" + std::to_string(i)] = c.spread * i;
    RoundsRun run = simulate(startedAt, c.slack, period, periods);
    EXPECT_EQ(run.wakeups, c.wakeupsPerPeriod * periods);
    for (const auto& [id, at] : startedAt) EXPECT_EQ(run.refreshes[id], periods) << id;
  }
}

}  // namespace
