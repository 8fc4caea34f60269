// The QUIC transport against quic-go (the Go box peer built from Debian's packages):
// both roles, the multiplexer and the proxy actions over QUIC, the close reasons the
// peer sees, key updates, Retry and the keep-alive of an idle path.
#include "p2p/quic_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/broker.h"
#include "net/socket.h"
#include "net/udp.h"
#include "p2p/proxy.h"
#include "p2p/punch.h"
#include "p2p/quic_loader.h"
#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"
#include "tools/peers/p2p_box.h"

using namespace std::chrono_literals;

namespace {

const char kAlpn[] = "nw-test-alpn-0123456789abcdefghi";  // 32 characters, like the box's
constexpr uint8_t kAnswer = 0x5a;

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The module as the agent loads it; nullptr when it cannot be (not built, or a
// sanitizer build).
const agent_quic_api* module() {
  const std::string path = testsupport::binaryDir() + "/src/libagent_quic.so";
  if (!exists(path)) return nullptr;
  ::setenv("AGENT_QUIC_MODULE", path.c_str(), 1);
  net::Error err;
  return p2p::quicModule(err);
}

#define REQUIRE_QUIC_PEERS()                                                                  \
  if (!module())                                                                              \
    GTEST_SKIP() << "the QUIC module is not available here: not built (needs "                \
                    "android-libboringssl-dev and libngtcp2-dev from scripts/setup.sh) or a " \
                    "sanitizer build, which cannot load it with RTLD_DEEPBIND";               \
  if (!testsupport::haveGoBoxPeer()) GTEST_SKIP() << testsupport::kNoGoBoxPeer

p2p::QuicOptions options() {
  p2p::QuicOptions o;
  o.alpnToken = kAlpn;
  o.answerByte = kAnswer;
  return o;
}

// The Go box peer as a QUIC listener on a loopback address of this process.
net::Error listenQuic(testsupport::GoBoxPeer& peer, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-quic-listen", testsupport::loopbackHost(80) + ":0",
                                   "-alpn",        kAlpn,
                                   "-answer",      std::to_string(kAnswer)};
  args.insert(args.end(), extra.begin(), extra.end());
  return peer.listen(args);
}

std::shared_ptr<p2p::QuicTransport> dialTo(const std::string& remote,
                                           p2p::QuicOptions o = options()) {
  return std::make_shared<p2p::QuicTransport>(testsupport::loopbackHost(81) + ":0", remote,
                                              std::move(o));
}

// Sends data through a "tcp" stream and reads the greeting and the echo back.
void echoThrough(p2p::ProxyClient& client, const std::string& target, size_t size, unsigned seed) {
  net::Error err;
  net::ConnPtr conn = client.OpenTCPProxy(target, err);
  ASSERT_FALSE(err) << err.text;
  char hello[5];
  ASSERT_FALSE(net::readFull(*conn, hello, 5));
  EXPECT_EQ(std::string(hello, 5), "HELLO");
  const std::string data = testsupport::randomBytes(size, seed);
  std::thread w([&] { net::writeAll(*conn, data); });
  std::string got(data.size(), '\0');
  net::Error rerr = net::readFull(*conn, got.data(), got.size());
  w.join();
  conn->close();
  ASSERT_FALSE(rerr) << rerr.text;
  EXPECT_TRUE(got == data) << "echo of " << size << " bytes differs";
}

}  // namespace

