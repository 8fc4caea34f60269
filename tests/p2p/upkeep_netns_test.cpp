// The direct path of a running agent end to end, in network namespaces the test makes:
// the agent core (registry, broker link, path upkeep, network watcher) runs in the
// namespace "agent", which can sit on the box's LAN ("home": a bridge behind router
// "ra") or on another network ("away": behind router "rb"). The box's LAN side (its
// raw printing port, its port 80 and its discovery answer) lives in "box"; its cloud
// side, which the broker relays to, lives on the "wan" beside the broker. Each job
// therefore shows by where it lands which path carried it.
//
//   agent lan0 10.0.1.2 --br0-- ra 10.0.1.1 / box 10.0.1.3 ; ra 198.51.100.2 -- .1 wan
//   agent eth1 10.0.2.2 -- rb 10.0.2.1 ; rb 198.51.100.6 -- .5 wan
//   wan: broker 203.0.113.3, cloud side of the box 203.0.113.5
//
// The peer-to-peer path (NetNsUpkeepP2P) runs between two hosts behind port-restricted
// NATs: the agent in "ha", the box's UDP side in "hb", whose punched port the Go box peer
// (quic-go, yamux, msgpack) takes over after the punch; it relays "tcp" streams to the
// box's services on the loopback of its own process. STUN is coturn on the wan.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "box/discovery.h"
#include "p2p/proxy.h"
#include "p2p/quic_loader.h"
#include "shell_core/startup.h"
#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/coturn.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"
#include "tests/testsupport/netns.h"
#include "tools/peers/discovery_responder.h"
#include "tools/peers/p2p_box.h"
#include "tools/peers/sim_box.h"
#include "tools/peers/test_broker.h"
#include "tools/peers/test_pki.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

const char* kBroker = "203.0.113.3";
const char* kCloudBox = "203.0.113.5";
const char* kLanBox = "10.0.1.3";
const char* kMapping = "127.0.0.1";  // the device's mapping, on the agent's own loopback

// A lab with the agent core in one of its namespaces (agentNs), the broker on the wan,
// and print jobs sent to the device's mapping from inside the agent's namespace.
class NetNsAgentTest : public ::testing::Test {
 protected:
  // The agent core inside its namespace, with the broker settings added to s: every
  // socket and task it makes lives there.
  void startAgent(support::Settings s) {
    s.brokerZone = "print.test";
    s.caFile = pki.caFile;
    s.useSystemResolver = false;
    ASSERT_FALSE(lab->runIn(agentNs, [&] {
      agent = std::make_unique<shell::AgentCore>(s, kBroker);
      auto& r = agent->registry();
      ASSERT_TRUE(r.Set("box1", "pw", kMapping, 28000, 80, false));
      ASSERT_TRUE(r.Set("box1", "pw", kMapping, 9100, 9100, false));
      auto [found, err] = r.Start("box1", true);
      ASSERT_TRUE(found);
      ASSERT_FALSE(err) << err.text;
    }));
  }

  std::string mode() { return agent->registry().Get("box1")->getPath().mode; }

  // Sends data to the device's raw port from inside the agent's namespace.
  void send(const std::string& data) {
    net::Error err;
    ASSERT_FALSE(lab->runIn(agentNs, [&] {
      auto d = net::dialTcp(std::string(kMapping) + ":9100", net::deadlineAfter(10s));
      err = d.err;
      if (!err) err = net::writeAll(*d.conn, data);
      if (d.conn) d.conn->close();
    }));
    ASSERT_FALSE(err) << err.text;
  }

  // Sends a job and checks that `where` received exactly its bytes (and the other box
  // nothing).
  void job(const std::string& data, peers::SimBox& where, peers::SimBox& other) {
    size_t before = where.connections(9100), otherBefore = other.connections(9100);
    send(data);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(where.waitEnded(9100, before + 1, jobLimit)) << "the job did not arrive";
    auto got = where.received(9100).back();
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.crc, testsupport::crc32Of(data));
    EXPECT_EQ(other.connections(9100), otherBefore);
  }

  std::string agentNs;
  net::Duration jobLimit = 120s;
  std::unique_ptr<testsupport::NetnsLab> lab;
  std::string dir;
  peers::TestPki pki;
  std::unique_ptr<peers::TestBroker> broker;
  std::unique_ptr<peers::SimBox> cloudBox;
  std::unique_ptr<shell::AgentCore> agent;
};

class NetNsUpkeep : public NetNsAgentTest {
 protected:
  NetNsUpkeep() { agentNs = "agent"; }

