// Device lifecycle and registry: notification sequences, the refusal breaker on a fake
// clock, sleep and wake, busy addresses, restarts on the same ports, unknown ids, and
// the latency probe's result table.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/forward.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/dns_server.h"

using namespace core;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testsupport::makeAgentEnv();
    ASSERT_TRUE(a_);
    setBrokerConnTimeout(10s);
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = a_->env->box->host();
    d.portRemap[80] = 8080;
    d.flow.CloudVersion = "5.1";
    a_->env->broker->setDevice("box1", d);
    ASSERT_FALSE(a_->env->box->addWebPort(8080));
    rec_ = std::make_unique<testsupport::HookRecorder>(*a_->registry);
  }
  void TearDown() override {
    a_.reset();  // stops the devices while the recorder still listens
    rec_.reset();
  }
  std::string addr(int port) { return a_->localIp + ":" + std::to_string(port); }
  void setMappings(const std::string& id, const std::string& pw) {
    ASSERT_TRUE(a_->registry->Set(id, pw, a_->localIp, 28000, 80, false));
    ASSERT_TRUE(a_->registry->Set(id, pw, a_->localIp, 9100, 9100, false));
  }
  // Sends data on a local port and returns once the agent has closed or relayed it.
  void poke(int port, const std::string& data = "x") {
    auto c = net::dialTcp(addr(port), net::deadlineAfter(10s));
    ASSERT_FALSE(c.err) << c.err.text;
    ASSERT_FALSE(net::writeAll(*c.conn, data));
    c.conn->close();
  }
  std::unique_ptr<testsupport::AgentEnv> a_;
  std::unique_ptr<testsupport::HookRecorder> rec_;
};

}  // namespace

TEST_F(Lifecycle, StartAndStopNotifyInTableOrder) {
  setMappings("box1", "pw");
  auto [found, err] = a_->registry->Start("box1", false);
  ASSERT_TRUE(found);
  ASSERT_FALSE(err) << err.text;
  ASSERT_TRUE(rec_->waitFor("run started"));
  std::vector<std::string> want = {
      "device pending ",
      "proxy " + addr(28000) + " pending ",
      "proxy " + addr(28000) + " ok ",
      "proxy " + addr(9100) + " pending ",
      "proxy " + addr(9100) + " ok ",
      "device ok ",
  };
  auto got = rec_->events();
  std::vector<std::string> nonRun;
  for (auto& e : got)
    if (e.rfind("run ", 0) != 0) nonRun.push_back(e);
  // Listeners open in parallel: compare per mapping, and the device's "ok" comes last.
  auto proxyOf = [&](int port) {
    std::vector<std::string> out;
    for (auto& e : nonRun)
      if (e.find(addr(port)) != std::string::npos) out.push_back(e);
    return out;
  };
  EXPECT_EQ(nonRun.front(), "device pending ");
  EXPECT_EQ(nonRun.back(), "device ok ");
  EXPECT_EQ(proxyOf(28000), (std::vector<std::string>{want[1], want[2]}));
  EXPECT_EQ(proxyOf(9100), (std::vector<std::string>{want[3], want[4]}));
  EXPECT_EQ(rec_->events("run "), (std::vector<std::string>{"run starting", "run started"}));
  EXPECT_TRUE(a_->registry->Started("box1"));
  EXPECT_EQ(a_->registry->Get("box1")->DeviceInfo.Snapshot().CloudVersion, "5.1");
  auto [idle, since] = a_->registry->IsLocalIdle("box1");
  EXPECT_TRUE(idle);
  EXPECT_EQ(since, a_->clock.now());

  rec_->clear();
  EXPECT_FALSE(a_->registry->Stop("box1", true).second);
  ASSERT_TRUE(rec_->waitFor("run stopped"));
  ASSERT_TRUE(rec_->waitFor("proxy " + addr(9100) + " pending "));
  ASSERT_TRUE(rec_->waitFor("proxy " + addr(28000) + " pending "));
  EXPECT_EQ(rec_->events("run "), (std::vector<std::string>{"run stopping", "run stopped"}));
  EXPECT_EQ(rec_->events("device "), (std::vector<std::string>{"device pending "}));
  // Stop again: no error, nothing left to close.
  EXPECT_FALSE(a_->registry->Stop("box1", true).second);
  auto [idle2, since2] = a_->registry->IsLocalIdle("box1");
  EXPECT_TRUE(idle2);
  EXPECT_EQ(since2, SysTime{});
  // Stop then Start on the same ports works.
  EXPECT_FALSE(a_->registry->Start("box1", false).second);
  poke(9100, "after restart");
  ASSERT_TRUE(a_->env->box->waitEnded(9100, 1, 60s));
  EXPECT_EQ(a_->env->box->received(9100).back().data, "after restart");
}

