#pragma once
// Time source for the multiplexer's timers (keep-alive, ping answer, open and close
// time-outs, connection write time-out): the tree's one clock interface, read through
// its monotonic reading (steadyNow) and its waiters. The fake one moves only when a test
// advances it, so a 75 s time-out takes no real time.
#include "net/clock.h"

namespace p2p {

using TimerClock = net::WallClock;
using FakeTimerClock = net::FakeClock;

}  // namespace p2p