  static void SetUpTestSuite() { reason_ = testsupport::NetnsLab::unavailableReason(); }

  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
    lab = std::make_unique<testsupport::NetnsLab>();
    for (const char* ns : {"wan", "ra", "rb", "box", "agent"}) ASSERT_FALSE(lab->add(ns));
    ASSERT_FALSE(lab->exec("wan", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    for (const char* ip : {kBroker, kCloudBox})
      ASSERT_FALSE(lab->ip("wan", {"addr", "add", std::string(ip) + "/32", "dev", "lo"}));
    router("ra", "wa", "198.51.100.1", "198.51.100.2");
    router("rb", "wb", "198.51.100.5", "198.51.100.6");
    // ra's LAN is a bridge with the box and the agent's lan0 on it.
    ASSERT_FALSE(lab->ip("ra", {"link", "add", "br0", "type", "bridge"}));
    ASSERT_FALSE(lab->ip("ra", {"addr", "add", "10.0.1.1/24", "dev", "br0"}));
    ASSERT_FALSE(lab->ip("ra", {"link", "set", "br0", "up"}));
    port("ra", "pbox", "box", "eth0");
    port("ra", "pagent", "agent", "lan0");
    ASSERT_FALSE(lab->ip("box", {"addr", "add", std::string(kLanBox) + "/24", "dev", "eth0"}));
    ASSERT_FALSE(lab->ip("box", {"route", "add", "default", "via", "10.0.1.1"}));
    // rb's LAN is one link to the agent's eth1.
    ASSERT_FALSE(lab->ip("rb", {"link", "add", "lan0", "type", "veth", "peer", "name", "eth1",
                                "netns", lab->fullName("agent")}));
    ASSERT_FALSE(lab->ip("rb", {"addr", "add", "10.0.2.1/24", "dev", "lan0"}));
    ASSERT_FALSE(lab->ip("rb", {"link", "set", "lan0", "up"}));
    ASSERT_FALSE(lab->ip("agent", {"link", "set", "eth1", "up"}));

    // The broker and the box's cloud side on the wan.
    dir = testsupport::tempDir();
    ASSERT_FALSE(peers::makeTestPki(dir + "/pki", {"wp.print.test"}, {}, pki));
    broker = std::make_unique<peers::TestBroker>(kBroker,
                                                 net::TlsServerConfig{pki.certFile, pki.keyFile});
    cloudBox = std::make_unique<peers::SimBox>(kCloudBox);
    net::Error err;
    ASSERT_FALSE(lab->runIn("wan", [&] {
      err = broker->start();
      if (!err) err = cloudBox->addRecordPort(9100);
      if (!err) err = cloudBox->addWebPort(80);
    }));
    ASSERT_FALSE(err) << err.text;
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = kCloudBox;
    broker->setDevice("box1", d);

    // The box's LAN side: raw port, port 80, and its discovery answer naming its account.
    lanBox = std::make_unique<peers::SimBox>(kLanBox);
    responder = std::make_unique<peers::DiscoveryResponder>();
    responder->setAnswer({{"model", "simbox"}, {"username", "box1"}});
    responder->allowLabAddresses();  // it runs in the lab's "box" namespace
    ASSERT_FALSE(lab->runIn("box", [&] {
      err = lanBox->addRecordPort(9100);
      if (!err) err = lanBox->addWebPort(80);
      if (!err) err = responder->start(kLanBox, box::kDiscoveryPort, "10.0.1.255");
    }));
    ASSERT_FALSE(err) << err.text;
  }

  void TearDown() override {
    agent.reset();
    if (responder) responder->stop();
    if (lanBox) lanBox->stop();
    if (cloudBox) cloudBox->stop();
    if (broker) broker->stop();
    lab.reset();
  }

  // Router r with its wan link (peer name w on the wan side) and masquerade out of it.
  void router(const std::string& r, const std::string& w, const std::string& wanIp,
              const std::string& rIp) {
    net::Error err = lab->linkRouterToWan(r, w, wanIp, rIp);
    ASSERT_FALSE(err) << err.text;
    ASSERT_FALSE(lab->nft(r, testsupport::masqueradeRules()));
  }

  // A bridge port of router r whose other end is `name` in namespace ns.
  void port(const std::string& r, const std::string& p, const std::string& ns,
            const std::string& name) {
    ASSERT_FALSE(lab->ip(
        r, {"link", "add", p, "type", "veth", "peer", "name", name, "netns", lab->fullName(ns)}));
    ASSERT_FALSE(lab->ip(r, {"link", "set", p, "master", "br0"}));
    ASSERT_FALSE(lab->ip(r, {"link", "set", p, "up"}));
    ASSERT_FALSE(lab->ip(ns, {"link", "set", name, "up"}));
  }

  // The agent on the box's LAN, or on the other network.
  void moveHome() {
    ASSERT_FALSE(lab->ip("agent", {"addr", "flush", "dev", "eth1"}));
    ASSERT_FALSE(lab->ip("agent", {"addr", "add", "10.0.1.2/24", "dev", "lan0"}));
    ASSERT_FALSE(lab->ip("agent", {"route", "replace", "default", "via", "10.0.1.1"}));
  }
  void moveAway() {
    ASSERT_FALSE(lab->ip("agent", {"addr", "flush", "dev", "lan0"}));
    ASSERT_FALSE(lab->ip("agent", {"addr", "add", "10.0.2.2/24", "dev", "eth1"}));
    ASSERT_FALSE(lab->ip("agent", {"route", "replace", "default", "via", "10.0.2.1"}));
  }

  // The agent; its LAN search stays on the lab's LAN.
  void startAgent() {
    support::Settings s;
    s.discoveryInterfaces = {"lan0"};
    NetNsAgentTest::startAgent(s);
  }

  static std::string reason_;
  std::unique_ptr<peers::SimBox> lanBox;
  std::unique_ptr<peers::DiscoveryResponder> responder;
};
std::string NetNsUpkeep::reason_;

TEST_F(NetNsUpkeep, LanPathCarriesAJobAndTheBrokerTakesOverWhenTheBoxDropsIt) {
  moveHome();
  testsupport::LogCapture log;
  startAgent();  // the start's check finds the box on the LAN
  ASSERT_EQ(mode(), "lan");
  EXPECT_TRUE(log.contains(">> LAN ok, use lan direct connect method"));
  EXPECT_TRUE(log.contains("[p2p] p2p method: lan  10.0.1.3"));

  const std::string big = testsupport::randomBytes(20 * 1000 * 1000, 7);
  job(big, *lanBox, *cloudBox);
  EXPECT_EQ(mode(), "lan");

  // The box drops the LAN path (its firewall resets every TCP connection from the LAN):
  // the next job goes through the broker, and the device is back on the broker.
  ASSERT_FALSE(lab->nft("box",
                        "table ip filter {\n"
                        "  chain input {\n"
                        "    type filter hook input priority 0;\n"
                        "    meta l4proto tcp reject with tcp reset\n"
                        "  }\n"
                        "}\n"));
  job(big, *cloudBox, *lanBox);
  EXPECT_TRUE(log.contains("p2p or lan fail, switch to normal mode: lan"));
  EXPECT_EQ(mode(), "");
}

TEST_F(NetNsUpkeep, ChangedAddressesMoveTheDeviceToItsNewPath) {
  moveAway();
  testsupport::LogCapture log;
  startAgent();  // no LAN box out here, and no peer-to-peer path: the broker
  ASSERT_EQ(mode(), "");
  const std::string data = testsupport::randomBytes(1000 * 1000, 11);
  job(data, *cloudBox, *lanBox);

  // Home: the watcher sees the new addresses, the device checks at once (not after
  // 300 s) and finds the box on the LAN. A job sent right away is not lost, whichever
  // path it takes.
  auto t0 = std::chrono::steady_clock::now();
  moveHome();
  {
    size_t before = cloudBox->connections(9100) + lanBox->connections(9100);
    ASSERT_NO_FATAL_FAILURE(send(data));
    ASSERT_TRUE(waitUntil(
        [&] {
          size_t n = 0;
          for (auto* b : {cloudBox.get(), lanBox.get()})
            for (const auto& c : b->received(9100)) n += c.ended;
          return n >= before + 1;
        },
        120s));
  }
  ASSERT_TRUE(waitUntil([&] { return mode() == "lan"; }, 60s));
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("moved to the LAN path %lld ms after the change\n",
              static_cast<long long>(took.count()));
  EXPECT_TRUE(log.contains("address added 10.0.1.2/24 on lan0"));
  job(data, *lanBox, *cloudBox);

  // Away again: the LAN path is dead. The check after the change finds that out and
  // drops it, before any job has to find it dead; jobs use the broker.
  moveAway();
  ASSERT_TRUE(waitUntil([&] { return mode().empty(); }, 60s));
  // The path is cleared just before that line is written.
  EXPECT_TRUE(waitUntil([&] {
    return log.contains("[p2p] direct path dead after a network change, using the broker");
  }));
  EXPECT_FALSE(log.contains("p2p or lan fail, switch to normal mode"));
  job(data, *cloudBox, *lanBox);
  job(data, *cloudBox, *lanBox);
  // Every job arrived whole: one per connection on the two boxes together.
  size_t ended = 0;
  for (auto* b : {cloudBox.get(), lanBox.get()})
    for (const auto& c : b->received(9100)) {
      EXPECT_TRUE(c.ended);
      EXPECT_EQ(c.bytes, data.size());
      ended += c.ended;
    }
  EXPECT_EQ(ended, 5u);
}

// ---- The peer-to-peer path ------------------------------------------------------------

const char* kStun1 = "203.0.113.1";
const char* kStun2 = "203.0.113.2";
const char* kBoxControl = "203.0.113.4";
const char kAlpn[] = "nw-test-alpn-0123456789abcdefghi";  // 32 characters
constexpr int kAnswer = 0x5a;

class NetNsUpkeepP2P : public NetNsAgentTest {
 protected:
  NetNsUpkeepP2P() {
    agentNs = "ha";
    jobLimit = 180s;
  }

