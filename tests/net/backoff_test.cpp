// The back-off rule on a fake clock, with no peer: blocked after a failure until its
// pause has passed (the end included), pauses doubling up to the maximum, a success
// starting over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/backoff.h"

using namespace std::chrono_literals;

namespace {

enum class Act { Fail, Succeed, Wait };

struct Step {
  Act act;
  net::Duration wait;    // for Wait: how far the clock moves
  bool blocked;          // afterwards
  net::Duration pause;   // afterwards
};

struct Case {
  const char* name;
  net::BackoffRule rule;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BackoffTable : public ::testing::TestWithParam<Case> {};

TEST_P(BackoffTable, Steps) {
  const Case& c = GetParam();
  net::FakeClock clock;
  net::Backoff b(clock, c.rule);
  EXPECT_FALSE(b.blocked());
  EXPECT_EQ(b.until(), net::kNoDeadline);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    switch (s.act) {
      case Act::Fail:
        b.onFailure();
        EXPECT_EQ(b.until(), clock.steadyNow() + b.pause()) << "step " << i;
        break;
      case Act::Succeed:
        b.onSuccess();
        break;
      case Act::Wait:
        clock.advance(s.wait);
        break;
    }
    EXPECT_EQ(b.blocked(), s.blocked) << "step " << i;
    EXPECT_EQ(b.pause(), s.pause) << "step " << i;
  }
}

constexpr net::Duration kNone = 0s;

INSTANTIATE_TEST_SUITE_P(
    Rules, BackoffTable,
    ::testing::Values(
        Case{"DoublesUpToTheMaximum",
             {5s, 300s},
             {{Act::Fail, kNone, true, 5s},
              {Act::Wait, 5s, true, 5s},  // the end of the pause is still blocked
              {Act::Wait, 1ms, false, 5s},
              {Act::Fail, kNone, true, 10s},
              {Act::Fail, kNone, true, 20s},
              {Act::Fail, kNone, true, 40s},
              {Act::Fail, kNone, true, 80s},
              {Act::Fail, kNone, true, 160s},
              {Act::Fail, kNone, true, 300s},
              {Act::Fail, kNone, true, 300s},
              {Act::Wait, 299s, true, 300s},
              {Act::Wait, 2s, false, 300s}}},
        Case{"SuccessStartsOver",
             {5s, 300s},
             {{Act::Fail, kNone, true, 5s},
              {Act::Fail, kNone, true, 10s},
              {Act::Succeed, kNone, false, kNone},
              {Act::Fail, kNone, true, 5s}}},
        Case{"SuccessWhileBlockedUnblocks",
             {1s, 1s},
             {{Act::Fail, kNone, true, 1s}, {Act::Succeed, kNone, false, kNone}}},
        Case{"FixedPauseRestartsFromTheLatestFailure",
             {60s, 60s},
             {{Act::Fail, kNone, true, 60s},
              {Act::Wait, 30s, true, 60s},
              {Act::Fail, kNone, true, 60s},
              {Act::Wait, 59s, true, 60s},  // 89 s after the first failure
              {Act::Wait, 2s, false, 60s}}},
        Case{"SuccessBeforeAnyFailure", {5s, 300s}, {{Act::Succeed, kNone, false, kNone}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
