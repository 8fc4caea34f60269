// The direct-path upkeep on real devices (test broker + simulated box on loopback) with
// a scripted preparation and scripted path clients, on the devices' fake clock: the
// outcomes of one check and their log lines, the 300-second throttle, a check already
// running, the skip flag, the path in use, Pause and Stop, checks after a network
// change, and the forwarding over the installed path.
#include "p2p/upkeep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/forward.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// A path client whose ping, speed and streams the test decides. Streams go straight to
// the simulated box (the box's own loopback address stands for its LAN address).
class ScriptedClient : public p2p::ProxyClient {
 public:
  // Each client takes its own copy when it is built, so a later change to the fixture's script_
  // reaches only the clients made after it.
  struct Script {
    bool pingFails = false;
    // Both defaults lie above the 0.3 limit of the speed check, so an unscripted p2p client
    // passes. In the cases below up = 0.31 is installed, while up = 0.3 is refused although down
    // is 9.
    double up = 1, down = 1;
    bool speedFails = false;
    bool openFails = false;
    std::string boxHost;
  };
  explicit ScriptedClient(Script s) : s_(std::move(s)) {}
  ~ScriptedClient() override = default;

  // Keeps only the port of target and swaps its host for boxHost, so a stream for port 9100 lands
  // on port 9100 of the simulated box. A failed dial is passed on through err.
  net::ConnPtr OpenTCPProxy(const std::string& target, net::Error& err) override {
    // Counted before the scripted refusal, so this is the number of attempts and not of streams
    // that opened.
    ++opened;
    if (s_.openFails) {
      err = {net::ErrKind::Other, "stream refused"};
      return nullptr;
    }
    std::string host;
    int port = 0;
    net::splitHostPort(target, host, port);
    auto d = net::dialTcp(net::joinHostPort(s_.boxHost, port), net::deadlineAfter(5s));
    err = d.err;
    return d.conn;
  }
  // The fixed 1500 microseconds are what the expected log lines show as 1.5ms. err is cleared
  // first, so an error left over from an earlier call cannot pass for a failed ping.
  net::Duration PingDuration(net::Error& err) override {
    ++pings;
    err = {};
    if (s_.pingFails) err = {net::ErrKind::Refused, "connection refused"};
    return s_.pingFails ? net::Duration{} : std::chrono::microseconds(1500);
  }
  // Moves no data: it notes the count and the limit it was asked for, so that a test can check
  // them, and answers with the scripted speeds, or with zero speeds and a time-out error.
  net::Error SpeedTest(int64_t count, net::Duration limit, double& up, double& down) override {
    speedCount = count;
    speedLimit = limit;
    up = s_.up;
    down = s_.down;
    if (s_.speedFails) {
      up = down = 0;
      return {net::ErrKind::Timeout, "i/o timeout"};
    }
    return {};
  }
  // Only counts. The client keeps answering afterwards, and the count lets a test tell a client
  // closed once from one closed twice or not at all.
  net::Error Close() override {
    ++closed;
    return {};
  }
  // Changes the copy inside this one client, which is how an installed path is made to die. The
  // flag is a plain bool, so set it between checks and not while another thread pings.
  void setPingFails(bool f) { s_.pingFails = f; }

  // Atomic because streams and checks that start from forwarded connections run outside the test's
  // thread.
  std::atomic<int> opened{0}, pings{0}, closed{0};
  int64_t speedCount = 0;
  net::Duration speedLimit{};

 private:
  Script s_;
};

// The preparation as the test scripts it; it can be held until the test lets it go.
struct ScriptedPrepare {
  // Guards the fields below while a check runs. The tests write result, hold and entered without
  // it, so they must do that before starting the check that reads them.
  std::mutex mu;
  std::condition_variable cv;
  p2p::PrepareResult result;
  int calls = 0;
  bool lastSkip = false;
  std::chrono::milliseconds lastLimit{0};
  std::string lastId, lastPassword;
  bool hold = false;
  // Stays true after the first call. A test that waits for a later call has to reset it first, or
  // waitEntered returns at once for the old one.
  bool entered = false;

