// Print sessions of on-demand devices, the delayed stop and the idle watcher's checks,
// against real devices (test broker + simulated box) on a fake clock.
#include "session/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <utility>

#include "tests/testsupport/fixtures.h"

using namespace session;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

class Host : public SessionHost {
 public:
  Host(testsupport::AgentEnv& a) : a_(a) {}
  std::vector<DeviceEntryView> deviceEntries() override {
    std::lock_guard<std::mutex> lk(mu);
    return entries;
  }
  void startDevice(const std::string& id) override {
    ++starts;
    int index = -1;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (const auto& e : entries)
        if (e.id == id) index = e.index;
      gate = std::exchange(startGate, nullptr);
    }
    Gate::pass(gate);
    a_.registry->Set(id, "pw", ipOf(index), 9100, 9100, false);
    a_.registry->Start(id, false);
  }
  void stopLatencyCheck(const std::string&) override {
    ++latencyStops;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> lk(mu);
      gate = std::exchange(latencyGate, nullptr);
    }
    Gate::pass(gate);
  }
  // Each device listens on a loopback address of its own.
  static std::string ipOf(int index) { return testsupport::loopbackHost(60 + index); }

  // A call held by the test: the next start (or latency stop) waits in it until the
  // test opens it.
  struct Gate {
    net::Event entered, open;
    static void pass(const std::shared_ptr<Gate>& g) {
      if (!g) return;
      g->entered.set();
      g->open.wait();
    }
  };
  std::shared_ptr<Gate> holdNextStart() {
    std::lock_guard<std::mutex> lk(mu);
    return startGate = std::make_shared<Gate>();
  }
  std::shared_ptr<Gate> holdNextLatencyStop() {
    std::lock_guard<std::mutex> lk(mu);
    return latencyGate = std::make_shared<Gate>();
  }

  std::mutex mu;
  std::vector<DeviceEntryView> entries;
  std::shared_ptr<Gate> startGate, latencyGate;
  std::atomic<int> starts{0}, latencyStops{0};

 private:
  testsupport::AgentEnv& a_;
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testsupport::makeAgentEnv();
    ASSERT_TRUE(a_);
    core::setBrokerConnTimeout(10s);
    for (const char* id : {"od1", "ka1"}) {
      peers::BrokerDevice d;
      d.password = "pw";
      d.boxHost = a_->env->box->host();
      d.portRemap[80] = 7000;  // the start probe reaches the box's echo port
      a_->env->broker->setDevice(id, d);
    }
    a_->env->addDevice("wrongpw", "other-password");
    host_ = std::make_unique<Host>(*a_);
    host_->entries = {
        {0, "od1", "on_demand", 600}, {1, "ka1", "keepalive", -1}, {2, "wrongpw", "on_demand", 0}};
    m_ = std::make_unique<SessionManager>(*host_, *a_->registry, a_->clock);
  }
  void TearDown() override {
    m_.reset();
    host_.reset();
    a_.reset();
  }
  int count(const PipeRet& r) { return r.Data ? r.Data->value("activeSessionCount", -1) : -1; }

  std::unique_ptr<testsupport::AgentEnv> a_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<SessionManager> m_;
};

}  // namespace

TEST_F(Sessions, LastSessionEndsWithAStopAfterThreeMinutes) {
  testsupport::LogCapture logs;
  PipeRet r = m_->connectDeviceBySession("od1", "A");
  EXPECT_EQ(r.Code, 0) << r.Msg;
  EXPECT_EQ(r.State, "running");
  EXPECT_EQ(count(m_->connectDeviceBySession("od1", "B")), 2);
  EXPECT_EQ(count(m_->connectDeviceBySession("od1", "B")), 2);  // an id counts once
  EXPECT_EQ(host_->starts.load(), 1);

  r = m_->disconnectDeviceBySession("od1", "A", false, "manual_disconnect");
  EXPECT_EQ(r.State, "running");
  EXPECT_EQ(count(r), 1);
  r = m_->disconnectDeviceBySession("od1", "B", false, "manual_disconnect");
  EXPECT_EQ(count(r), 0);
  EXPECT_EQ(r.Data->value("pendingDisconnectSec", 0), 180);
  EXPECT_TRUE(logs.contains("schedule delayed stop, deviceId=od1, sessions 1 -> 0, delay=3m0s"));

  a_->clock.advance(179s);
  m_->runDueStops();
  EXPECT_TRUE(a_->registry->Started("od1"));
  a_->clock.advance(1s);
  m_->runDueStops();
  EXPECT_FALSE(a_->registry->Started("od1"));
  EXPECT_TRUE(logs.contains("runDelayedStop: stopping device od1, reason=manual_disconnect"));
  EXPECT_EQ(host_->latencyStops.load(), 1);
}

