// Device records: initial states, setters that notify after releasing their lock,
// and the flow record operations.
#include <gtest/gtest.h>

#include <thread>

#include "core/device.h"
#include "net/sync.h"

using namespace core;

// Checks run against a single device or flow record, with no network or registry behind it. A
// device carries a run state, a connection state and a message, and writing them calls the hooks
// registered beforehand, either in the caller or on one of the device's own tasks. Mappings are
// owned by the device, which hands out raw pointers to them and passes their changes to its own
// hook. Traffic figures are read through Snapshot, a separate copy that later updates leave alone.
TEST(DeviceRecord, NewRecordsStartStoppedAndPending) {
  AgentDevice d("dev1", "pw");
  EXPECT_EQ(d.GetState(), std::make_tuple(StateT("stopped"), StateT("pending"), std::string()));
  ProxyInfoT* p = d.addProxy("127.8.8.1", 9100, 9100);
  EXPECT_EQ(p->GetState(), std::make_tuple(StateT("pending"), std::string()));
  EXPECT_EQ(d.activeConns.load(), 0);
  EXPECT_TRUE(d.getPath().mode.empty());
  EXPECT_FALSE(d.getPath().client);
}

TEST(DeviceRecord, ConnDeviceStateNotifiesDeviceInCallerAndRunStateOnAnotherTask) {
  AgentDevice d("dev1", "pw");
  std::thread::id caller = std::this_thread::get_id();
  std::vector<std::pair<StateT, std::string>> deviceCalls;
  std::thread::id deviceThread;
  net::Event runSeen;
  StateT runState;
  std::thread::id runThread;
  d.SetDeviceChangeCallback([&](const StateT& s, const std::string& m) {
    deviceCalls.emplace_back(s, m);
    deviceThread = std::this_thread::get_id();
    // Reading back inside the notification sees the value just written (no deadlock).
    EXPECT_EQ(std::get<1>(d.GetState()), s);
  });
  d.SetConnChangeCallback([&](const StateT& s) {
    runState = s;
    runThread = std::this_thread::get_id();
    EXPECT_EQ(std::get<0>(d.GetState()), s);
    // Set last, so that the waiting test thread reads runState and runThread only after both are
    // written.
    runSeen.set();
  });
  // The connection state is already "pending" on a new record, so the device hook fires even
  // though the value does not change.
  d.setConnDeviceState("starting", "pending", "");
  ASSERT_EQ(deviceCalls.size(), 1u);
  EXPECT_EQ(deviceCalls[0], std::make_pair(StateT("pending"), std::string()));
  EXPECT_EQ(deviceThread, caller);
  ASSERT_TRUE(runSeen.waitFor(std::chrono::seconds(10)));
  // Waits for the device's tasks to finish before the results are read and the locals captured by
  // the hooks go out of scope.
  d.tasks().join();
  EXPECT_EQ(runState, "starting");
  EXPECT_NE(runThread, caller);
}

TEST(DeviceRecord, MappingStateReachesTheDeviceHookWithItsAddress) {
  AgentDevice d("dev1", "pw");
  std::string seen;
  d.SetProxyChangeCallback([&](const std::string& ip, int port, const StateT& s,
                               const std::string& m) {
    seen = ip + ":" + std::to_string(port) + " " + s + " " + m;
  });
  ProxyInfoT* p = d.addProxy("127.8.8.2", 631, 631);
  p->setState("portInUse", "busy");
  EXPECT_EQ(seen, "127.8.8.2:631 portInUse busy");
  EXPECT_EQ(d.findProxy("127.8.8.2", 631), p);
  EXPECT_EQ(d.findProxy("127.8.8.2", 632), nullptr);
  // Mappings keep their address while the list grows.
  for (int i = 0; i < 100; ++i) d.addProxy("127.8.8.2", 10000 + i, 80);
  // Callers hold p across later additions; storage that moved its elements while growing would
  // leave it dangling.
  EXPECT_EQ(d.findProxy("127.8.8.2", 631), p);
}

