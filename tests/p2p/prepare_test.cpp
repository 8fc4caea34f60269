// The P2P preparation on loopback: the test broker carries the "p2p://" exchange to the
// simulated box's direct-path peer, a scripted STUN server gives the agent its address,
// and the LAN search probes only the loopback broadcast on a port of this test.
#include "p2p/prepare.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "box/discovery.h"
#include "net/udp.h"
#include "support/settings.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/stun_responder.h"
#include "tools/peers/discovery_responder.h"
#include "tools/peers/p2p_box.h"

using namespace p2p;
using namespace std::chrono_literals;

namespace {

// A distinctive text, because expectNoPasswordLogged searches the log for exactly these
// characters.
const char* kPassword = "s3cret-device-pw";

// Binding port 0 makes the kernel pick an unused port. The socket is closed again so that the
// simulated LAN box can listen on that number while the search probes it.
int freeUdpPort() {
  net::Error err;
  auto s = net::UdpSocket::listen("127.0.0.1:0", err);
  int p = s->port();
  s->close();
  return p;
}

class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<box::Iface> lo = box::selectIfaces(box::GetIfaceList(), {"lo"});
    // A skip in SetUp also keeps the test body from running, so no test goes on without the
    // interface.
    if (lo.empty()) GTEST_SKIP() << "no IPv4 address on lo";
    support::Settings s;
    s.discoveryInterfaces = {"lo"};
    support::setSettings(s);

    env = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env);
    ASSERT_FALSE(stun.start(testsupport::loopbackHost(30), testsupport::loopbackHost(31)));

    pe = PrepareEnv::fromSettings(env->link.get());
    // The scripted server is the sole entry, so a requestCount of zero proves that no STUN request
    // was made.
    pe.stun.servers = {stun.addr(0)};
    // startLanBox listens on this same port, so both sides of the discovery have to take it from
    // here.
    pe.lan.discover.port = freeUdpPort();
  }

  // The box's direct-path peer, reachable through the broker for device "dev".
  void startBox(peers::P2PBoxOptions::Mode mode, int natType = 0) {
    peers::P2PBoxOptions o;
    o.udpIp = testsupport::loopbackHost(60);
    o.mode = mode;
    o.natType = natType;
    box = std::make_unique<peers::P2PBox>(o);
    ASSERT_FALSE(box->start(testsupport::loopbackHost(60) + ":0"));
    peers::BrokerDevice d;
    d.password = kPassword;
    d.boxHost = env->box->host();
    // The box was started on port 0, so its control address is known only after start; that is why
    // the broker learns of the device last.
    d.p2pAddr = box->controlAddr();
    env->broker->setDevice("dev", d);
  }

  // A box on the LAN that answers the discovery with a user name.
  void startLanBox(const std::string& username) {
    lanBox = std::make_unique<peers::DiscoveryResponder>();
    // The name decides the match: "dev" gives this box's address to a search for "dev", while
    // "another-device" leaves that search empty.
    lanBox->setAnswer({{"username", username}});
    ASSERT_FALSE(lanBox->start(testsupport::loopbackHost(70), pe.lan.discover.port));
  }

  // Looks only at what has been captured so far, so call it after the last step that could log the
  // password.
  void expectNoPasswordLogged() {
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
  }

  // Declared first and therefore destroyed last, so the capture outlives the broker, the STUN
  // server and the boxes.
  testsupport::LogCapture logs;
  std::unique_ptr<testsupport::BrokerEnv> env;
  testsupport::StunResponder stun;
  std::unique_ptr<peers::P2PBox> box;
  std::unique_ptr<peers::DiscoveryResponder> lanBox;
  // Built from a raw pointer to env's link. Being declared after env, it is destroyed before it.
  PrepareEnv pe;
};

// Index of the first log line containing text, or -1.
int lineOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

TEST_F(Prepare, ExchangeSwapsAddressesThroughTheBroker) {
  // NAT type 5 differs from startBox's default of 0, so finding it in the result shows that it
  // came from the box.
  startBox(peers::P2PBoxOptions::Mode::Silent, 5);
  ExchangeResult r =
      ExchangePrintBoxP2PInfo(*env->link, "dev", kPassword, "198.51.100.7:40000", false);
  ASSERT_FALSE(r.err) << r.err.text;
  auto ex = box->exchanges();
  ASSERT_EQ(ex.size(), 1u);
  // Compared as text, not as parsed JSON, so key order and spacing count too. The call's last
  // argument shows up as getNatType.
  EXPECT_EQ(ex[0].agentLine, R"({"pubAddr":"198.51.100.7:40000","getNatType":false})");
  EXPECT_EQ(r.pubAddr, ex[0].localAddr);
  EXPECT_EQ(r.natType, 5);
  auto lines = env->broker->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The password does travel to the broker inside the target; it is the log that must stay free of
  // it.
  EXPECT_EQ(lines[0].target, std::string("p2p://dev:") + kPassword + "@0.0.0.0");
  expectNoPasswordLogged();
}