  // Records the arguments and announces the call before it waits, so a test can see a check that
  // is still held. The wait gives up the mutex, which lets count() and release() run meanwhile,
  // and result is read only after the hold ends.
  p2p::PrepareResult operator()(const std::string& id, const std::string& pw,
                                std::chrono::milliseconds limit, bool skip) {
    std::unique_lock<std::mutex> lk(mu);
    ++calls;
    lastId = id;
    lastPassword = pw;
    lastLimit = limit;
    lastSkip = skip;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    return result;
  }
  // Clears the hold for good: later calls also pass straight through until a test sets it again. A
  // follow-up check after a held one relies on this.
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
  // False after 30 seconds without a call, so a check that does not reach the preparation fails
  // the test instead of hanging it.
  bool waitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 30s, [&] { return entered; });
  }
  int count() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
};

// Ties a real device registry, broker and box to an upkeep whose preparation and clients are
// scripted. Tests call tryP2P or recheck directly for a check in their own thread, or let a broker
// dial start one through the directPath hook.
class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testsupport::makeAgentEnv();
    // A fatal failure here leaves SetUp early, but TearDown still runs, so it has to cope with an
    // upkeep that was not made.
    ASSERT_TRUE(a_);
    core::setBrokerConnTimeout(10s);
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = a_->env->box->host();
    // The device's port 80 is served at 8080, where addWebPort opens the listener a few lines
    // down.
    d.portRemap[80] = 8080;
    a_->env->broker->setDevice("box1", d);
    ASSERT_FALSE(a_->env->box->addWebPort(8080));
    script_.boxHost = a_->env->box->host();
    makeUpkeep();
  }
  void TearDown() override {
    // Waits for background checks first, since they use the devices, the script and the client
    // lists of this fixture.
    if (upkeep_) upkeep_->join();
    a_.reset();  // devices and their tasks go before the upkeep they call
    upkeep_.reset();
  }

  // The hooks capture the fixture and read script_, p2pFails_ and prepare_ when they are called,
  // so a test can change the script between checks without building a new upkeep.
  void makeUpkeep() {
    p2p::UpkeepConfig c;
    // Wrapped in a lambda because ScriptedPrepare holds a mutex and cannot be copied into the
    // config. This way the tests and the upkeep also share the same object.
    c.prepare = [this](const std::string& id, const std::string& pw,
                       std::chrono::milliseconds limit,
                       bool skip) { return prepare_(id, pw, limit, skip); };
    c.newLanClient = [this](const std::string& ip) {
      lanIps_.push_back(ip);
      auto cl = std::make_shared<ScriptedClient>(script_);
      made_.push_back(cl);
      return cl;
    };
    c.newP2PClient = [this](const std::string& local, const std::string& remote) {
      p2pAddrs_.push_back(local + " " + remote);
      // The addresses are already recorded, but no client is added to made_, so a failed creation
      // leaves that list as it was.
      if (p2pFails_)
        return p2p::ProxyClient::NewResult{
            nullptr, {net::ErrKind::Timeout, "timeout: no recent network activity"}};
      auto cl = std::make_shared<ScriptedClient>(script_);
      made_.push_back(cl);
      return p2p::ProxyClient::NewResult{cl, {}};
    };
    upkeep_ = std::make_unique<p2p::PathUpkeep>(c);
    // Counts finished checks, so a test can wait for one a broker dial spawned.
    a_->registry->context().directPath = [this, entry = upkeep_->entry()](core::AgentDevice& d) {
      // The count rises after the check has returned, so a waiter that sees it knows the check is
      // over. Checks a test runs by calling tryP2P itself are not counted.
      entry(d);
      ++checksDone_;
    };
  }

  // Every id gets the same address and port 9100. The tests with several devices do not call Start
  // on them, and the forwarding test connects to this port.
  std::shared_ptr<core::AgentDevice> device(const std::string& id = "box1") {
    EXPECT_TRUE(a_->registry->Set(id, "pw", a_->localIp, 9100, 9100, false));
    return a_->registry->Get(id);
  }

  // The direct-path lines of the log, in order.
  static std::vector<std::string> p2pLines(const testsupport::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.rfind("[p2p] ", 0) == 0 || l.rfind("m.DisableP2P", 0) == 0) out.push_back(l);
    return out;
  }

  // Declared before upkeep_, so default destruction would remove the upkeep first. TearDown
  // therefore resets both by hand in the opposite order.
  std::unique_ptr<testsupport::AgentEnv> a_;
  std::unique_ptr<p2p::PathUpkeep> upkeep_;
  std::atomic<int> checksDone_{0};
  ScriptedPrepare prepare_;
  ScriptedClient::Script script_;
  bool p2pFails_ = false;
  std::vector<std::string> lanIps_, p2pAddrs_;
  // Keeps a reference to each client, so its counters can still be read after the upkeep has
  // closed and dropped it.
  std::vector<std::shared_ptr<ScriptedClient>> made_;
};