TEST(FlowRecord, AddFlowAndCompressedFlow) {
  DeviceInfoT f;
  f.AddCompressedFlow(10, 20, 30, 40);
  DeviceInfoT s = f.Snapshot();
  EXPECT_EQ(s.TxCompressed, 10);
  EXPECT_EQ(s.TxUncompressed, 30);
  EXPECT_EQ(s.TotalTx + s.TotalRx + s.PeriodTx + s.PeriodRx, 0);
  // Adds to the total and the period figure alike: 5 sent gives TotalTx 5 and PeriodTx 5.
  f.AddFlow(5, 7);
  s = f.Snapshot();
  EXPECT_EQ(s.TotalTx, 5);
  EXPECT_EQ(s.PeriodTx, 5);
  EXPECT_EQ(s.TotalRx, 7);
  EXPECT_EQ(s.PeriodRx, 7);
}

TEST(FlowRecord, SetKeepsForwardedTrafficTheBrokerHasNotCountedYet) {
  // Local: 1000 sent, 10 received in this period, on top of the broker's last figure.
  struct Case {
    const char* name;
    int64_t reportedTx, reportedPeriodTx, nextPeriod;
    int64_t wantTotalTx, wantPeriodTx;
  } cases[] = {
      {"stale figure, same period", 100, 100, 7, 1100, 1100},
      {"figure with the job in it", 1150, 1150, 7, 1150, 1150},
      {"a new period", 1200, 30, 8, 1200, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceInfoT first;
    first.TotalTx = first.PeriodTx = 100;
    first.NextPeriod = 7;
    DeviceInfoT f;
    f.Set(first);
    f.AddFlow(1000, 10);
    DeviceInfoT reported;
    reported.TotalTx = c.reportedTx;
    reported.PeriodTx = c.reportedPeriodTx;
    reported.NextPeriod = c.nextPeriod;
    // Within period 7 the larger figure stays: local 100 + 1000 = 1100 beats a reported 100 but
    // yields to 1150. When the period changes to 8, the reported 30 replaces the local period
    // figure of 1100, although it is smaller.
    f.Set(reported);
    DeviceInfoT s = f.Snapshot();
    EXPECT_EQ(s.TotalTx, c.wantTotalTx);
    EXPECT_EQ(s.PeriodTx, c.wantPeriodTx);
    EXPECT_EQ(s.NextPeriod, c.nextPeriod);
  }
}

TEST(FlowRecord, SetCopiesReportedFieldsAndKeepsLocalCounters) {
  DeviceInfoT src;
  src.TotalTx = 1; src.TotalRx = 2; src.PeriodTx = 3; src.PeriodRx = 4;
  src.TxUncompressed = 100; src.TxCompressed = 200;
  src.TotalMaxRx = 5; src.TotalMaxTx = 6; src.PeriodMaxRx = 7; src.PeriodMaxTx = 8;
  src.NextPeriod = 9; src.SpeedLimit = 10; src.MaxConn = 11;
  src.CloudVersion = "2.3.4"; src.VersionType = "pro"; src.PremiumVersion = "gold";
  src.PremiumTime = SysTime(std::chrono::seconds(1700000000));
  src.P2PEnable = true;
  DeviceInfoT dst;
  // Gives the local counters 1 and 2, distinct from the 200 and 100 in src, so a Set that copied
  // them would show.
  dst.AddCompressedFlow(1, 0, 2, 0);
  dst.Set(src);
  DeviceInfoT s = dst.Snapshot();
  EXPECT_EQ(s.TxCompressed, 1);
  EXPECT_EQ(s.TxUncompressed, 2);
  EXPECT_EQ(s.TotalTx, 1);
  EXPECT_EQ(s.PeriodRx, 4);
  EXPECT_EQ(s.PeriodMaxTx, 8);
  EXPECT_EQ(s.MaxConn, 11);
  EXPECT_EQ(s.CloudVersion, "2.3.4");
  EXPECT_EQ(s.PremiumVersion, "gold");
  EXPECT_EQ(s.PremiumTime, src.PremiumTime);
  EXPECT_TRUE(s.P2PEnable);
}
