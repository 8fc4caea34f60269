// The record of a device's direct-path checks: why the relay is in use, in words, and
// a late write of an older check that cannot spoil the newer record.
#include "p2p/path_report.h"

#include <gtest/gtest.h>

#include "p2p/stun.h"

using namespace p2p;

namespace {

PathReport finished(const std::function<void(PathReport&)>& fill) {
  PathReport r;
  r.check = 1;
  r.finished = true;
  r.lanRan = true;
  fill(r);
  return r;
}

}  // namespace

TEST(PathReport, RelayReasonNamesWhatStoppedTheDirectPath) {
  StunServerReport answered{"stun1:3478", true, "", "198.51.100.2:4000", -1, ""};
  StunServerReport silent{"stun1:3478", true, "no answer (blocked)", "", -1, ""};
  StunServerReport symmetric{"stun1:3478", true, "", "198.51.100.2:4000", NATSymmetric, ""};
  struct Case {
    const char* name;
    PathReport r;
    std::string reason;
  } cases[] = {
      {"p2p installed", finished([](PathReport& r) { r.outcome = "p2p"; }), ""},
      {"never checked", PathReport{}, "no direct-path check has run yet"},
      {"switched off", finished([](PathReport& r) { r.disabled = true; }),
       "the direct path is switched off for this device"},
      {"proxy", finished([](PathReport& r) { r.proxyRequired = true; }), "a proxy is required"},
      {"no STUN answer", finished([&](PathReport& r) {
         r.stunRan = true;
         r.stun = {silent, silent};
       }),
       "no STUN server answered"},
      {"no STUN server", finished([](PathReport& r) { r.stunRan = true; }),
       "no STUN server is configured"},
      {"own NAT symmetric", finished([&](PathReport& r) {
         r.stunRan = true;
         r.stun = {symmetric};
         r.publicAddr = symmetric.mapped;
         r.punch = "timeout";
       }),
       "this machine's NAT is symmetric"},
      {"box NAT symmetric", finished([&](PathReport& r) {
         r.stunRan = true;
         r.stun = {answered};
         r.publicAddr = answered.mapped;
         r.boxPublicAddr = "203.0.113.9:5000";
         r.boxNatType = NATSymmetric;
         r.punch = "timeout";
       }),
       "the box's NAT is symmetric"},
      {"exchange failed", finished([&](PathReport& r) {
         r.stunRan = true;
         r.stun = {answered};
         r.publicAddr = answered.mapped;
         r.exchangeError = "EOF";
       }),
       "the box did not exchange addresses through the broker (EOF)"},
      {"handshake failed", finished([&](PathReport& r) {
         r.method = "p2p";
         r.handshake = "handshake timeout";
       }),
       "the QUIC handshake with the box failed (handshake timeout)"},
      {"too slow", finished([&](PathReport& r) {
         r.method = "p2p";
         r.handshake = "ok";
         r.ping = "2ms";
         r.speed = "too slow: up 0.20 MiB/s, down 3.00 MiB/s";
       }),
       "the direct path is too slow (too slow: up 0.20 MiB/s, down 3.00 MiB/s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayReason(c.r), c.reason);
    if (c.r.finished && !c.reason.empty()) {
      std::vector<std::string> lines = whyLines(c.r, c.r.checkedAt);
      EXPECT_EQ(lines[lines.size() - 2], "why the relay: " + c.reason);
    }
  }
}

TEST(PathReport, AnOlderCheckCannotOverwriteTheNewerRecord) {
  PathReports store;
  const auto t0 = std::chrono::system_clock::now();
  uint64_t first = store.begin("box1", t0, t0 + std::chrono::seconds(300));
  store.update("box1", first, [](PathReport& r) { r.latencyMs = 12; });
  uint64_t second = store.begin("box1", t0, t0 + std::chrono::seconds(300));
  // The first check's punch ends late, after the second began.
  EXPECT_FALSE(store.update("box1", first, [](PathReport& r) { r.punch = "timeout"; }));
  EXPECT_TRUE(store.update("box1", second, [](PathReport& r) { r.punch = "ok"; }));
  auto got = store.get("box1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->punch, "ok");
  EXPECT_EQ(got->latencyMs, 12) << "the latency outlives the check";
  EXPECT_FALSE(store.get("box2"));
}