TEST_F(Lifecycle, ProbeRefusalFailsTheStartWithoutListeners) {
  setMappings("box1", "wrong");
  auto [found, err] = a_->registry->Start("box1", false);
  EXPECT_TRUE(found);
  EXPECT_TRUE(err);
  ASSERT_TRUE(rec_->waitFor("run started"));
  auto st = a_->registry->State("box1");
  EXPECT_EQ(st.run, "started");
  EXPECT_EQ(st.device, "boxPasswordErr");
  EXPECT_EQ(st.msg, "");  // only unknownErr and boxBadVersion carry the broker's text
  EXPECT_FALSE(canConnectPort(addr(9100), 1s));
  EXPECT_EQ(rec_->events("device "),
            (std::vector<std::string>{"device pending ", "device boxPasswordErr "}));
  // The next Start goes through without a Stop, with the new password (the mapping
  // itself is not changed on a device that is not stopped).
  EXPECT_FALSE(a_->registry->Set("box1", "pw", a_->localIp, 9100, 9100, false));
  EXPECT_FALSE(a_->registry->Start("box1", false).second);
  EXPECT_EQ(a_->registry->State("box1").device, "ok");
}

TEST_F(Lifecycle, BusyAddressIsPortInUseAndTheOtherMappingsStart) {
  net::Error err;
  auto squatter = net::TcpListener::listen(addr(28000), err);
  ASSERT_TRUE(squatter) << err.text;
  setMappings("box1", "pw");
  EXPECT_FALSE(a_->registry->Start("box1", false).second);
  auto ports = a_->registry->PortState("box1").second;
  EXPECT_EQ(ports.at(a_->localIp + ":28000@80"), "portInUse");
  EXPECT_EQ(ports.at(a_->localIp + ":9100@9100"), "ok");
  EXPECT_EQ(a_->registry->State("box1").device, "ok");
}

// A mapping whose address was busy at the start listens once the address is free again
// (RelistenBusy, the retry's step); a stopped device is not listened on.
TEST_F(Lifecycle, BusyAddressFreedLaterIsListenedOnAgain) {
  net::Error err;
  auto squatter = net::TcpListener::listen(addr(9100), err);
  ASSERT_TRUE(squatter) << err.text;
  setMappings("box1", "pw");
  EXPECT_FALSE(a_->registry->Start("box1", false).second);
  const std::string key = a_->localIp + ":9100@9100";
  EXPECT_EQ(a_->registry->PortState("box1").second.at(key), "portInUse");
  EXPECT_EQ(a_->registry->RelistenBusy("box1"), 1);  // still busy
  EXPECT_EQ(a_->registry->PortState("box1").second.at(key), "portInUse");

  squatter->close();
  rec_->clear();
  EXPECT_EQ(a_->registry->RelistenBusy("box1"), 0);
  EXPECT_EQ(a_->registry->PortState("box1").second.at(key), "ok");
  EXPECT_EQ(rec_->events("proxy "), (std::vector<std::string>{"proxy " + addr(9100) + " pending ",
                                                              "proxy " + addr(9100) + " ok "}));
  EXPECT_EQ(a_->registry->RelistenBusy("box1"), 0);  // nothing busy: nothing done
  size_t jobsBefore = a_->env->box->connections(9100);
  poke(9100, "job");
  ASSERT_TRUE(a_->env->box->waitEnded(9100, jobsBefore + 1, 60s));
  EXPECT_EQ(a_->env->box->received(9100).back().data, "job");

  // Stopped: nothing is listened on, even a mapping still marked busy.
  squatter = net::TcpListener::listen(addr(9101), err);
  ASSERT_TRUE(squatter) << err.text;
  ASSERT_FALSE(a_->registry->Stop("box1", false).second);
  ASSERT_TRUE(a_->registry->Set("box1", "pw", a_->localIp, 9101, 9101, false));
  EXPECT_FALSE(a_->registry->Start("box1", false).second);
  ASSERT_FALSE(a_->registry->Stop("box1", false).second);
  squatter->close();
  EXPECT_EQ(a_->registry->RelistenBusy("box1"), 0);
  EXPECT_FALSE(a_->registry->Listening("box1"));
  EXPECT_FALSE(canConnectPort(addr(9101), 1s));
}

