// The diagnosis of the direct path in a lab of network namespaces: the agent core runs
// in "ha" behind a port-restricted NAT; device box1's box has its UDP side in "hb"
// behind a full cone NAT (its Go peer takes the punched port over for QUIC), device
// box2's box has its UDP side in "hs" behind a symmetric NAT. Both talk to the agent
// through the test broker on the wan, where coturn answers STUN.
//
//   h<x> 10.0.<n>.2 -- r<x> 198.51.100.<4n-2> -- wan: coturn 203.0.113.1/.2, broker .3,
//   box control .4, the boxes' cloud side .5
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "p2p/netcheck.h"
#include "p2p/path_report.h"
#include "p2p/quic_loader.h"
#include "shell_core/startup.h"
#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/coturn.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"
#include "tests/testsupport/netns.h"
#include "tools/peers/p2p_box.h"
#include "tools/peers/sim_box.h"
#include "tools/peers/test_broker.h"
#include "tools/peers/test_pki.h"

using namespace std::chrono_literals;

namespace {

// SetUp adds each of these addresses as a /32 to the loopback device of the "wan" namespace, so
// the servers started there can bind to them. Several of them can therefore use the same port
// number without a clash.
const char* kStun1 = "203.0.113.1";
const char* kStun2 = "203.0.113.2";
const char* kBroker = "203.0.113.3";
const char* kBoxControl = "203.0.113.4";
const char* kCloudBox = "203.0.113.5";
// box1's options and settings() both take this value and kAnswer. The two sides must stay equal,
// since the test expects a completed QUIC handshake between them.
const char kAlpn[] = "nw-test-alpn-0123456789abcdefghi";  // 32 characters
constexpr int kAnswer = 0x5a;

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

class NetNsDiagnosis : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but gtest still calls
  // TearDown, which therefore checks the pointers for null.
  void SetUp() override {
    std::string why = testsupport::NetnsLab::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!testsupport::Coturn::installed())
      GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";