  void SetUp() override {
    std::string why = testsupport::NetnsLab::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!testsupport::Coturn::installed())
      GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    if (!testsupport::haveGoBoxPeer()) GTEST_SKIP() << testsupport::kNoGoBoxPeer;
    const std::string module = testsupport::binaryDir() + "/src/libagent_quic.so";
    ::setenv("AGENT_QUIC_MODULE", module.c_str(), 1);
    net::Error moduleErr;
    if (!p2p::quicModule(moduleErr))
      GTEST_SKIP() << "the QUIC module cannot be loaded here (not built, or a sanitizer "
                      "build, which refuses RTLD_DEEPBIND): "
                   << moduleErr.text;

    lab = std::make_unique<testsupport::NetnsLab>();
    ASSERT_FALSE(lab->add("wan"));
    ASSERT_FALSE(lab->exec("wan", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    for (const char* ip : {kStun1, kStun2, kBroker, kBoxControl, kCloudBox})
      ASSERT_FALSE(lab->ip("wan", {"addr", "add", std::string(ip) + "/32", "dev", "lo"}));
    side("a", 1);
    side("b", 2);
    ASSERT_FALSE(turn.start(kStun1, kStun2, lab->execPrefix("wan")));
    bool ready = false;
    ASSERT_FALSE(lab->runIn("wan", [&] { ready = testsupport::waitStunReady(stunAddr()); }));
    ASSERT_TRUE(ready) << "see " << turn.logFile();

    dir = testsupport::tempDir();
    ASSERT_FALSE(peers::makeTestPki(dir + "/pki", {"wp.print.test"}, {}, pki));
    broker = std::make_unique<peers::TestBroker>(kBroker,
                                                 net::TlsServerConfig{pki.certFile, pki.keyFile});
    cloudBox = std::make_unique<peers::SimBox>(kCloudBox);
    // The box's services as its Go peer reaches them: the loopback of its process.
    boxServices = std::make_unique<peers::SimBox>("127.0.0.1");
    peers::P2PBoxOptions bo;
    bo.stunServers = {stunAddr()};
    bo.mode = peers::P2PBoxOptions::Mode::Quic;
    bo.quicPeerPath = testsupport::goBoxPeerPath();
    bo.alpnToken = kAlpn;
    bo.answerByte = kAnswer;
    bo.inUdpNamespace = [this](const std::function<void()>& fn) { lab->runIn("hb", fn); };
    box = std::make_unique<peers::P2PBox>(bo);
    net::Error err;
    ASSERT_FALSE(lab->runIn("wan", [&] {
      err = broker->start();
      if (!err) err = cloudBox->addRecordPort(9100);
      if (!err) err = cloudBox->addWebPort(80);
      if (!err) err = box->start(std::string(kBoxControl) + ":0");
    }));
    ASSERT_FALSE(err) << err.text;
    // The Go peer is started from the box's control side, so its process (and the
    // loopback its "tcp" streams go to) is the wan's; only its UDP port is in "hb".
    ASSERT_FALSE(lab->runIn("wan", [&] { err = boxServices->addRecordPort(9100); }));
    ASSERT_FALSE(err) << err.text;
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = kCloudBox;
    d.p2pAddr = box->controlAddr();
    broker->setDevice("box1", d);
  }

  void TearDown() override {
    agent.reset();
    if (box) box->stop();
    if (boxServices) boxServices->stop();
    if (cloudBox) cloudBox->stop();
    if (broker) broker->stop();
    turn.stop();
    lab.reset();
  }

  static std::string stunAddr() { return std::string(kStun1) + ":3478"; }

  // Host "h<x>" 10.0.<n>.2 behind router "r<x>", a port-restricted cone NAT.
  void side(const std::string& x, int n) {
    net::Error err = lab->addHostBehindRouter(x, n);
    ASSERT_FALSE(err) << err.text;
    ASSERT_FALSE(
        lab->nft("r" + x, testsupport::masqueradeRules() + testsupport::dropUnsolicitedRules()));
  }

  // The agent, with no box on its LAN, and the direct path's settings.
  void startAgent() {
    support::Settings s;
    s.discoveryInterfaces = {"eth0"};
    s.stunServers = {stunAddr()};
    s.alpnToken = kAlpn;
    s.alpnAnswerByte = kAnswer;
    NetNsAgentTest::startAgent(s);
  }

  testsupport::Coturn turn;
  std::unique_ptr<peers::SimBox> boxServices;
  std::unique_ptr<peers::P2PBox> box;
};

TEST_F(NetNsUpkeepP2P, PunchedQuicPathCarriesJobsStaysUpIdleAndFallsBackWhenDropped) {
  testsupport::LogCapture log;
  startAgent();  // the start's check punches, dials QUIC and measures the path
  ASSERT_EQ(mode(), "p2p") << "see the [p2p] lines of the log";
  EXPECT_TRUE(log.contains(">> P2P punch OK, use p2p punch method"));
  EXPECT_TRUE(log.contains("[p2p] proxy speed: "));
  EXPECT_TRUE(log.contains("[p2p] p2p ready"));

  const std::string big = testsupport::randomBytes(20 * 1000 * 1000, 5);
  job(big, *boxServices, *cloudBox);

  // Idle for longer than twice the QUIC idle time-out: the path is still there.
  auto client = agent->registry().Get("box1")->getPath().client;
  ASSERT_TRUE(client);
  net::Event never;
  never.waitFor(61s);  // the passing of time is what is under test
  net::Error err;
  client->Ping(err);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(mode(), "p2p");
  const std::string small = testsupport::randomBytes(300 * 1000, 6);
  job(small, *boxServices, *cloudBox);

  // The box drops the path (its peer goes away without a word): the next job still
  // arrives, through the broker, and the device is back on the broker.
  auto ex = box->exchanges();
  ASSERT_FALSE(ex.empty());
  ASSERT_GT(ex.back().quicPeerPid, 0);
  ASSERT_EQ(::kill(ex.back().quicPeerPid, SIGKILL), 0);
  job(small, *cloudBox, *boxServices);
  EXPECT_TRUE(log.contains("p2p or lan fail, switch to normal mode: p2p"));
  EXPECT_EQ(mode(), "");
}

// The path keeps its connection but carries nothing (every UDP datagram between the
// routers is lost) while a job is under way: the next job is not held by the stalled
// path, it goes over the broker, and the device is back on the broker.
TEST_F(NetNsUpkeepP2P, StalledDirectPathSendsNewJobsOverTheBroker) {
  testsupport::LogCapture log;
  startAgent();
  ASSERT_EQ(mode(), "p2p") << "see the [p2p] lines of the log";

  // A job large enough to be under way when the path goes quiet; it dies with the path.
  const std::string big = testsupport::randomBytes(200 * 1000 * 1000, 7);
  std::thread first([&] {
    lab->runIn(agentNs, [&] {
      auto d = net::dialTcp(std::string(kMapping) + ":9100", net::deadlineAfter(10s));
      if (!d.err) (void)net::writeAll(*d.conn, big);
      if (d.conn) d.conn->close();
    });
  });
  ASSERT_TRUE(waitUntil([&] { return boxServices->connections(9100) > 0; }, 60s));
  ASSERT_FALSE(lab->nft("ra", testsupport::masqueradeRules() + testsupport::dropUnsolicitedRules() +
                                  "table inet blackhole {\n  chain lose {\n"
                                  "    type filter hook forward priority 0;\n"
                                  "    meta l4proto udp drop\n  }\n}\n"));
  auto client =
      std::dynamic_pointer_cast<p2p::ProxyClient>(agent->registry().Get("box1")->getPath().client);
  ASSERT_TRUE(client);
  // The next job is sent once the path has had bytes in flight for the stall limit.
  ASSERT_TRUE(waitUntil([&] { return client->Stalled() >= p2p::ProxyLimits{}.stall; }, 60s));
  const std::string small = testsupport::randomBytes(300 * 1000, 8);
  job(small, *cloudBox, *boxServices);
  EXPECT_TRUE(log.contains("p2p or lan fail, switch to normal mode: p2p"));
  EXPECT_TRUE(log.contains("direct path stalled for"));
  EXPECT_EQ(mode(), "");
  first.join();
}

}  // namespace