// Runs the check in the test's thread for each row and compares the complete list of direct-path
// lines, so an extra, missing or reordered line fails the row.
TEST_F(Upkeep, OutcomesOfOneCheck) {
  struct Case {
    const char* name;
    p2p::PrepareResult prepared;
    ScriptedClient::Script script;
    bool clientFails;
    std::string installed;  // the mode afterwards
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing found",
       {"", "", ""},
       {},
       false,
       "",
       {"[p2p] start p2p checking...", "m.DisableP2P false", "[p2p] stop p2p check"}},
      {"lan",
       {"lan", "", "192.168.7.20"},
       {},
       false,
       "lan",
       {"[p2p] start p2p checking...", "m.DisableP2P false", "[p2p] p2p method: lan  192.168.7.20",
        "[p2p] proxy ping: 1.5ms", "[p2p] stop p2p check"}},
      {"lan without port 80",
       {"lan", "", "192.168.7.20"},
       {.pingFails = true},
       false,
       "",
       {"[p2p] start p2p checking...", "m.DisableP2P false", "[p2p] p2p method: lan  192.168.7.20",
        "[p2p] proxy ping error: connection refused", "[p2p] stop p2p check"}},
      {"p2p fast enough",
       {"p2p", "0.0.0.0:40000", "198.51.100.6:50000"},
       {.up = 0.31, .down = 2},
       false,
       "p2p",
       {"[p2p] start p2p checking...", "m.DisableP2P false",
        "[p2p] p2p method: p2p 0.0.0.0:40000 198.51.100.6:50000", "[p2p] proxy ping: 1.5ms",
        "[p2p] proxy speed: 0.31 2", "[p2p] p2p ready", "[p2p] stop p2p check"}},
      {"p2p at exactly 0.3 MiB/s",
       {"p2p", "0.0.0.0:40000", "198.51.100.6:50000"},
       {.up = 0.3, .down = 9},
       false,
       "",
       {"[p2p] start p2p checking...", "m.DisableP2P false",
        "[p2p] p2p method: p2p 0.0.0.0:40000 198.51.100.6:50000", "[p2p] proxy ping: 1.5ms",
        "[p2p] proxy speed: 0.3 9", "[p2p] p2p speed not enough, disabled",
        "[p2p] stop p2p check"}},
      {"p2p speed test fails",
       {"p2p", "0.0.0.0:40000", "198.51.100.6:50000"},
       {.speedFails = true},
       false,
       "",
       {"[p2p] start p2p checking...", "m.DisableP2P false",
        "[p2p] p2p method: p2p 0.0.0.0:40000 198.51.100.6:50000", "[p2p] proxy ping: 1.5ms",
        "[p2p] proxy speed error: i/o timeout", "[p2p] stop p2p check"}},
      {"p2p client cannot be made",
       {"p2p", "0.0.0.0:40000", "198.51.100.6:50000"},
       {},
       true,
       "",
       {"[p2p] start p2p checking...", "m.DisableP2P false",
        "[p2p] p2p method: p2p 0.0.0.0:40000 198.51.100.6:50000",
        "[p2p] p2p new proxy client error: timeout: no recent network activity",
        "[p2p] stop p2p check"}},
      {"p2p ping fails",
       {"p2p", "0.0.0.0:40000", "198.51.100.6:50000"},
       {.pingFails = true},
       false,
       "",
       {"[p2p] start p2p checking...", "m.DisableP2P false",
        "[p2p] p2p method: p2p 0.0.0.0:40000 198.51.100.6:50000",
        "[p2p] proxy ping error: connection refused", "[p2p] stop p2p check"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per row (dev0, dev1 and so on) gives each check a device without a previous one.
    // With a shared device the 300-second throttle would silence every row after the first.
    auto dev = device("dev" + std::to_string(n++));
    prepare_.result = c.prepared;
    script_ = c.script;
    p2pFails_ = c.clientFails;
    made_.clear();
    testsupport::LogCapture log;
    upkeep_->tryP2P(*dev);
    EXPECT_EQ(p2pLines(log), c.lines);
    auto path = dev->getPath();
    EXPECT_EQ(path.mode, c.installed);
    // Mode and client belong together: either both are set or both are empty.
    EXPECT_EQ(static_cast<bool>(path.client), !c.installed.empty());
    EXPECT_EQ(prepare_.lastId, dev->DeviceId);
    EXPECT_EQ(prepare_.lastPassword, "pw");
    EXPECT_EQ(prepare_.lastLimit, 5000ms);
    // Empty for the rows where nothing is found or the p2p client cannot be made.
    if (!made_.empty()) {
      // A client that is not installed is closed at once.
      EXPECT_EQ(made_.back()->closed.load(), c.installed.empty() ? 1 : 0);
      // The speed test is expected only for p2p and only after a successful ping; a lan path is
      // installed on the ping alone.
      if (std::string(c.prepared.method) == "p2p" && !c.script.pingFails) {
        // 5242880 is 5 * 1024 * 1024.
        EXPECT_EQ(made_.back()->speedCount, 5242880);
        EXPECT_EQ(made_.back()->speedLimit, 2s);
      }
    }
    if (c.installed == "lan") {
      EXPECT_EQ(lanIps_.back(), "192.168.7.20");
    }
  }
}

TEST_F(Upkeep, ChecksAtMostOncePerFiveMinutesOnTheDeviceClock) {
  auto dev = device();
  prepare_.result = {"", "", ""};  // every check fails: failures are throttled too
  testsupport::LogCapture log;
  upkeep_->tryP2P(*dev);  // the zero time counts as long ago
  EXPECT_EQ(prepare_.count(), 1);
  // The time is stamped from the fake clock even though the check found nothing, which is why
  // failures are throttled too.
  EXPECT_EQ(dev->p2pLastCheck.load(), a_->clock.now());
  a_->clock.advance(299s);
  size_t lines = p2pLines(log).size();
  upkeep_->tryP2P(*dev);
  EXPECT_EQ(prepare_.count(), 1);
  EXPECT_EQ(p2pLines(log).size(), lines);  // silent
  // 299 s + 1 s makes exactly 300 s, so the limit itself already allows a new check.
  a_->clock.advance(1s);
  upkeep_->tryP2P(*dev);
  EXPECT_EQ(prepare_.count(), 2);
  // Another device has a throttle of its own.
  auto other = device("box2");
  upkeep_->tryP2P(*other);
  EXPECT_EQ(prepare_.count(), 3);
}

TEST_F(Upkeep, ASecondCheckWhileOneRunsReturnsAtOnce) {
  auto dev = device();
  prepare_.result = {"lan", "", "10.1.1.1"};
  prepare_.hold = true;
  std::thread first([&] { upkeep_->tryP2P(*dev); });
  ASSERT_TRUE(prepare_.waitEntered());
  // Capture starts once the first check is held inside the preparation, so its opening lines are
  // not in this log and the second call's single line can be compared exactly.
  testsupport::LogCapture log;
  upkeep_->tryP2P(*dev);  // returns without waiting for the first
  EXPECT_EQ(p2pLines(log), (std::vector<std::string>{"[p2p] tryP2P in progress..."}));
  prepare_.release();
  first.join();
  EXPECT_EQ(prepare_.count(), 1);
  EXPECT_EQ(dev->getPath().mode, "lan");
}

TEST_F(Upkeep, SkipFlagGoesToThePreparation) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag);
    // Separate ids again, so the second round is not throttled by the first.
    auto dev = device(flag ? "skip" : "noskip");
    dev->DisableP2P.store(flag);
    testsupport::LogCapture log;
    upkeep_->tryP2P(*dev);
    // The preparation is called with either value: the flag is handed on and does not stop the
    // check itself.
    EXPECT_EQ(prepare_.lastSkip, flag);
    EXPECT_TRUE(log.contains(std::string("m.DisableP2P ") + (flag ? "true" : "false")));
  }
}