// A Stop that comes while the start's probe waits on the broker wins: the start ends
// without writing "started" or "ok" and opens no listener, whatever the broker answers.
TEST_F(Lifecycle, StopWhileTheStartWaitsOnTheBrokerKeepsTheDeviceStopped) {
  struct Case {
    const char* name;
    std::string brokerPassword;
  } cases[] = {{"probe accepted", "pw"}, {"probe refused", "changed"}};
  setMappings("box1", "pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<net::Event>();
    peers::BrokerDevice d;
    d.password = c.brokerPassword;
    d.boxHost = a_->env->box->host();
    d.portRemap[80] = 8080;
    d.holdUntil = release;
    a_->env->broker->setDevice("box1", d);
    size_t linesBefore = a_->env->broker->lines().size();
    rec_->clear();
    std::thread start([&] { a_->registry->Start("box1", false); });
    ASSERT_TRUE(waitUntil([&] { return a_->env->broker->lines().size() > linesBefore; }));
    EXPECT_FALSE(a_->registry->Stop("box1", false).second);
    ASSERT_TRUE(rec_->waitFor("run stopped"));
    EXPECT_EQ(a_->registry->WaitStartFinished("box1"), "stopped");
    rec_->clear();
    release->set();
    start.join();
    auto st = a_->registry->State("box1");
    EXPECT_EQ(st.run, "stopped");
    EXPECT_EQ(st.device, "pending");
    EXPECT_EQ(rec_->events("run "), std::vector<std::string>{});
    EXPECT_EQ(rec_->events("device "), std::vector<std::string>{});
    EXPECT_EQ(rec_->events("proxy "), std::vector<std::string>{});
    EXPECT_FALSE(a_->registry->Listening("box1"));
    EXPECT_FALSE(canConnectPort(addr(9100), 1s));
  }
}

TEST_F(Lifecycle, MappingSetRulesWhileRunning) {
  setMappings("box1", "pw");
  auto dev = a_->registry->Get("box1");
  ASSERT_FALSE(a_->registry->Start("box1", false).second);
  EXPECT_TRUE(dev->Set(a_->localIp, 9101, 9101));   // new pair: appended
  EXPECT_FALSE(dev->Set(a_->localIp, 9100, 9999));  // existing pair while started
  EXPECT_EQ(dev->findProxy(a_->localIp, 9100)->RemotePort.load(), 9100);
  a_->registry->Stop("box1", true);
  EXPECT_TRUE(dev->Set(a_->localIp, 9100, 9999));
  EXPECT_EQ(dev->findProxy(a_->localIp, 9100)->RemotePort.load(), 9999);
}