// Our dialling role against quic-go's listener, the multiplexer on the QUIC stream and
// every proxy action the device flows use; closing tells the box "proxy closed".
TEST(QuicGo, ProxyClientOverQuicToGoListener) {
  REQUIRE_QUIC_PEERS();
  testsupport::GoBoxPeer box;
  ASSERT_FALSE(listenQuic(box));
  testsupport::GreetingEcho service(testsupport::loopbackHost(82));
  auto transport = dialTo(box.addr());
  auto nc = p2p::ProxyClient::NewProxyClient(transport);
  ASSERT_FALSE(nc.err) << nc.err.text;
  EXPECT_EQ(box.waitLine("answer-ok"), "");
  auto& client = *nc.client;

  net::Error err;
  client.Ping(err);
  EXPECT_FALSE(err) << err.text;

  // "tcp": 3 MB echo, byte-exact, with the greeting that follows the response.
  echoThrough(client, service.addr(), 3 << 20, 1);

  // A refusal carries the box's message.
  EXPECT_EQ(client.OpenTCPProxy(testsupport::loopbackHost(83) + ":1", err), nullptr);
  EXPECT_EQ(err.text, box.waitLine("tcp-refused "));

  // Eight streams at once, several MB each way in total.
  std::vector<std::thread> parallel;
  for (unsigned i = 0; i < 8; ++i)
    parallel.emplace_back([&, i] { echoThrough(client, service.addr(), 1 << 20, 10 + i); });
  for (auto& t : parallel) t.join();

  double up = 0, down = 0;
  EXPECT_FALSE(client.SpeedTest(5 << 20, 30s, up, down));
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
  EXPECT_EQ(box.waitLine("speed-up-received "), std::to_string(5 << 20));

  client.Close();
  EXPECT_TRUE(client.IsClose());
  EXPECT_EQ(box.waitLine("quic-closed "), "app=true remote=true code=0 reason=proxy closed");
}

// The agent's streams on the multiplexer over QUIC are 2, 4, ...; the box's are odd.
TEST(QuicGo, MuxStreamIdsOverQuic) {
  REQUIRE_QUIC_PEERS();
  testsupport::GoBoxPeer box;
  ASSERT_FALSE(listenQuic(box, {"-open", "2"}));
  auto transport = dialTo(box.addr());
  p2p::TransportStream ts = transport->DialRemote();
  ASSERT_FALSE(ts.err) << ts.err.text;
  auto ms = p2p::newMuxServer(ts.stream);
  ASSERT_FALSE(ms.err);
  for (uint32_t want : {2u, 4u, 6u}) {
    auto r = ms.session->Open();
    ASSERT_FALSE(r.err) << r.err.text;
    EXPECT_EQ(r.stream->id(), want);
    ASSERT_FALSE(net::writeAll(*r.stream, p2p::encodeConnReq({"ping", ""})));
    p2p::ConnResp resp;
    ASSERT_FALSE(p2p::readConnResp(*r.stream, resp));
    EXPECT_EQ(resp.Code, 0);
    r.stream->close();
  }
  std::set<uint32_t> boxIds;
  std::vector<std::thread> echoes;
  net::Error err = testsupport::acceptEchoStreams(*ms.session, 2, boxIds, echoes);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(boxIds, (std::set<uint32_t>{1, 3}));
  EXPECT_NE(box.waitLine("open-ok "), "");
  EXPECT_NE(box.waitLine("open-ok "), "");
  ms.session->Close();
  for (auto& t : echoes) t.join();
  transport->Close();
}

// Our listening role: quic-go dials; a wrong answer byte closes only that connection
// (the dialler is told why) and the listener accepts the next one.
TEST(QuicGo, ListenerChecksTheAnswerByte) {
  REQUIRE_QUIC_PEERS();
  p2p::QuicTransport transport(testsupport::loopbackHost(84) + ":0", "", options());
  ASSERT_FALSE(transport.StartListen());
  const std::string addr = transport.boundAddr();

  testsupport::GoBoxPeer wrong;
  ASSERT_FALSE(wrong.start({"-quic-dial", addr, "-alpn", kAlpn, "-answer", "7"}));
  p2p::TransportStream first = transport.Accept();
  EXPECT_TRUE(first.err);
  EXPECT_EQ(first.stream, nullptr);
  EXPECT_EQ(wrong.waitLine("quic-closed "), "app=true remote=true code=0 reason=wrong answer byte");

  testsupport::GoBoxPeer right;
  ASSERT_FALSE(
      right.start({"-quic-dial", addr, "-alpn", kAlpn, "-answer", std::to_string(kAnswer)}));
  p2p::TransportStream second = transport.Accept();
  ASSERT_FALSE(second.err) << second.err.text;
  auto ms = p2p::newMuxServer(second.stream);
  ASSERT_FALSE(ms.err);
  auto r = ms.session->Open();
  ASSERT_FALSE(r.err) << r.err.text;
  ASSERT_FALSE(net::writeAll(*r.stream, p2p::encodeConnReq({"ping", ""})));
  p2p::ConnResp resp;
  ASSERT_FALSE(p2p::readConnResp(*r.stream, resp));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(right.waitLine("request "), "ping ");
  ms.session->Close();
  transport.Close();
  EXPECT_EQ(right.waitLine("quic-closed "), "app=true remote=true code=0 reason=proxy closed");
}