TEST_F(Upkeep, PathInUseIsPingedAndRenewedWhenDead) {
  auto dev = device();
  prepare_.result = {"lan", "", "10.1.1.1"};
  upkeep_->tryP2P(*dev);
  ASSERT_EQ(dev->getPath().mode, "lan");
  auto first = made_.back();

  // Alive: kept, no preparation.
  a_->clock.advance(300s);
  // Stays open for the rest of the test and collects the lines of the later checks too. Only this
  // first comparison can be exact; the one below searches.
  testsupport::LogCapture log;
  upkeep_->tryP2P(*dev);
  EXPECT_EQ(p2pLines(log), (std::vector<std::string>{"[p2p] start p2p checking...",
                                                     "[p2p] current p2p conn still alive: 1.5ms",
                                                     "[p2p] stop p2p check"}));
  EXPECT_EQ(prepare_.count(), 1);

  // Dead, and nothing new found: the pair stays until something replaces it.
  first->setPingFails(true);
  prepare_.result = {"", "", ""};
  // Each step needs another 300 s to get past the throttle. The checks fall at 0, 300, 600 and 900
  // s, and the one at 300 s needs no preparation because the path answers its ping.
  a_->clock.advance(300s);
  upkeep_->tryP2P(*dev);
  EXPECT_TRUE(log.contains("[p2p] current p2p conn die, renew one: connection refused"));
  EXPECT_EQ(prepare_.count(), 2);
  EXPECT_EQ(dev->getPath().client, first);

  // Dead, and a new path found: it replaces the old one, which is closed.
  prepare_.result = {"p2p", "0.0.0.0:1", "198.51.100.6:2"};
  a_->clock.advance(300s);
  upkeep_->tryP2P(*dev);
  auto path = dev->getPath();
  EXPECT_EQ(path.mode, "p2p");
  EXPECT_NE(path.client, first);
  EXPECT_EQ(first->closed.load(), 1);
}