TEST_F(Lifecycle, SleepAndWakeOnFirstData) {
  setMappings("box1", "pw");
  ASSERT_FALSE(a_->registry->Start("box1", false).second);
  ASSERT_TRUE(rec_->waitFor("run started"));
  ASSERT_FALSE(a_->registry->Pause("box1").second);
  EXPECT_TRUE(a_->registry->IsSleeping("box1"));
  auto again = a_->registry->Pause("box1");
  EXPECT_EQ(again.second.text, "pause: device not in started state, current=sleeping");
  ASSERT_TRUE(rec_->waitFor("run sleeping"));
  rec_->clear();
  // Silent connections do not wake it.
  {
    auto c = net::dialTcp(addr(9100), net::deadlineAfter(5s));
    c.conn->close();
  }
  poke(9100, "wake up");
  ASSERT_TRUE(a_->env->box->waitEnded(9100, 1, 60s));
  ASSERT_TRUE(rec_->waitFor("run started"));
  EXPECT_EQ(rec_->events("run "), (std::vector<std::string>{"run starting", "run started"}));
  EXPECT_TRUE(a_->registry->Started("box1"));
}

TEST_F(Lifecycle, RefusedWakeOpensTheBreakerAndStopsTheDevice) {
  setMappings("box1", "pw");
  ASSERT_FALSE(a_->registry->Start("box1", false).second);
  ASSERT_FALSE(a_->registry->Pause("box1").second);
  // The box's password changes on the broker while the device sleeps.
  peers::BrokerDevice d;
  d.password = "changed";
  d.boxHost = a_->env->box->host();
  a_->env->broker->setDevice("box1", d);
  poke(9100);
  ASSERT_TRUE(rec_->waitFor("run stopped"));
  EXPECT_EQ(a_->registry->State("box1").run, "stopped");
  auto dev = a_->registry->Get("box1");
  auto [bs, bm, open] = dev->breakerTripped();
  EXPECT_TRUE(open);
  EXPECT_EQ(bs, "boxPasswordErr");
  EXPECT_EQ(bm, "password not match");
}

TEST_F(Lifecycle, BreakerHoldsBrokerDialsForSixtySecondsAfterTheLastRefusal) {
  setMappings("box1", "pw");
  ASSERT_FALSE(a_->registry->Start("box1", false).second);
  auto dev = a_->registry->Get("box1");
  dev->tripBreaker("boxBanned", "first");
  a_->clock.advance(30s);
  dev->tripBreaker("boxOfflineNotExist", "second");
  a_->clock.advance(59s);  // 89 s after the first refusal, 59 s after the second
  auto [s, m, open] = dev->breakerTripped();
  EXPECT_TRUE(open);
  EXPECT_EQ(s, "boxOfflineNotExist");
  EXPECT_EQ(m, "second");
  // While open, connections are closed without a broker dial and show the refusal.
  long before = a_->env->broker->handshakes();
  poke(9100);
  ASSERT_TRUE(
      waitUntil([&] { return a_->registry->State("box1").device == "boxOfflineNotExist"; }));
  EXPECT_EQ(a_->env->broker->handshakes(), before);
  a_->clock.advance(2s);
  EXPECT_FALSE(std::get<2>(dev->breakerTripped()));
  poke(9100, "through again");
  ASSERT_TRUE(a_->env->box->waitEnded(9100, 1, 60s));
  EXPECT_EQ(a_->registry->State("box1").device, "ok");
}