TEST_F(Prepare, ExchangeFailuresAreLoggedAndReturned) {
  // The box takes no part in the direct path: the broker refuses.
  peers::BrokerDevice d;
  d.password = kPassword;
  env->broker->setDevice("dev", d);
  ExchangeResult r = ExchangePrintBoxP2PInfo(*env->link, "dev", kPassword, "1.2.3.4:5", false);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(logs.contains("[p2p] dialRemote oh shit:"));

  // A box that takes the line and never answers: only the cancel signal ends the wait.
  net::Error lerr;
  auto mute = net::TcpListener::listen(testsupport::loopbackHost(61) + ":0", lerr);
  ASSERT_TRUE(mute);
  // Registers "dev" again, now with a direct-path address, so the refusal case above has to run
  // first.
  d.p2pAddr = mute->addr();
  env->broker->setDevice("dev", d);
  net::ConnPtr held;
  net::Event accepted, cancel;
  std::thread acceptor([&] {
    auto a = mute->accept();
    // Kept outside the thread so the connection stays open after accept; otherwise its closing,
    // not the cancel signal, could end the exchange.
    held = a.conn;
    if (held) core::recvJSONRawWithTimeout(*held, 30s);  // the agent's line is out
    // Set even when accept failed, so the main thread does not sit out its 30 s.
    accepted.set();
  });
  ExchangeResult hung;
  std::thread exchange([&] {
    hung = ExchangePrintBoxP2PInfo(*env->link, "dev", kPassword, "1.2.3.4:5", false, &cancel);
  });
  ASSERT_TRUE(accepted.waitFor(30s));
  // Sent only once the agent's line has been read, so the cancel meets the wait for the answer and
  // not the dial.
  cancel.set();
  // hung is written by that thread and may be read only after this join.
  exchange.join();
  acceptor.join();
  EXPECT_EQ(hung.err.text, "context canceled");
  EXPECT_TRUE(logs.contains("[p2p] recvJSONRaw error:"));
  if (held) held->close();
  mute->close();
  expectNoPasswordLogged();
}

TEST_F(Prepare, PunchOnLoopbackGivesP2pWithBothAddresses) {
  startBox(peers::P2PBoxOptions::Mode::Punch);
  PrepareResult r = PrepareP2P(pe, "dev", kPassword, 5s, false);
  ASSERT_EQ(r.method, "p2p");
  // rfind with position 0 tests for a prefix: the socket is bound to all addresses, with a port
  // that varies.
  ASSERT_EQ(r.localAddr.rfind("0.0.0.0:", 0), 0u) << r.localAddr;
  auto ex = box->exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(r.remoteAddr, ex[0].localAddr);
  std::string pub = "127.0.0.1:" + r.localAddr.substr(8);
  EXPECT_EQ(nlohmann::json::parse(ex[0].agentLine)["pubAddr"], pub);
  ASSERT_TRUE(box->waitPunches(1, 30s));
  // Fetched anew, because ex is a copy made before the wait for the punch.
  EXPECT_EQ(box->exchanges()[0].punchError, "");

  auto lines = logs.lines();
  const std::vector<std::string> order = {
      "[p2p] P2P GetPublicIP...",  "[p2p] my pub IP: " + pub,
      "[p2p] localAddr: 0.0.0.0:", "[p2p] start punching",
      "[p2p] PUNCH end: ",         ">> P2P punch OK, use p2p punch method",
      "[p2p] prepareP2P spend:"};
  // A missing line gives -1, which is not greater than -1, so even the first text fails if it was
  // never logged.
  int last = -1;
  for (const std::string& text : order) {
    int at = lineOf(lines, text);
    EXPECT_GT(at, last) << text;
    last = at;
  }
  // Only its presence is checked; its place among the punch lines is left open.
  EXPECT_NE(lineOf(lines, "p2p.FindLanIp..."), -1);
  expectNoPasswordLogged();
}

TEST_F(Prepare, ABoxOnTheLanIsTakenWithoutStunOrExchange) {
  // A box able to punch is there as well, so the "lan" result shows a preference and not a lack of
  // choice.
  startBox(peers::P2PBoxOptions::Mode::Punch);
  startLanBox("dev");
  PrepareResult r = PrepareP2P(pe, "dev", kPassword, 5s, false);
  EXPECT_EQ(r.method, "lan");
  EXPECT_EQ(r.localAddr, "");
  // A LAN result carries the bare IP without a port, and no local address.
  EXPECT_EQ(r.remoteAddr, testsupport::loopbackHost(70));
  EXPECT_EQ(stun.requestCount(), 0u);
  EXPECT_TRUE(env->broker->lines().empty());
  EXPECT_TRUE(logs.contains("[p2p] Lan Discover: " + testsupport::loopbackHost(70)));
  EXPECT_TRUE(logs.contains(">> LAN ok, use lan direct connect method"));
  EXPECT_TRUE(logs.contains("[p2p] skip punch, using lan"));
}

