// The direct path through real NATs: network namespaces made by the test, joined by
// veth links, with nftables routers in front of each host. Nothing is linked to the
// host's own interfaces; every address below exists only inside the lab.
//
//   host "h<x>" 10.0.<n>.2 -- 10.0.<n>.1 router "r<x>" 198.51.100.<4n-2> --
//        198.51.100.<4n-3> "wan": coturn 203.0.113.1 / .2, broker .3, box control .4
//
// Router kinds: "none" routes without NAT; "full" is a full cone (masquerade keeping
// the port, every inbound UDP forwarded to the host); "port" is plain masquerade
// (port restricted cone); "sym" masquerades with a random port per destination.
#include "tests/testsupport/netns.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "box/discovery.h"
#include "core/broker.h"
#include "core/resolver.h"
#include "net/udp.h"
#include "p2p/prepare.h"
#include "p2p/public_ip.h"
#include "p2p/punch.h"
#include "p2p/stun.h"
#include "tests/testsupport/coturn.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/p2p_box.h"
#include "tools/peers/test_broker.h"
#include "tools/peers/test_pki.h"

using namespace p2p;
using namespace std::chrono_literals;

namespace {

const char* kStun1 = "203.0.113.1";
const char* kStun2 = "203.0.113.2";
const char* kBroker = "203.0.113.3";
const char* kBoxControl = "203.0.113.4";

class NetNsLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reason_ = testsupport::NetnsLab::unavailableReason(); }
  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
    if (!testsupport::Coturn::installed())
      GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    lab = std::make_unique<testsupport::NetnsLab>();
    ASSERT_FALSE(lab->add("wan"));
    ASSERT_FALSE(lab->exec("wan", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    for (const char* ip : {kStun1, kStun2, kBroker, kBoxControl})
      ASSERT_FALSE(lab->ip("wan", {"addr", "add", std::string(ip) + "/32", "dev", "lo"}));
  }
  void TearDown() override {
    turn.stop();
    lab.reset();
  }

  // Host "h<x>" behind router "r<x>" of the given kind; n numbers the side (1, 2, ...).
  void addSide(const std::string& x, int n, const std::string& kind) {
    std::string r = "r" + x;
    std::string rWanIp = "198.51.100." + std::to_string(4 * n - 2);
    std::string lan = "10.0." + std::to_string(n) + ".";
    net::Error err = lab->addHostBehindRouter(x, n);
    ASSERT_FALSE(err) << err.text;
    publicIp[x] = kind == "none" ? lan + "2" : rWanIp;

    using testsupport::dropUnsolicitedRules;
    using testsupport::masqueradeRules;
    if (kind == "none") {
      ASSERT_FALSE(lab->ip("wan", {"route", "add", lan + "0/24", "via", rWanIp}));
    } else if (kind == "full") {
      ASSERT_FALSE(lab->nft(r, masqueradeRules("",
                                               "  chain pre {\n"
                                               "    type nat hook prerouting priority dstnat;\n"
                                               "    iifname \"wan0\" meta l4proto udp dnat to " +
                                                   lan +
                                                   "2\n"
                                                   "  }\n")));
    } else if (kind == "port") {
      ASSERT_FALSE(lab->nft(r, masqueradeRules() + dropUnsolicitedRules()));
    } else if (kind == "sym") {
      ASSERT_FALSE(lab->nft(r, masqueradeRules(" random") + dropUnsolicitedRules()));
    }
  }

  void startStun() {
    ASSERT_FALSE(turn.start(kStun1, kStun2, lab->execPrefix("wan")));
    bool ready = false;
    ASSERT_FALSE(lab->runIn("wan", [&] { ready = testsupport::waitStunReady(stunAddr()); }));
    ASSERT_TRUE(ready) << "see " << turn.logFile();
  }
  static std::string stunAddr() { return std::string(kStun1) + ":3478"; }

  static std::string reason_;
  std::unique_ptr<testsupport::NetnsLab> lab;
  testsupport::Coturn turn;
  std::map<std::string, std::string> publicIp;
};
std::string NetNsLab::reason_;

TEST_F(NetNsLab, DiscoverClassifiesTheNats) {
  addSide("n", 1, "none");
  addSide("f", 2, "full");
  addSide("s", 3, "sym");
  startStun();
  struct Case {
    std::string side;
    int expected;
    stun::DiscoverResult got;
  } cases[] = {{"n", NATNone, {}}, {"f", NATFull, {}}, {"s", NATSymmetric, {}}};
  // The three run at once: the symmetric NAT costs one unanswered request (9.5 s).
  std::vector<std::thread> runs;
  for (Case& c : cases) {
    runs.emplace_back([&] {
      lab->runIn("h" + c.side, [&] {
        stun::Client client;
        client.serverAddr = stunAddr();
        c.got = client.Discover(false);
      });
    });
  }
  for (auto& t : runs) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_FALSE(c.got.err) << c.got.err.text;
    EXPECT_EQ(c.got.natType, c.expected) << natTypeName(c.got.natType);
    ASSERT_TRUE(c.got.mapped);
    EXPECT_EQ(c.got.mapped->ip, publicIp[c.side]);
  }
}