TEST_F(Upkeep, PauseAndStopWithItsFlagLetTheNextCheckRunAtOnce) {
  prepare_.result = {"lan", "", "10.1.1.1"};
  auto dev = device();
  ASSERT_FALSE(a_->registry->Start("box1", true).second);  // the start runs the check
  EXPECT_EQ(prepare_.count(), 1);
  ASSERT_EQ(dev->getPath().mode, "lan");
  auto client = made_.back();

  // The steps run in order and build on each other. The preparation count starts at 1, stays 1
  // after the Stop that keeps the path, and becomes 2 and then 3, because each drop is followed by
  // a check that installs a path again.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool runsAtOnce;
  } steps[] = {
      {"stop keeping the path", [&] { a_->registry->Stop("box1", false); }, false},
      {"stop dropping the path", [&] { a_->registry->Stop("box1", true); }, true},
      {"pause",
       [&] {
         ASSERT_FALSE(a_->registry->Start("box1", false).second);
         ASSERT_FALSE(a_->registry->Pause("box1").second);
       },
       true},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    int before = prepare_.count();
    s.act();
    if (s.runsAtOnce) {
      EXPECT_TRUE(dev->getPath().mode.empty());
      // Dropping the path also puts the last check back to the zero time, and that is what lets
      // the next check through on an unmoved clock.
      EXPECT_EQ(dev->p2pLastCheck.load(), core::SysTime{});
    }
    upkeep_->tryP2P(*dev);  // the clock has not moved
    EXPECT_EQ(prepare_.count(), before + (s.runsAtOnce ? 1 : 0));
  }
  EXPECT_GE(client->closed.load(), 1);  // the first Stop with its flag closed it
}