TEST_F(Prepare, TheSkipFlagWithoutLanBoxGivesNothingAndNoStun) {
  startBox(peers::P2PBoxOptions::Mode::Punch);
  startLanBox("another-device");
  PrepareResult r = PrepareP2P(pe, "dev", kPassword, 5s, true);
  EXPECT_EQ(r.method, "");
  EXPECT_EQ(r.remoteAddr, "");
  // Proves that the search did reach the box, so the empty result comes from the wrong user name.
  EXPECT_GE(lanBox->probes(), 1);
  EXPECT_EQ(stun.requestCount(), 0u);
  EXPECT_TRUE(env->broker->lines().empty());
  EXPECT_TRUE(logs.contains(">> nothing found, and p2p was skipped"));
  // Tells the skipped case apart from the one where both paths were tried and failed.
  EXPECT_FALSE(logs.contains(">> timeout in p2p prepare"));
}

TEST_F(Prepare, ASilentPeerEndsInTheTimeLimit) {
  startBox(peers::P2PBoxOptions::Mode::Silent);
  PrepareResult r = PrepareP2P(pe, "dev", kPassword, 5s, false);
  EXPECT_EQ(r.method, "");
  // Punching had started, yet no half-filled result is returned: the addresses stay empty along
  // with the method.
  EXPECT_EQ(r.localAddr, "");
  EXPECT_EQ(r.remoteAddr, "");
  EXPECT_TRUE(logs.contains(">> timeout in p2p prepare"));
  EXPECT_TRUE(logs.contains("[p2p] start punching"));
  EXPECT_TRUE(logs.contains("[p2p] PUNCH end: context canceled"));
  // The exchange itself went through; it is the punch after it that got no reply and was
  // cancelled.
  EXPECT_EQ(box->exchanges().size(), 1u);
}

// No STUN answer ends the punch side; with no box on the LAN either, nothing can come
// any more and the preparation ends then, not at its time limit.
TEST_F(Prepare, StunFailureEndsThePunchSideAndThePreparation) {
  startBox(peers::P2PBoxOptions::Mode::Punch);
  stun.setScript([](const testsupport::StunResponder::Request&, testsupport::StunResponder&) {
    return true;  // never answers
  });
  // Short waits make STUN fail long before the 60 s limit, so the elapsed time can tell an early
  // end from a timed-out one.
  pe.stun.waits = {50ms, 50ms};
  const auto start = std::chrono::steady_clock::now();
  PrepareResult r = PrepareP2P(pe, "dev", kPassword, 60s, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "it waited out its limit";
  EXPECT_EQ(r.method, "");
  EXPECT_EQ(r.localAddr, "");
  EXPECT_EQ(r.remoteAddr, "");
  EXPECT_TRUE(logs.contains("[p2p] fail to GetPublicIP: blocked"));
  // This line is logged for the early end too, so it does not prove that the limit was reached.
  EXPECT_TRUE(logs.contains(">> timeout in p2p prepare"));
  EXPECT_TRUE(logs.contains("[p2p] prepareP2P spend:"));
  // Without a public address there is nothing to swap, so the broker is never asked.
  EXPECT_TRUE(env->broker->lines().empty());
}

TEST_F(Prepare, ASecondDiscoveryCancelsTheFirst) {
  startLanBox("dev");
  // Another device's search is running when this preparation starts.
  net::Event otherCancel;
  // A starting value other than empty, so that an empty string at the end proves FindLanIp
  // returned one.
  std::string otherResult = "unset";
  std::thread other([&] { otherResult = FindLanIp(otherCancel, "other-device", pe.lan); });
  ASSERT_TRUE(testsupport::waitUntil([] { return box::UdpDiscoverRunning(); }));
  // Waiting for a probe makes sure the other search is well under way; otherwise it might start
  // second and cancel this preparation's search instead.
  ASSERT_TRUE(lanBox->waitProbes(1, net::deadlineAfter(30s)));

  // The skip flag leaves the LAN search as the only path, so the result depends on the two
  // searches alone.
  PrepareResult r = PrepareP2P(pe, "dev", kPassword, 5s, true);
  other.join();  // ended by the second discovery, not by its own signal
  EXPECT_FALSE(otherCancel.isSet());
  EXPECT_EQ(otherResult, "");
  EXPECT_EQ(r.method, "");  // and the second one found no LAN path itself
  EXPECT_TRUE(logs.contains("udp already finding, cancel now"));
}

// Below one second the largest fitting unit is used and trailing zeros are dropped, so 250500 µs
// gives "250.5ms". From a minute on the parts are split: 61 s is 1 × 60 + 1, "1m1s". Zero is
// written in seconds.
TEST(DurationText, GoLikeForms) {
  EXPECT_EQ(durationText(0ns), "0s");
  EXPECT_EQ(durationText(1500ms), "1.5s");
  EXPECT_EQ(durationText(250500us), "250.5ms");
  EXPECT_EQ(durationText(12us), "12µs");
  EXPECT_EQ(durationText(999ns), "999ns");
  EXPECT_EQ(durationText(61s), "1m1s");
}

}  // namespace