// The broker's address comes from a DNS server. When the box's name stops resolving
// while the zone still does, connections end with "boxAccountErr" and the breaker opens
// (no broker dial for a minute); when nothing resolves the state is "boxDnsResolveFail",
// which is no refusal and opens nothing; once the name is back, jobs go through.
TEST_F(Lifecycle, ResolverFailuresReachTheDeviceState) {
  peers::DnsServer dns(testsupport::loopbackHost(12) + ":0");
  ASSERT_FALSE(dns.start());
  core::ResolverConfig rc;
  rc.zone = a_->env->zone;
  rc.useSystemResolver = false;
  rc.publicResolvers = {dns.addr()};
  auto resolver = std::make_shared<core::BrokerResolver>(rc, a_->clock);
  core::BrokerConfig bc;
  bc.caFile = a_->env->pki.caFile;
  bc.machineId = "0123abcd-0000-4000-8000-00000000abcd";
  core::BrokerLink link(bc, resolver);
  core::CoreContext ctx;
  ctx.link = &link;
  ctx.clock = &a_->clock;
  core::Registry registry(ctx);

  // The name carries the clock's millisecond; the fake clock only moves by whole seconds.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(a_->clock.now().time_since_epoch())
          .count() %
      1000;
  const std::string boxName = "box1-" + std::to_string(ms) + ".wp." + a_->env->zone;
  std::string broker = a_->env->broker->addr();
  broker = broker.substr(0, broker.rfind(':'));
  dns.set(boxName, {broker});
  dns.set("www." + a_->env->zone, {"127.4.4.4"});
  ASSERT_TRUE(registry.Set("box1", "pw", a_->localIp, 28000, 80, false));
  ASSERT_TRUE(registry.Set("box1", "pw", a_->localIp, 9100, 9100, false));
  ASSERT_FALSE(registry.Start("box1", false).second);
  auto dev = registry.Get("box1");
  auto stateIs = [&](const std::string& s) {
    return waitUntil([&] { return registry.State("box1").device == s; });
  };

  dns.set(boxName, {});
  resolver->dropCachedAddresses();
  long handshakes = a_->env->broker->handshakes();
  poke(9100);
  ASSERT_TRUE(stateIs("boxAccountErr")) << registry.State("box1").device;
  EXPECT_TRUE(std::get<2>(dev->breakerTripped()));
  EXPECT_EQ(std::get<0>(dev->breakerTripped()), "boxAccountErr");
  EXPECT_EQ(a_->env->broker->handshakes(), handshakes);

  dns.set("www." + a_->env->zone, {});
  a_->clock.advance(61s);
  ASSERT_FALSE(std::get<2>(dev->breakerTripped()));
  poke(9100);
  ASSERT_TRUE(stateIs("boxDnsResolveFail")) << registry.State("box1").device;
  EXPECT_FALSE(std::get<2>(dev->breakerTripped()));

  dns.set(boxName, {broker});
  size_t before = a_->env->box->connections(9100);
  poke(9100, "through again");
  ASSERT_TRUE(a_->env->box->waitEnded(9100, before + 1, 60s));
  EXPECT_EQ(a_->env->box->received(9100).back().data, "through again");
  EXPECT_TRUE(stateIs("ok"));
}

TEST_F(Lifecycle, UnknownIdsAnswerQuietly) {
  auto& r = *a_->registry;
  EXPECT_EQ(r.Start("nobody", false).second.text, "not exist");
  EXPECT_FALSE(r.Start("nobody", false).first);
  EXPECT_EQ(r.Stop("nobody", true).second.text, "not exist");
  EXPECT_EQ(r.Pause("nobody").second.text, "not exist");
  EXPECT_FALSE(r.State("nobody").found);
  EXPECT_EQ(r.WaitStartFinished("nobody"), "unknownErr");
  auto lat = r.Latency("nobody", 2s, false);
  EXPECT_EQ(lat.ms, 0);
  EXPECT_FALSE(lat.canRetry);
  EXPECT_FALSE(lat.err);
  EXPECT_EQ(r.ActiveConnCount("nobody"), 0);
  EXPECT_FALSE(r.PortState("nobody").first);
  EXPECT_FALSE(r.IsLocalIdle("nobody").first);
}