// A listener that demands a Retry is followed; key updates started by us and by quic-go
// (every 50 packets) keep the data flowing. Ours is one that quic-go saw on the wire,
// and each side's updates are counted once the peer's packets come under the new keys:
// the echo back has, so no waiting is needed (on a fast machine the whole echo fits in
// the time before the next generation of keys is made).
TEST(QuicGo, RetryAndKeyUpdates) {
  REQUIRE_QUIC_PEERS();
  testsupport::GreetingEcho service(testsupport::loopbackHost(85));
  {
    testsupport::GoBoxPeer box;
    ASSERT_FALSE(listenQuic(box, {"-retry"}));
    auto transport = dialTo(box.addr());
    auto nc = p2p::ProxyClient::NewProxyClient(transport);
    ASSERT_FALSE(nc.err) << nc.err.text;
    EXPECT_TRUE(transport->connInfo().afterRetry);
    echoThrough(*nc.client, service.addr(), 1 << 20, 3);
    const uint64_t before = transport->connInfo().keyUpdates;
    net::Error err = transport->updateKey();
    EXPECT_FALSE(err) << err.text;
    echoThrough(*nc.client, service.addr(), 1 << 20, 4);
    EXPECT_EQ(box.waitLine("key-update "), "generation=1 remote=true");
    EXPECT_EQ(transport->connInfo().keyUpdates, before + 1);
    nc.client->Close();
  }
  {
    testsupport::GoBoxPeer box;
    ASSERT_FALSE(listenQuic(box, {"-key-update-interval", "50"}));
    auto transport = dialTo(box.addr());
    auto nc = p2p::ProxyClient::NewProxyClient(transport);
    ASSERT_FALSE(nc.err) << nc.err.text;
    EXPECT_FALSE(transport->connInfo().afterRetry);
    echoThrough(*nc.client, service.addr(), 2 << 20, 5);
    EXPECT_GE(transport->connInfo().keyUpdates, 3u);
    nc.client->Close();
  }
}

// Handshake failures come back as errors: a different protocol identifier (TLS) and a
// peer that never answers (handshake time-out).
TEST(QuicGo, DialFailures) {
  REQUIRE_QUIC_PEERS();
  testsupport::GoBoxPeer box;
  ASSERT_FALSE(listenQuic(box));
  p2p::QuicOptions other = options();
  other.alpnToken = "another-token";
  p2p::TransportStream ts = dialTo(box.addr(), other)->DialRemote();
  EXPECT_TRUE(ts.err);
  EXPECT_EQ(ts.stream, nullptr);

  net::Error err;
  auto silent = net::UdpSocket::listen(testsupport::loopbackHost(86) + ":0", err);
  ASSERT_TRUE(silent);
  p2p::QuicOptions quick = options();
  quick.handshakeTimeout = 1s;
  ts = dialTo(silent->localAddr(), quick)->DialRemote();
  EXPECT_TRUE(ts.err.is(net::ErrKind::Timeout)) << ts.err.text;
}

// A peer that completes the handshake but allows no stream: the dial ends within the
// handshake limit instead of waiting for a stream that never comes.
TEST(QuicGo, DialEndsWhenThePeerAllowsNoStream) {
  REQUIRE_QUIC_PEERS();
  auto box = std::make_unique<testsupport::GoBoxPeer>();
  ASSERT_FALSE(listenQuic(*box, {"-no-streams"}));
  p2p::QuicOptions quick = options();
  quick.handshakeTimeout = 1s;
  auto transport = dialTo(box->addr(), quick);
  p2p::TransportStream ts;
  // The peer's end ends the connection (at our idle limit) and with it a dial that has
  // no limit of its own.
  ASSERT_TRUE(testsupport::returnsWithin(
      60s, [&] { ts = transport->DialRemote(); }, [&] { box.reset(); }))
      << "the dial waits for a stream the peer never allows";
  EXPECT_EQ(ts.stream, nullptr);
  EXPECT_TRUE(ts.err.is(net::ErrKind::Timeout)) << ts.err.text;
  EXPECT_NE(box->waitLine("quic-accepted").rfind("<no line", 0), 0u)
      << "the peer never took the connection";
}