TEST_F(Upkeep, PauseDuringACheckKeepsItsOutcomeOut) {
  auto dev = device();
  ASSERT_FALSE(a_->registry->Start("box1", false).second);
  prepare_.result = {"lan", "", "10.1.1.1"};
  prepare_.hold = true;
  std::thread check([&] { upkeep_->tryP2P(*dev); });
  ASSERT_TRUE(prepare_.waitEntered());
  // The pause falls between the start of the preparation and its result, so the check must notice
  // on its own that the path it is about to install is no longer wanted.
  ASSERT_FALSE(a_->registry->Pause("box1").second);
  testsupport::LogCapture log;
  prepare_.release();
  check.join();
  EXPECT_TRUE(dev->getPath().mode.empty());
  ASSERT_FALSE(made_.empty());
  // The client is made only after the release, when the device is already paused, and must be
  // closed rather than left open.
  EXPECT_EQ(made_.back()->closed.load(), 1);
  EXPECT_TRUE(log.contains("[p2p] path dropped during the check, not installed: lan"));
}

TEST_F(Upkeep, RecheckIgnoresTheIntervalAndFollowsARunningCheck) {
  auto dev = device();
  prepare_.result = {"", "", ""};
  upkeep_->tryP2P(*dev);
  EXPECT_EQ(prepare_.count(), 1);
  upkeep_->recheck(*dev);  // no time has passed
  EXPECT_EQ(prepare_.count(), 2);

  // While a check runs, a recheck makes it run once more when it ends.
  prepare_.hold = true;
  // The two earlier checks left this true; without the reset the wait below would not wait for the
  // held run.
  prepare_.entered = false;
  std::thread running([&] { upkeep_->recheck(*dev); });
  ASSERT_TRUE(prepare_.waitEntered());
  // Returns while the other run is still held. If it waited instead, the test would block here,
  // since the release comes later in this same thread.
  upkeep_->recheck(*dev);
  upkeep_->recheck(*dev);  // asked twice while running: one more run
  prepare_.release();
  running.join();
  // Two checks before, the held one, and one follow-up for both requests: 2 + 1 + 1 = 4.
  EXPECT_EQ(prepare_.count(), 4);
}

// Unlike tryP2P, which leaves a dead pair in place when nothing new is found, recheck clears and
// closes it, so that forwarding goes to the broker.
TEST_F(Upkeep, RecheckClearsADeadPathThatNothingReplaces) {
  auto dev = device();
  prepare_.result = {"lan", "", "10.1.1.1"};
  upkeep_->tryP2P(*dev);
  auto client = made_.back();
  ASSERT_EQ(dev->getPath().mode, "lan");
  client->setPingFails(true);
  prepare_.result = {"", "", ""};
  testsupport::LogCapture log;
  upkeep_->recheck(*dev);
  EXPECT_TRUE(dev->getPath().mode.empty());
  EXPECT_FALSE(dev->getPath().client);
  EXPECT_EQ(client->closed.load(), 1);
  auto lines = p2pLines(log);
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "[p2p] direct path dead after a network change, using the broker");
  EXPECT_EQ(lines.back(), "[p2p] stop p2p check");
}