TEST_F(Lifecycle, RegistryGetOrCreateAndCompressFlag) {
  auto& r = *a_->registry;
  EXPECT_TRUE(r.Set("dev", "a", a_->localIp, 1000, 80, true));
  EXPECT_TRUE(r.Set("dev", "b", a_->localIp, 1001, 9100, false));
  EXPECT_TRUE(r.Set("DEV", "c", a_->localIp, 1000, 80, true));  // byte-exact keys
  auto dev = r.Get("dev");
  EXPECT_FALSE(dev->UseCompress.load());
  EXPECT_EQ(dev->deviceKey(), "b");
  EXPECT_EQ(dev->proxies().size(), 2u);
  EXPECT_NE(r.Get("DEV"), dev);
  EXPECT_EQ(r.WaitStartFinished("dev"), "stopped");
  // Concurrent get-or-create of one new id ends with one record.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { r.Set("race", "pw", a_->localIp, 2000 + i, 80, false); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.Get("race")->proxies().size(), 8u);
  size_t races = 0;
  for (auto& t : r.Iter()) races += t.Key == "race";
  EXPECT_EQ(races, 1u);
  EXPECT_EQ(cmap::fnv32(""), 2166136261u);
  EXPECT_EQ(cmap::fnv32("a"), (2166136261u * 16777619u) ^ 'a');
}

TEST_F(Lifecycle, LatencyResultTable) {
  auto& r = *a_->registry;
  setMappings("box1", "pw");
  auto lat = r.Latency("box1", 2s, false);
  EXPECT_EQ(lat.ms, -1);
  EXPECT_FALSE(lat.canRetry);
  EXPECT_EQ(lat.err.text, "stopped");

  ASSERT_FALSE(r.Start("box1", false).second);
  lat = r.Latency("box1", 5s, true);
  EXPECT_FALSE(lat.err) << lat.err.text;
  EXPECT_GE(lat.ms, 0);
  EXPECT_TRUE(lat.canRetry);
  EXPECT_GE(a_->env->box->webRequests(), 1);

  // A working probe clears a stale broker failure.
  auto dev = r.Get("box1");
  dev->setDeviceState("connBrokerFail", "earlier");
  rec_->clear();
  lat = r.Latency("box1", 5s, true);
  EXPECT_FALSE(lat.err);
  EXPECT_EQ(rec_->events("device "), (std::vector<std::string>{"device ok "}));

  struct Case {
    StateT device;
    int ms;
    bool retry;
    std::string err;
  } cases[] = {{"boxBanned", -2, false, "box in bad state"},
               {"boxPasswordErr", -2, false, "box in bad state"},
               {"boxAccountErr", -2, false, "box in bad state"}};
  for (const auto& c : cases) {
    dev->setDeviceState(c.device, "");
    lat = r.Latency("box1", 2s, false);
    EXPECT_EQ(lat.ms, c.ms) << c.device;
    EXPECT_EQ(lat.canRetry, c.retry) << c.device;
    EXPECT_EQ(lat.err.text, c.err) << c.device;
  }
  dev->setDeviceState("ok", "");

  dev->findProxy(a_->localIp, 28000)->setState("portInUse", "");
  lat = r.Latency("box1", 2s, false);
  EXPECT_EQ(lat.err.text, "portInUse");
  EXPECT_FALSE(lat.canRetry);
  dev->findProxy(a_->localIp, 28000)->setState("ok", "");

  ASSERT_FALSE(r.Pause("box1").second);
  lat = r.Latency("box1", 2s, false);
  EXPECT_EQ(lat.ms, -1);
  EXPECT_TRUE(lat.canRetry);
  EXPECT_EQ(lat.err.text, "not started yet");
}