// The factory takes the deployment settings; without a token (or without the module)
// dialling fails with a reason instead of sending anything.
TEST(QuicTransport, FactoryReportsWhyItCannotDial) {
  module();
  support::Settings saved = support::settings();
  support::Settings s = saved;
  s.alpnToken = "";
  support::setSettings(s);
  auto t = p2p::newQuicTransport(testsupport::loopbackHost(87) + ":0",
                                 testsupport::loopbackHost(87) + ":9");
  p2p::TransportStream ts = t->DialRemote();
  support::setSettings(saved);
  EXPECT_TRUE(ts.err);
  EXPECT_FALSE(ts.err.text.empty());
  EXPECT_FALSE(t->Close());
}

// With the multiplexer's own pings off, QUIC keep-alive PINGs alone keep an idle path
// open past twice the 30 s idle time-out of both ends.
TEST(QuicGo, IdlePathStaysAliveSlow) {
  REQUIRE_QUIC_PEERS();
  testsupport::GoBoxPeer box;
  ASSERT_FALSE(listenQuic(box));
  auto transport = dialTo(box.addr());
  p2p::mux::Config quiet;
  quiet.enableKeepAlive = false;
  auto nc = p2p::ProxyClient::NewProxyClient(transport, quiet);
  ASSERT_FALSE(nc.err) << nc.err.text;
  net::Error err;
  nc.client->Ping(err);
  ASSERT_FALSE(err) << err.text;
  // The behaviour under test is the passing of time itself.
  net::Event never;
  never.waitFor(61s);
  EXPECT_FALSE(transport->connInfo().ended) << transport->connInfo().endText;
  nc.client->Ping(err);
  EXPECT_FALSE(err) << err.text;
  nc.client->Close();
}

// The simulated box as the real one behaves: after the punch it listens for QUIC on the
// punched UDP port (the Go peer takes the port over), and the agent's transport dials
// it from its own punched port.
TEST(QuicGo, SimulatedBoxListensOnThePunchedPort) {
  REQUIRE_QUIC_PEERS();
  peers::P2PBoxOptions o;
  o.udpIp = testsupport::loopbackHost(89);
  o.udpPort = testsupport::bandPort(o.udpIp);
  o.mode = peers::P2PBoxOptions::Mode::Quic;
  o.quicPeerPath = testsupport::goBoxPeerPath();
  o.alpnToken = kAlpn;
  o.answerByte = kAnswer;
  peers::P2PBox box(o);
  ASSERT_FALSE(box.start(testsupport::loopbackHost(89) + ":0"));
  testsupport::GreetingEcho service(testsupport::loopbackHost(90));

  net::Error err;
  // The agent's punched port, bound three times (punch, QUIC): from this process's band.
  const std::string agentIp = testsupport::loopbackHost(88);
  const std::string agentAddr = agentIp + ":" + std::to_string(testsupport::bandPort(agentIp));

  // The exchange the broker relays, then the punch from the agent's port.
  auto ctl = net::dialTcp(box.controlAddr(), net::deadlineAfter(10s));
  ASSERT_FALSE(ctl.err) << ctl.err.text;
  nlohmann::ordered_json line{{"pubAddr", agentAddr}, {"getNatType", false}};
  ASSERT_FALSE(net::writeAll(*ctl.conn, line.dump() + "\n"));
  core::LineResult answer = core::recvJSONRawWithTimeout(*ctl.conn, 10s);
  ASSERT_FALSE(answer.err) << answer.err.text;
  const std::string boxAddr = nlohmann::json::parse(answer.line).value("pubAddr", "");
  ASSERT_FALSE(boxAddr.empty());
  net::Event cancel;
  ASSERT_FALSE(p2p::UDPPunch(cancel, agentAddr, boxAddr, 5000ms));
  ASSERT_TRUE(box.waitPunches(1, 30s));
  ASSERT_EQ(box.exchanges().at(0).punchError, "");

  auto transport = std::make_shared<p2p::QuicTransport>(agentAddr, boxAddr, options());
  auto nc = p2p::ProxyClient::NewProxyClient(transport);
  ASSERT_FALSE(nc.err) << nc.err.text;
  nc.client->Ping(err);
  EXPECT_FALSE(err) << err.text;
  echoThrough(*nc.client, service.addr(), 1 << 20, 7);
  nc.client->Close();
}