TEST_F(Upkeep, RecheckAllCoversTheStartedDevices) {
  prepare_.result = {"", "", ""};
  auto a = device("boxA");
  auto b = device("boxB");
  auto c = device("boxC");
  a->setConnState(core::state::kStarted);
  b->setConnState(core::state::kStarted);
  c->setConnState(core::state::kSleeping);
  // Puts both started devices inside their interval, so the later count also shows that recheckAll
  // ignores it. boxC has had no check; if it were included, the count would grow by 3 instead of
  // 2.
  upkeep_->tryP2P(*a);
  upkeep_->tryP2P(*b);
  int before = prepare_.count();
  upkeep_->recheckAll(*a_->registry);
  // The rechecks run in the background; the count is final only after this wait.
  upkeep_->join();
  EXPECT_EQ(prepare_.count(), before + 2);
}

TEST_F(Upkeep, ForwardingUsesThePathAndFallsBackToTheBroker) {
  prepare_.result = {"lan", "", "10.1.1.1"};
  auto dev = device();
  ASSERT_FALSE(a_->registry->Start("box1", true).second);
  ASSERT_EQ(dev->getPath().mode, "lan");
  // Sends data through the local port, closes, and waits until the box has seen one more
  // connection end, so the received data is complete when compared. It works the same over either
  // route; the handshake count tells which one was used.
  auto job = [&](const std::string& data) {
    size_t before = a_->env->box->connections(9100);
    auto c = net::dialTcp(a_->localIp + ":9100", net::deadlineAfter(10s));
    ASSERT_FALSE(c.err);
    ASSERT_FALSE(net::writeAll(*c.conn, data));
    c.conn->close();
    ASSERT_TRUE(a_->env->box->waitEnded(9100, before + 1, 30s));
    EXPECT_EQ(a_->env->box->received(9100).back().data, data);
  };
  // Taken after Start, so handshakes made while starting do not count. A direct job leaves the
  // number unchanged and a job through the broker adds one.
  long handshakes = a_->env->broker->handshakes();
  job("over the direct path");
  EXPECT_EQ(a_->env->broker->handshakes(), handshakes);
  EXPECT_EQ(made_.back()->opened.load(), 1);

  // The path stops opening streams: this job goes through the broker and the pair is
  // cleared; the broker dial asks for a check, which the interval holds back.
  script_.openFails = true;
  // The installed client has its own copy of the script and would go on opening streams, so a new
  // failing client has to take its place.
  auto failing = std::make_shared<ScriptedClient>(script_);
  dev->setPath("lan", failing);
  // Read before the job, because the check started by its broker dial may finish before the next
  // statement.
  int checks = checksDone_.load();
  job("through the broker");
  EXPECT_EQ(a_->env->broker->handshakes(), handshakes + 1);
  EXPECT_TRUE(dev->getPath().mode.empty());
  // The clock must not move before that check has run, or it would find the path.
  ASSERT_TRUE(waitUntil([&] { return checksDone_.load() > checks; }));
  EXPECT_EQ(prepare_.count(), 1);  // the background check had nothing to do

  // Five minutes later the next broker dial's check finds the path again.
  script_.openFails = false;
  a_->clock.advance(300s);
  job("through the broker again");
  // The job itself still went through the broker; the check its dial started installs the path in
  // the background, so the test has to wait for it.
  ASSERT_TRUE(waitUntil([&] { return dev->getPath().mode == "lan"; }));
  EXPECT_EQ(prepare_.count(), 2);
  job("direct again");
  // Still 2, one for each of the two broker jobs, so the last job went over the renewed path.
  EXPECT_EQ(a_->env->broker->handshakes(), handshakes + 2);
}

}  // namespace