TEST_F(Lifecycle, LatencyFailuresRefusedTimeoutAndNoWebMapping) {
  auto& r = *a_->registry;
  // No web mapping: the request cannot be sent.
  ASSERT_TRUE(r.Set("noweb", "pw", a_->localIp, 9300, 9100, false));
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = a_->env->box->host();
  d.portRemap[80] = 8080;
  a_->env->broker->setDevice("noweb", d);
  ASSERT_FALSE(r.Start("noweb", false).second);
  auto lat = r.Latency("noweb", 2s, false);
  EXPECT_EQ(lat.ms, -2);
  EXPECT_TRUE(lat.canRetry);
  EXPECT_EQ(lat.err.text, "unknownErr");

  // The listener is gone (started state kept): refused.
  setMappings("box1", "pw");
  ASSERT_FALSE(r.Start("box1", false).second);
  auto dev = r.Get("box1");
  {
    std::lock_guard<std::mutex> lk(dev->findProxy(a_->localIp, 28000)->poolMu);
    dev->findProxy(a_->localIp, 28000)->listener->close();
  }
  lat = r.Latency("box1", 2s, false);
  EXPECT_EQ(lat.err.text, "connection refused");
  EXPECT_TRUE(lat.canRetry);

  // A web port that never answers: the probe's own limit.
  net::Error err;
  auto mute = net::TcpListener::listen(a_->localIp + ":9400", err);
  ASSERT_TRUE(mute);
  // The device's web mapping points at a listener that accepts and never answers.
  ASSERT_TRUE(r.Set("mute2", "pw", a_->localIp, 9400, 80, false));
  r.Get("mute2")->setConnState("started");
  auto t0 = net::Clock::now();
  lat = r.Latency("mute2", 300ms, false);
  EXPECT_EQ(lat.err.text, "timeout");
  EXPECT_TRUE(lat.canRetry);
  EXPECT_LT(net::Clock::now() - t0, 5s);
}

TEST_F(Lifecycle, DirectPathCheckRunsInsideStartBeforeTheListeners) {
  std::atomic<int> checks{0};
  std::atomic<bool> listenerOpenDuringCheck{true};
  a_->registry->context().directPath = [&](AgentDevice&) {
    ++checks;
    listenerOpenDuringCheck = canConnectPort(addr(9100), 200ms);
  };
  setMappings("box1", "pw");
  ASSERT_FALSE(a_->registry->Start("box1", true).second);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_FALSE(listenerOpenDuringCheck.load());
  auto devEvents = rec_->events("device ");
  EXPECT_EQ(devEvents, (std::vector<std::string>{"device pending ", "device ok ", "device ok "}));
  // Without the flag the check is not part of the start.
  a_->registry->Stop("box1", true);
  ASSERT_FALSE(a_->registry->Start("box1", false).second);
  EXPECT_EQ(checks.load(), 1);
}

TEST_F(Lifecycle, StopDuringADialKeepsTheDeviceStopped) {
  // The dial that a connection starts (on a sleeping device: the wake; on a started one:
  // an ordinary job) ends after a Stop: whether the broker then accepts or refuses, the
  // device stays as the Stop left it.
  struct Case {
    const char* name;
    std::string brokerPassword;
    bool wake;
  } cases[] = {{"wake accepted", "pw", true},
               {"wake refused", "changed", true},
               {"job accepted", "pw", false}};
  setMappings("box1", "pw");
  testsupport::LogCapture log;
  auto endedConns = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l.rfind("active conn -1", 0) == 0;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = a_->env->box->host();
    d.portRemap[80] = 8080;
    a_->env->broker->setDevice("box1", d);
    ASSERT_FALSE(a_->registry->Start("box1", false).second);
    if (c.wake) {
      ASSERT_FALSE(a_->registry->Pause("box1").second);
    }
    // From now on the broker holds every dial of the box until the test lets it go.
    auto release = std::make_shared<net::Event>();
    d.password = c.brokerPassword;
    d.holdUntil = release;
    a_->env->broker->setDevice("box1", d);
    size_t linesBefore = a_->env->broker->lines().size();
    int endedBefore = endedConns();

    poke(9100, "wake up");
    ASSERT_TRUE(waitUntil([&] { return a_->env->broker->lines().size() > linesBefore; }));
    EXPECT_EQ(a_->registry->State("box1").run, c.wake ? "starting" : "started");
    EXPECT_FALSE(a_->registry->Stop("box1", false).second);
    ASSERT_TRUE(rec_->waitFor("run stopped"));
    rec_->clear();

    release->set();
    ASSERT_TRUE(waitUntil([&] { return endedConns() > endedBefore; }));
    auto st = a_->registry->State("box1");
    EXPECT_EQ(st.run, "stopped");
    EXPECT_EQ(st.device, "pending");
    EXPECT_EQ(rec_->events("run "), std::vector<std::string>{});
    EXPECT_EQ(rec_->events("device "), std::vector<std::string>{});
    for (const auto& e : rec_->events("proxy ")) EXPECT_EQ(e.find(" ok "), std::string::npos) << e;
    // Each mapping goes back to "pending" as its accept task ends.
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& [mapping, s] : a_->registry->PortState("box1").second)
        if (s != "pending") return false;
      return true;
    }));
    EXPECT_FALSE(canConnectPort(addr(9100), 1s));
    EXPECT_TRUE(waitUntil([&] { return a_->env->broker->activeRelays() == 0; }));
    a_->registry->Get("box1")->resetBreaker();
  }
}