    lab = std::make_unique<testsupport::NetnsLab>();
    ASSERT_FALSE(lab->add("wan"));
    // Lets wan pass packets from one router to another. Without it the agent's and a box's public
    // addresses could reach only wan itself, and no hole punch could succeed.
    ASSERT_FALSE(lab->exec("wan", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    for (const char* ip : {kStun1, kStun2, kBroker, kBoxControl, kCloudBox})
      ASSERT_FALSE(lab->ip("wan", {"addr", "add", std::string(ip) + "/32", "dev", "lo"}));
    side("a", 1, "port");
    side("b", 2, "full");
    side("s", 3, "sym");
    ASSERT_FALSE(turn.start(kStun1, kStun2, lab->execPrefix("wan")));
    // The lambda only records the result. An ASSERT inside it would return from the lambda, not
    // from SetUp.
    bool ready = false;
    ASSERT_FALSE(lab->runIn("wan", [&] { ready = testsupport::waitStunReady(stunAddr()); }));
    ASSERT_TRUE(ready) << "see " << turn.logFile();

    dir = testsupport::tempDir();
    ASSERT_FALSE(peers::makeTestPki(dir + "/pki", {"wp.print.test"}, {}, pki));
    broker = std::make_unique<peers::TestBroker>(kBroker,
                                                 net::TlsServerConfig{pki.certFile, pki.keyFile});
    cloudBox = std::make_unique<peers::SimBox>(kCloudBox);
    boxServices = std::make_unique<peers::SimBox>("127.0.0.1");
    peers::P2PBoxOptions full;
    full.stunServers = {stunAddr()};
    // The box is told its NAT type. It has to agree with the "full" rules that side() gives router
    // "rb"; the netcheck test measures the same 4 from "hb".
    full.natType = 4;
    full.mode = peers::P2PBoxOptions::Mode::Quic;
    full.quicPeerPath = testsupport::goBoxPeerPath();
    full.alpnToken = kAlpn;
    full.answerByte = kAnswer;
    // Only the box's UDP work enters "hb"; its control side starts in wan below. The callback uses
    // lab, so the box must be stopped before lab goes away.
    full.inUdpNamespace = [this](const std::function<void()>& fn) { lab->runIn("hb", fn); };
    box1 = std::make_unique<peers::P2PBox>(full);
    peers::P2PBoxOptions sym;
    sym.stunServers = {stunAddr()};
    sym.natType = 5;  // what a box behind this NAT finds by the classification tests
    sym.inUdpNamespace = [this](const std::function<void()>& fn) { lab->runIn("hs", fn); };
    box2 = std::make_unique<peers::P2PBox>(sym);
    net::Error err;
    // A socket belongs to the namespace it was created in, so all servers start inside wan. The
    // first error stops the chain and is reported outside the lambda.
    ASSERT_FALSE(lab->runIn("wan", [&] {
      err = broker->start();
      if (!err) err = cloudBox->addRecordPort(9100);
      if (!err) err = cloudBox->addWebPort(80);
      if (!err) err = box1->start(std::string(kBoxControl) + ":0");
      if (!err) err = box2->start(std::string(kBoxControl) + ":0");
      if (!err) err = boxServices->addRecordPort(9100);
    }));
    ASSERT_FALSE(err) << err.text;
    // This has to follow the starts: the boxes listen on port 0, so controlAddr() has a real port
    // only once they run. The passwords must equal the "pw-" + id that the test gives the
    // registry.
    for (auto [id, box] : {std::pair{"box1", box1.get()}, std::pair{"box2", box2.get()}}) {
      peers::BrokerDevice d;
      d.password = "pw-" + std::string(id);
      d.boxHost = kCloudBox;
      d.p2pAddr = box->controlAddr();
      broker->setDevice(id, d);
    }
  }

  // Users go before what they use: first the agent, then the boxes and servers it talks to, and
  // the namespaces last.
  void TearDown() override {
    agent.reset();
    for (auto* b : {box1.get(), box2.get()})
      if (b) b->stop();
    if (boxServices) boxServices->stop();
    if (cloudBox) cloudBox->stop();
    if (broker) broker->stop();
    turn.stop();
    lab.reset();
  }

  static std::string stunAddr() { return std::string(kStun1) + ":3478"; }

  // Why the direct path's QUIC side cannot run here ("" when it can).
  static std::string noQuic() {
    if (!testsupport::haveGoBoxPeer()) return testsupport::kNoGoBoxPeer;
    // Set before the load below, so that it concerns the module in this build tree. The variable
    // stays set for the agent that the test creates later in the same process.
    const std::string module = testsupport::binaryDir() + "/src/libagent_quic.so";
    ::setenv("AGENT_QUIC_MODULE", module.c_str(), 1);
    net::Error err;
    if (!p2p::quicModule(err))
      return "the QUIC module cannot be loaded here (not built, or a sanitizer build): " +
             err.text;
    return "";
  }

  // Host "h<x>" 10.0.<n>.2 behind router "r<x>" of the kind: "port" (port-restricted
  // cone), "full" (full cone) or "sym" (symmetric).
  void side(const std::string& x, int n, const std::string& kind) {
    net::Error err = lab->addHostBehindRouter(x, n);
    ASSERT_FALSE(err) << err.text;
    using testsupport::dropUnsolicitedRules;
    using testsupport::masqueradeRules;
    const std::string r = "r" + x, host = "10.0." + std::to_string(n) + ".2";
    if (kind == "port") {
      // Masquerading keeps the source port where it can, so the host shows one public port to
      // every destination, while the drop rules admit only answers from peers it has already sent
      // to.
      ASSERT_FALSE(lab->nft(r, masqueradeRules() + dropUnsolicitedRules()));
    } else if (kind == "full") {
      // New UDP flows arriving on wan0 are passed to the host whoever sends them, and no drop
      // rules are added. For n = 2 the target is 10.0.2.2.
      ASSERT_FALSE(lab->nft(r, masqueradeRules("",
                                               "  chain pre {\n"
                                               "    type nat hook prerouting priority dstnat;\n"
                                               "    iifname \"wan0\" meta l4proto udp dnat to " +
                                                   host + "\n  }\n")));
    } else {
      // "random" picks a new source port for each flow, so the port a STUN server sees is not the
      // one used towards the agent, and the punch aims at the wrong port.
      ASSERT_FALSE(lab->nft(r, masqueradeRules(" random") + dropUnsolicitedRules()));
    }
  }

  support::Settings settings() const {
    support::Settings s;
    s.brokerZone = "print.test";
    s.caFile = pki.caFile;
    s.useSystemResolver = false;
    s.discoveryInterfaces = {"eth0"};
    // The order matters: the first server answers, so the test expects the second to be listed as
    // not asked.
    s.stunServers = {stunAddr(), std::string(kStun2) + ":3478"};
    s.alpnToken = kAlpn;
    s.alpnAnswerByte = kAnswer;
    return s;
  }

  std::unique_ptr<testsupport::NetnsLab> lab;
  testsupport::Coturn turn;
  std::string dir;
  peers::TestPki pki;
  std::unique_ptr<peers::TestBroker> broker;
  std::unique_ptr<peers::SimBox> cloudBox, boxServices;
  std::unique_ptr<peers::P2PBox> box1, box2;
  std::unique_ptr<shell::AgentCore> agent;
};

TEST_F(NetNsDiagnosis, WhyExplainsTheP2PPathAndTheRelayBehindTheSymmetricNat) {
  if (std::string why = noQuic(); !why.empty()) GTEST_SKIP() << why;
  // The reports are shared by the whole process; clearing them ensures that the ones read below
  // come from this run.
  p2p::pathReports().clear();
  // The agent is created inside "ha" so that its sockets lie behind the port-restricted NAT.
  // Threads started here inherit the namespace on Linux.
  ASSERT_FALSE(lab->runIn("ha", [&] {
    agent = std::make_unique<shell::AgentCore>(settings(), kBroker);
    auto& r = agent->registry();
    // Both devices listen on the same loopback address, so each needs its own local ports: box1
    // gets 28000 and 9100, box2 gets 28001 and 9101.
    int web = 28000, raw = 9100;
    for (const char* id : {"box1", "box2"}) {
      const std::string pw = "pw-" + std::string(id);
      ASSERT_TRUE(r.Set(id, pw, "127.0.0.1", web++, 80, false));
      ASSERT_TRUE(r.Set(id, pw, "127.0.0.1", raw++, 9100, false));
    }
    // The two starts at once, each with its direct-path check.
    std::vector<std::thread> starts;
    for (const char* id : {"box1", "box2"})
      starts.emplace_back([&r, id] {
        auto [found, err] = r.Start(id, true);
        EXPECT_TRUE(found);
        EXPECT_FALSE(err) << err.text;
      });
    for (auto& t : starts) t.join();
  }));
  // An ASSERT in the lambda leaves only the lambda, so its failures, and those of the start
  // threads, are caught here before the reports are read.
  ASSERT_FALSE(HasFailure());
  const auto now = std::chrono::system_clock::now();

  auto rep1 = p2p::pathReports().get("box1");
  ASSERT_TRUE(rep1);
  std::vector<std::string> why1 = p2p::whyLines(*rep1, now);
  std::printf("nordwick-ctl why box1:\n%s", joined(why1).c_str());
  EXPECT_EQ(agent->registry().Get("box1")->getPath().mode, "p2p");
  EXPECT_EQ(rep1->outcome, "p2p");
  EXPECT_EQ(p2p::relayReason(*rep1), "");
  EXPECT_TRUE(hasLine(why1, "LAN search: no box of this device answered"));
  EXPECT_TRUE(hasLine(why1, "STUN " + stunAddr() + ": public address 198.51.100.2:"));
  EXPECT_TRUE(hasLine(why1, "not asked (an earlier server answered)"));
  EXPECT_TRUE(hasLine(why1, "the box's public address: 198.51.100.6:"));
  EXPECT_TRUE(hasLine(why1, "its NAT type Full cone NAT"));
  EXPECT_TRUE(hasLine(why1, "hole punch: ok"));
  EXPECT_TRUE(hasLine(why1, "QUIC handshake: ok"));
  EXPECT_TRUE(hasLine(why1, "path chosen: P2P"));
  EXPECT_TRUE(hasLine(why1, "next check: ")) << "the next check is named";
  EXPECT_FALSE(hasLine(why1, "why the relay"));

  auto rep2 = p2p::pathReports().get("box2");
  ASSERT_TRUE(rep2);
  std::vector<std::string> why2 = p2p::whyLines(*rep2, now);
  std::printf("nordwick-ctl why box2:\n%s", joined(why2).c_str());
  // The relay shows as an empty mode in the registry, whereas the report's lines spell it out.
  EXPECT_EQ(agent->registry().Get("box2")->getPath().mode, "");
  EXPECT_EQ(p2p::relayReason(*rep2), "the box's NAT is symmetric");
  EXPECT_TRUE(hasLine(why2, "the box's public address: 198.51.100.10:"));
  EXPECT_TRUE(hasLine(why2, "its NAT type Symmetric NAT"));
  EXPECT_TRUE(hasLine(why2, "hole punch: failed"));
  // The handshake comes after the punch, so a failed punch leaves no QUIC line at all, not even a
  // failed one.
  EXPECT_FALSE(hasLine(why2, "QUIC handshake"));
  EXPECT_TRUE(hasLine(why2, "path chosen: relay (broker)"));
  EXPECT_TRUE(hasLine(why2, "why the relay: the box's NAT is symmetric"));
  // Five minutes after the check began.
  EXPECT_EQ(rep2->nextCheck - rep2->checkedAt, std::chrono::seconds(300));
}

TEST_F(NetNsDiagnosis, NetcheckGivesEachSidesNatTypeAndTheBroker) {
  core::ResolverConfig rc;
  rc.zone = "print.test";
  rc.useSystemResolver = false;
  // Names the broker's address directly, so the lab needs no DNS server; the result then gives
  // "WRAPPER_IP" as its source.
  rc.wrapperIpOverride = kBroker;
  core::BrokerConfig bc;
  bc.caFile = pki.caFile;
  core::BrokerLink link(bc, std::make_shared<core::BrokerResolver>(rc));

  struct Case {
    std::string host;
    int natType;
    std::string publicIp;
    p2p::NetCheckResult got;
  } cases[] = {{"hb", 4, "198.51.100.6", {}},
               {"hs", 5, "198.51.100.10", {}},
               {"ha", 7, "198.51.100.2", {}}};
  std::vector<std::thread> runs;
  // The three checks run at the same time, each in its own namespace and all through the one link.
  // Each thread writes only its own case's result, which is read after the joins.
  for (Case& c : cases)
    runs.emplace_back([&] {
      lab->runIn(c.host, [&] {
        p2p::NetCheckOptions o;
        o.stun.servers = {stunAddr()};
        o.link = &link;
        c.got = p2p::NetCheck(o);
      });
    });
  for (auto& t : runs) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> lines = p2p::netcheckLines(c.got);
    std::printf("nordwick-ctl netcheck in %s:\n%s", c.host.c_str(), joined(lines).c_str());
    EXPECT_EQ(c.got.natType, c.natType);
    EXPECT_EQ(c.got.publicAddr.rfind(c.publicIp + ":", 0), 0u) << c.got.publicAddr;
    EXPECT_EQ(c.got.brokerAddr, kBroker);
    EXPECT_EQ(c.got.resolvedBy, "WRAPPER_IP");
    EXPECT_FALSE(c.got.tlsTime.empty()) << c.got.tlsError;
    EXPECT_TRUE(hasLine(lines, "NAT type: " + p2p::natTypeName(c.natType)));
    EXPECT_TRUE(hasLine(lines, "broker TLS handshake: "));
  }
}

}  // namespace