struct PunchCase {
  const char* kind;
  bool succeeds;
};

void PrintTo(const PunchCase& c, std::ostream* os) { *os << c.kind; }

class NetNsPunch : public NetNsLab, public ::testing::WithParamInterface<PunchCase> {};

TEST_P(NetNsPunch, BetweenTwoHostsBehindNats) {
  const PunchCase& pc = GetParam();
  addSide("a", 1, pc.kind);
  addSide("b", 2, pc.kind);
  startStun();
  // Each side learns its public address for a port of its own, as the agent does.
  PublicIPResult pubA, pubB;
  StunOptions so;
  so.servers = {stunAddr()};
  ASSERT_FALSE(lab->runIn("ha", [&] { pubA = GetPublicIP(PickValidUDPPort(), false, so); }));
  ASSERT_FALSE(lab->runIn("hb", [&] { pubB = GetPublicIP(PickValidUDPPort(), false, so); }));
  ASSERT_FALSE(pubA.err) << pubA.err.text;
  ASSERT_FALSE(pubB.err) << pubB.err.text;
  EXPECT_EQ(pubA.publicAddr.rfind(publicIp["a"] + ":", 0), 0u) << pubA.publicAddr;
  EXPECT_EQ(pubB.publicAddr.rfind(publicIp["b"] + ":", 0), 0u) << pubB.publicAddr;

  net::Event cancel;
  net::Error errA, errB;
  std::thread b([&] {
    lab->runIn("hb", [&] { errB = UDPPunch(cancel, pubB.localAddr, pubA.publicAddr, 5s); });
  });
  lab->runIn("ha", [&] { errA = UDPPunch(cancel, pubA.localAddr, pubB.publicAddr, 5s); });
  b.join();
  if (pc.succeeds) {
    EXPECT_FALSE(errA) << errA.text;
    EXPECT_FALSE(errB) << errB.text;
  } else {
    EXPECT_EQ(errA.text, "timeout");
    EXPECT_EQ(errB.text, "timeout");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetNsPunch,
                         ::testing::Values(PunchCase{"full", true}, PunchCase{"port", true},
                                           PunchCase{"sym", false}),
                         [](const auto& p) { return std::string(p.param.kind); });

TEST_F(NetNsLab, PrepareP2PPunchesThroughTwoNats) {
  addSide("a", 1, "port");
  addSide("b", 2, "port");
  startStun();

  // The broker and the box's exchange endpoint live on the "internet"; the box's UDP
  // side lives behind its NAT.
  std::string dir = testsupport::tempDir();
  peers::TestPki pki;
  ASSERT_FALSE(peers::makeTestPki(dir + "/pki", {"wp.print.test"}, {}, pki));
  peers::TestBroker broker(kBroker, net::TlsServerConfig{pki.certFile, pki.keyFile});
  peers::P2PBoxOptions bo;
  bo.stunServers = {stunAddr()};
  bo.inUdpNamespace = [&](const std::function<void()>& fn) { lab->runIn("hb", fn); };
  peers::P2PBox box(bo);
  net::Error startErr;
  ASSERT_FALSE(lab->runIn("wan", [&] {
    startErr = broker.start();
    if (!startErr) startErr = box.start(std::string(kBoxControl) + ":0");
  }));
  ASSERT_FALSE(startErr) << startErr.text;
  peers::BrokerDevice d;
  d.password = "pw";
  d.p2pAddr = box.controlAddr();
  broker.setDevice("dev", d);

  core::ResolverConfig rc;
  rc.zone = "print.test";
  rc.useSystemResolver = false;
  rc.wrapperIpOverride = kBroker;
  core::BrokerConfig bc;
  bc.caFile = pki.caFile;
  core::BrokerLink link(bc, std::make_shared<core::BrokerResolver>(rc));

  PrepareEnv pe;
  pe.link = &link;
  pe.stun.servers = {stunAddr()};
  pe.lan.discover.interfaces = {"lo"};  // the host's lo inside its namespace
  PrepareResult r;
  testsupport::LogCapture logs;
  ASSERT_FALSE(lab->runIn("ha", [&] { r = PrepareP2P(pe, "dev", "pw", 5s, false); }));

  EXPECT_EQ(r.method, "p2p");
  EXPECT_EQ(r.localAddr.rfind("0.0.0.0:", 0), 0u) << r.localAddr;
  EXPECT_EQ(r.remoteAddr.rfind(publicIp["b"] + ":", 0), 0u) << r.remoteAddr;
  ASSERT_TRUE(box.waitPunches(1, 30s));
  auto ex = box.exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].punchError, "");
  EXPECT_EQ(nlohmann::json::parse(ex[0].agentLine)["pubAddr"].get<std::string>().rfind(
                publicIp["a"] + ":", 0),
            0u);
  EXPECT_TRUE(logs.contains(">> P2P punch OK, use p2p punch method"));
  box.stop();
  broker.stop();
}

}  // namespace