TEST_F(Sessions, NewSessionCancelsThePendingStop) {
  testsupport::LogCapture logs;
  m_->connectDeviceBySession("od1", "A");
  m_->disconnectDeviceBySession("od1", "A", false, "manual_disconnect");
  a_->clock.advance(100s);
  PipeRet r = m_->connectDeviceBySession("od1", "C");
  EXPECT_EQ(r.State, "running");
  EXPECT_EQ(count(r), 1);
  EXPECT_TRUE(logs.contains("connectDeviceBySession: cancel pending delayed stop, deviceId=od1"));
  a_->clock.advance(200s);
  m_->runDueStops();
  EXPECT_TRUE(a_->registry->Started("od1"));
  EXPECT_EQ(host_->starts.load(), 1);
}

// A disconnect names a session that is not open: nothing changes, and the reply's data
// says so ("sessionOpen": false), while a session that was open leaves the key out.
TEST_F(Sessions, DisconnectOfASessionThatIsNotOpenSaysSo) {
  m_->connectDeviceBySession("od1", "A");
  struct Case {
    std::string session;
    bool force;
    bool reportedNotOpen;
  } cases[] = {{"typo", false, true}, {"A", false, false}, {"A", false, true},
               {"", false, false},    {"gone", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("session \"" + c.session + "\" force " + std::to_string(c.force));
    PipeRet r = m_->disconnectDeviceBySession("od1", c.session, c.force, "manual_disconnect");
    EXPECT_EQ(r.Code, 0);
    ASSERT_TRUE(r.Data);
    EXPECT_EQ(r.Data->contains("sessionOpen"), c.reportedNotOpen);
    if (c.reportedNotOpen) {
      EXPECT_EQ(r.Data->at("sessionOpen"), false);
    }
  }
  m_->connectDeviceBySession("od1", "A");
  m_->connectDeviceBySession("od1", "B");
  EXPECT_EQ(count(m_->disconnectDeviceBySession("od1", "typo", false, "manual_disconnect")), 2);
}

TEST_F(Sessions, ForcedOrEmptyIdDisconnects) {
  m_->connectDeviceBySession("od1", "A");
  m_->connectDeviceBySession("od1", "B");
  PipeRet r = m_->disconnectDeviceBySession("od1", "", false, "manual_disconnect");
  EXPECT_EQ(count(r), 0);  // all cleared, stop scheduled
  EXPECT_EQ(r.Data->value("pendingDisconnectSec", 0), 180);

  m_->connectDeviceBySession("od1", "A");
  m_->connectDeviceBySession("od1", "B");
  r = m_->disconnectDeviceBySession("od1", "A", true, "manual_disconnect");
  EXPECT_EQ(r.State, "stopped");
  EXPECT_EQ(count(r), 0);
  EXPECT_EQ(r.Reason, "manual_disconnect");
  EXPECT_FALSE(a_->registry->Started("od1"));
  a_->clock.advance(10min);
  m_->runDueStops();  // the cancelled delayed stop never runs
  EXPECT_EQ(m_->activeSessionCount("od1"), 0);
  EXPECT_EQ(m_->disconnectDeviceBySession("", "A", false, "x").Code, code::kBadRequest);
}

// The first connect's start is held while its sessions end (or a new one arrives); when
// the start is over, the device runs only if someone still needs it.
TEST_F(Sessions, SessionsThatEndDuringTheStartDecideWhetherTheDeviceStaysUp) {
  struct Case {
    const char* name;
    // Runs while the start is held; may leave a second connect running in `other`.
    std::function<void(std::future<PipeRet>& other)> during;
    bool wantStarted;
    int wantCount;
  };
  const std::vector<Case> cases = {
      {"forced disconnect",
       [&](std::future<PipeRet>&) {
         EXPECT_EQ(m_->disconnectDeviceBySession("od1", "A", true, "manual_disconnect").State,
                   "stopped");
       },
       false, 0},
      {"delayed stop came due",
       [&](std::future<PipeRet>&) {
         m_->disconnectDeviceBySession("od1", "A", false, "manual_disconnect");
         a_->clock.advance(kDelayedStop);
         m_->runDueStops();
       },
       false, 0},
      {"forced disconnect, then a new session",
       [&](std::future<PipeRet>& other) {
         m_->disconnectDeviceBySession("od1", "A", true, "manual_disconnect");
         other =
             std::async(std::launch::async, [&] { return m_->connectDeviceBySession("od1", "B"); });
         // B is counted before it waits for the running start.
         EXPECT_TRUE(waitUntil([&] { return m_->activeSessionCount("od1") == 1; }));
       },
       true, 1},
      {"last session ended without force",
       [&](std::future<PipeRet>&) {
         m_->disconnectDeviceBySession("od1", "A", false, "manual_disconnect");
       },
       true, 0},  // the pending stop ends it later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = host_->holdNextStart();
    auto first =
        std::async(std::launch::async, [&] { return m_->connectDeviceBySession("od1", "A"); });
    EXPECT_TRUE(gate->entered.waitFor(30s));  // the gate is opened below in any case
    std::future<PipeRet> other;
    c.during(other);
    gate->open.set();
    first.get();
    if (other.valid()) {
      EXPECT_EQ(other.get().State, "running");
    }
    EXPECT_EQ(a_->registry->Started("od1"), c.wantStarted);
    EXPECT_EQ(m_->activeSessionCount("od1"), c.wantCount);
    if (c.wantStarted && c.wantCount == 0) {  // its delayed stop is pending
      a_->clock.advance(kDelayedStop);
      m_->runDueStops();
      EXPECT_FALSE(a_->registry->Started("od1"));
    }
    m_->disconnectDeviceBySession("od1", "", true, "test_reset");
  }
}

// A connect that comes while a delayed stop has found no session and is stopping the
// device either waits for that stop and starts the device again, or comes first and
// cancels it; it never ends up with a session on a stopped device.
TEST_F(Sessions, ConnectDuringTheDelayedStopKeepsItsDevice) {
  ASSERT_EQ(m_->connectDeviceBySession("od1", "A").State, "running");
  m_->disconnectDeviceBySession("od1", "A", false, "manual_disconnect");
  a_->clock.advance(kDelayedStop);
  auto gate = host_->holdNextLatencyStop();  // between the delayed stop's check and its stop
  auto stopper = std::async(std::launch::async, [&] { m_->runDueStops(); });
  EXPECT_TRUE(gate->entered.waitFor(30s));  // the gate is opened below in any case

  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  auto connect = std::async(std::launch::async, [&] {
    tid = testsupport::currentThreadId();
    PipeRet r = m_->connectDeviceBySession("od1", "C");
    done = true;
    return r;
  });
  // The connect either finishes or waits for the stop's lock; then the stop goes on.
  EXPECT_TRUE(waitUntil([&] { return done || (tid && testsupport::threadBlockedOnLock(tid)); }));
  gate->open.set();
  stopper.get();
  PipeRet r = connect.get();
  EXPECT_EQ(r.State, "running") << r.Msg;
  EXPECT_EQ(count(r), 1);
  EXPECT_TRUE(a_->registry->Started("od1"));
  EXPECT_EQ(m_->activeSessionCount("od1"), 1);
}

TEST_F(Sessions, RefusalsAndFailedStarts) {
  struct Case {
    std::string id, session;
    int code;
    std::string msg;
  } cases[] = {{"", "A", 1002, "missing deviceId/sessionId"},
               {"od1", "", 1002, "missing deviceId/sessionId"},
               {"nope", "A", 2101, "device not found"},
               {"ka1", "A", 2102, "device policy is not on_demand"}};
  for (const auto& c : cases) {
    PipeRet r = m_->connectDeviceBySession(c.id, c.session);
    EXPECT_EQ(r.Code, c.code) << c.id;
    EXPECT_EQ(r.Msg, c.msg);
    EXPECT_EQ(r.State, "error");
  }
  EXPECT_EQ(m_->activeSessionCount("ka1"), 0);

  PipeRet r = m_->connectDeviceBySession("wrongpw", "A");
  EXPECT_EQ(r.Code, 2201) << r.Msg;
  EXPECT_EQ(r.State, "error");
  // The start's refusal leaves the device's message empty: the reply says what it means.
  EXPECT_EQ(r.Msg, "connect failed: the box refused the device's password (boxPasswordErr)");
  EXPECT_EQ(count(r), 1);  // the session stays registered
}

TEST_F(Sessions, SimultaneousConnectsRunOneStart) {
  std::vector<std::thread> ts;
  std::vector<PipeRet> rs(4);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] { rs[i] = m_->connectDeviceBySession("od1", "s" + std::to_string(i)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(host_->starts.load(), 1);
  for (const auto& r : rs) EXPECT_EQ(r.State, "running") << r.Msg;
}

TEST_F(Sessions, QueryReportsStatesAndCodes) {
  PipeRet r = m_->queryDeviceStateForPipe("od1");  // configured, never started
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Msg, "ok");
  EXPECT_EQ(r.State, "");
  EXPECT_EQ(
      r.Data->dump(),
      R"({"activeSessionCount":0,"connState":"","connectPolicy":"on_demand","deviceState":""})");
  m_->connectDeviceBySession("od1", "A");
  r = m_->queryDeviceStateForPipe("od1");
  EXPECT_EQ(r.State, "started");
  EXPECT_EQ(r.Data->value("activeSessionCount", 0), 1);
  m_->connectDeviceBySession("wrongpw", "A");
  r = m_->queryDeviceStateForPipe("wrongpw");
  EXPECT_EQ(r.Code, 2201);
  EXPECT_EQ(r.State, "error");
  EXPECT_EQ(r.Msg, "the box refused the device's password (boxPasswordErr)");  // never "ok"
  EXPECT_EQ(m_->queryDeviceStateForPipe("").Code, 1002);
  EXPECT_EQ(m_->queryDeviceStateForPipe("nope").Code, 2101);
}

TEST_F(Sessions, IdleSessionsEndAndIdleKeepaliveDevicesSleep) {
  testsupport::LogCapture logs;
  m_->connectDeviceBySession("od1", "A");  // idle limit 600 s
  host_->startDevice("ka1");               // default limit 1800 s
  a_->clock.advance(599s);
  m_->checkIdleTimeoutSessions();
  m_->checkKeepaliveSleep();
  EXPECT_TRUE(a_->registry->Started("od1"));
  a_->clock.advance(1s);
  m_->checkIdleTimeoutSessions();
  EXPECT_FALSE(a_->registry->Started("od1"));
  EXPECT_TRUE(logs.contains(
      "disconnectDeviceBySession: deviceId=od1, sessionId=, force=true, reason=idle_timeout"));

  EXPECT_FALSE(a_->registry->IsSleeping("ka1"));
  a_->clock.advance(1200s);
  m_->checkKeepaliveSleep();
  EXPECT_TRUE(a_->registry->IsSleeping("ka1"));
  EXPECT_TRUE(logs.contains("checkKeepaliveSleep: pause device ka1 after 30m0s idle"));

  // The next local connection that brings data wakes it.
  net::DialResult c = net::dialTcp(Host::ipOf(1) + ":9100", net::deadlineAfter(10s));
  ASSERT_FALSE(c.err) << c.err.text;
  ASSERT_FALSE(net::writeAll(*c.conn, std::string("wake up")));
  EXPECT_TRUE(waitUntil([&] { return a_->registry->State("ka1").run == "started"; }));
  c.conn->close();
}

TEST_F(Sessions, NeverIdleLimitsKeepDevicesUp) {
  {
    std::lock_guard<std::mutex> lk(host_->mu);
    host_->entries[0].idleDisconnectSec = 0;  // od1: sessions never time out
    host_->entries[1].idleDisconnectSec = 0;  // ka1: never sleeps
  }
  m_->connectDeviceBySession("od1", "A");
  host_->startDevice("ka1");
  a_->clock.advance(24h);
  m_->checkIdleTimeoutSessions();
  m_->checkKeepaliveSleep();
  EXPECT_TRUE(a_->registry->Started("od1"));
  EXPECT_TRUE(a_->registry->Started("ka1"));
  EXPECT_FALSE(a_->registry->IsSleeping("ka1"));
}

TEST(SessionWatcherThread, RunsChecksAndDueStops) {
  auto a = testsupport::makeAgentEnv();
  ASSERT_TRUE(a);
  struct CountingHost : SessionHost {
    std::atomic<int> reads{0};
    std::vector<DeviceEntryView> deviceEntries() override {
      ++reads;
      return {};
    }
    void startDevice(const std::string&) override {}
    void stopLatencyCheck(const std::string&) override {}
  } host;
  SessionManager m(host, *a->registry, a->clock);
  SessionWatcher w(m, 20ms);
  EXPECT_TRUE(waitUntil([&] { return host.reads.load() >= 2; }));
  w.stop();
  EXPECT_EQ(formatDuration(1800s), "30m0s");
  EXPECT_EQ(formatDuration(180s), "3m0s");
  EXPECT_EQ(formatDuration(3700s), "1h1m40s");
  EXPECT_EQ(formatDuration(10s), "10s");
}