TEST_F(Lifecycle, EachLatencyProbeDialsAndLeavesNoConnection) {
  auto& r = *a_->registry;
  setMappings("box1", "pw");
  ASSERT_FALSE(r.Start("box1", false).second);
  // Broker dials counted by their connect lines (the start probe's is in already).
  auto dials = [&] { return a_->env->broker->lines().size(); };
  size_t dialsBefore = dials();
  // With or without the close flag: every probe measures a new trip through the broker
  // and closes its connection, which then counts as no job.
  for (bool closeConn : {false, true, false}) {
    SCOPED_TRACE(closeConn);
    auto lat = r.Latency("box1", 5s, closeConn);
    ASSERT_FALSE(lat.err) << lat.err.text;
    EXPECT_EQ(dials(), ++dialsBefore);
    EXPECT_TRUE(waitUntil([&] { return r.ActiveConnCount("box1") == 0; }));
    EXPECT_TRUE(waitUntil([&] { return a_->env->broker->activeRelays() == 0; }));
    EXPECT_TRUE(r.IsLocalIdle("box1").first);
  }
  // A broker that is gone shows in the next probe at once, and in the device state.
  a_->env->broker->stop();
  auto lat = r.Latency("box1", 5s, false);
  EXPECT_EQ(lat.ms, -2);
  EXPECT_TRUE(lat.canRetry);
  EXPECT_TRUE(waitUntil([&] { return r.State("box1").device == "connBrokerFail"; }));
}

TEST_F(Lifecycle, ClearedMappingsAreNotListenedOnUntilSetAgain) {
  auto& r = *a_->registry;
  setMappings("box1", "pw");
  ASSERT_FALSE(r.Start("box1", false).second);
  EXPECT_FALSE(r.ClearMappings("box1"));  // not while running
  EXPECT_FALSE(r.ClearMappings("nobody"));
  ASSERT_FALSE(r.Stop("box1", false).second);
  ASSERT_TRUE(r.ClearMappings("box1"));
  // The device's set is now the web mapping and 9101 only.
  ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 28000, 80, false));
  ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 9101, 9101, false));
  ASSERT_FALSE(r.Start("box1", false).second);
  EXPECT_TRUE(canConnectPort(addr(9101), 1s));
  EXPECT_FALSE(canConnectPort(addr(9100), 1s));
  auto ports = r.PortState("box1").second;
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports.count(a_->localIp + ":9100@9100"), 0u);
  // A Stop closes every listener; a Set brings the retired mapping back.
  ASSERT_FALSE(r.Stop("box1", false).second);
  EXPECT_FALSE(canConnectPort(addr(9101), 1s));
  ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 9100, 9100, false));
  ASSERT_FALSE(r.Start("box1", false).second);
  EXPECT_TRUE(canConnectPort(addr(9100), 1s));
  EXPECT_TRUE(canConnectPort(addr(9101), 1s));
}
