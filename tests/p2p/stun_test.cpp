// The STUN client: request bytes, response parsing, the request filters and
// retransmission, the NAT classification and the public-address walk, against a
// scripted server on this process's loopback addresses.
#include "p2p/stun.h"

#include <gtest/gtest.h>

#include "p2p/public_ip.h"
#include "support/logger.h"
#include "support/netutil.h"
#include "support/settings.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/stun_responder.h"
#include "tools/peers/dns_server.h"

using namespace p2p;
using namespace p2p::stun;
using namespace std::chrono_literals;
using testsupport::StunAnswer;
using testsupport::StunResponder;

namespace {

using testsupport::unhex;

const std::array<uint8_t, 12> kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TransID transId() {
  TransID t{0x21, 0x12, 0xA4, 0x42};
  std::copy(kId.begin(), kId.end(), t.begin() + 4);
  return t;
}

Host h(const std::string& addr) { return *hostFromAddr(addr); }

// Golden bytes computed with Python's struct and zlib.crc32, not with this code.
TEST(StunRequest, BytesMatchTheGoldenMessages) {
  struct Case {
    uint8_t flags;
    size_t size;
    std::string hex;
  } cases[] = {
      {0, 44,
       "000100182112a4420102030405060708090a0b0c8022000c5374756e436c69656e74000080280004edf93e27"},
      {kChangeIP | kChangePort, 52,
       "000100202112a4420102030405060708090a0b0c8022000c5374756e436c69656e7400000003000400000006"
       "80280004957650a1"},
      {kChangePort, 52,
       "000100202112a4420102030405060708090a0b0c8022000c5374756e436c69656e7400000003000400000002"
       "80280004921b94b8"},
  };
  for (const Case& c : cases) {
    std::string m = bindingRequest(kId, "StunClient", c.flags);
    EXPECT_EQ(m.size(), c.size);
    EXPECT_EQ(m, unhex(c.hex)) << int(c.flags);
    // The length field counts everything after the header.
    EXPECT_EQ((uint8_t(m[2]) << 8 | uint8_t(m[3])), int(c.size - 20));
  }
}

TEST(StunRequest, EveryRequestHasAFreshTransactionId) {
  StunResponder srv;
  ASSERT_FALSE(srv.start(testsupport::loopbackHost(1), testsupport::loopbackHost(2)));
  Client c;
  c.serverAddr = srv.addr(0);
  c.localIP = testsupport::loopbackHost(3);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c.Discover(true).err);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].packet.transID, reqs[1].packet.transID);
  EXPECT_NE(reqs[1].packet.transID, reqs[2].packet.transID);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.raw.size(), 44u);
    EXPECT_EQ(r.raw.substr(4, 4), unhex("2112a442"));
  }
}

// ---- Parsing ------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string datagram;
  std::string error;   // expected parse error, or ""
  std::string mapped;  // expected mapped address text, or "" for none
};

std::vector<ParseCase> parseCases() {
  StunAnswer both;
  both.id = transId();
  both.xorMapped = h("198.51.100.7:40000");
  both.mapped = h("10.1.1.1:1111");  // only encoded into a datagram that is parsed, never sent
  StunAnswer old;
  old.id = transId();
  old.xorMappedOld = h("203.0.113.9:5000");
  StunAnswer plain;
  plain.id = transId();
  plain.mapped = h("192.0.2.44:3478");
  StunAnswer v6;
  v6.id = transId();
  v6.xorMapped = h("[2001:db8::5]:6000");
  StunAnswer none;
  none.id = transId();
  std::string overrun = plain.bytes();
  overrun[22] = 0x00;
  overrun[23] = 0x40;  // the first attribute claims 64 bytes
  std::string trailing = plain.bytes() + std::string("\x00\x01", 2);  // half a header
  return {
      {"19 bytes", std::string(19, '\0'), "Received data length too short", ""},
      {"65556 bytes", std::string(65556, '\0'), "Received data length too long", ""},
      {"overrun attribute", overrun, "Received data format mismatch", ""},
      {"XOR wins over plain", both.bytes(), "", "198.51.100.7:40000"},
      {"old XOR attribute", old.bytes(), "", "203.0.113.9:5000"},
      {"plain only", plain.bytes(), "", "192.0.2.44:3478"},
      {"IPv6 XOR", v6.bytes(), "", "[2001:db8::5]:6000"},
      {"no address", none.bytes(), "", ""},
      {"trailing partial header", trailing, "", "192.0.2.44:3478"},
  };
}

TEST(StunParse, TableOfDatagrams) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    packet p;
    net::Error err = parsePacket(c.datagram, p);
    EXPECT_EQ(err.text, c.error);
    if (err) continue;
    EXPECT_EQ(p.transID, transId());
    response r = makeResponse(p, "192.0.2.1:3478", "0.0.0.0");
    EXPECT_EQ(r.mappedAddr ? r.mappedAddr->TransportAddr() : "", c.mapped);
    EXPECT_EQ(r.serverAddr->TransportAddr(), "192.0.2.1:3478");
  }
}

TEST(StunParse, AttributesArePaddedAndWalkedInOrder) {
  // SOFTWARE of 5 bytes, then CHANGED-ADDRESS: the walk must skip the 3 padding bytes.
  std::string m =
      unhex("01010000") + std::string(reinterpret_cast<const char*>(transId().data()), 16);
  m += unhex("80220005") + "hello" + std::string(3, '\0');
  m += unhex("00050008") + unhex("0001") + unhex("0d96") + unhex("c0000201");
  packet p;
  ASSERT_FALSE(parsePacket(m, p));
  ASSERT_EQ(p.attributes.size(), 2u);
  EXPECT_EQ(p.attributes[0].length, 5);
  EXPECT_EQ(p.attributes[0].value, std::string("hello\0\0\0", 8));
  response r = makeResponse(p, "192.0.2.1:3478", "0.0.0.0");
  ASSERT_TRUE(r.changedAddr);
  EXPECT_EQ(r.changedAddr->TransportAddr(), "192.0.2.1:3478");
  EXPECT_FALSE(r.otherAddr);
}

TEST(StunParse, IdenticalComparesWithTheLocalAddresses) {
  StunAnswer a;
  a.id = transId();
  a.xorMapped = h("127.0.0.1:5000");
  packet p;
  ASSERT_FALSE(parsePacket(a.bytes(), p));
  EXPECT_TRUE(makeResponse(p, "127.0.0.1:3478", "0.0.0.0").identical);  // lo's address
  EXPECT_TRUE(makeResponse(p, "127.0.0.1:3478", "127.0.0.1").identical);
  EXPECT_FALSE(makeResponse(p, "127.0.0.1:3478", "127.0.0.2").identical);
  a.xorMapped = h("192.0.2.200:5000");
  ASSERT_FALSE(parsePacket(a.bytes(), p));
  EXPECT_FALSE(makeResponse(p, "127.0.0.1:3478", "0.0.0.0").identical);
}

TEST(StunHost, TextForms) {
  EXPECT_EQ((Host{1, "192.0.2.1", 3478}).String(), "192.0.2.1:3478");
  EXPECT_EQ((Host{2, "2001:db8::1", 80}).TransportAddr(), "[2001:db8::1]:80");
  EXPECT_FALSE(hostFromAddr("stun.example.test:3478"));
  EXPECT_EQ(natTypeName(0), "Test failed");
  EXPECT_EQ(natTypeName(7), "Port restricted NAT");
  EXPECT_EQ(natTypeName(8), "Symmetric UDP firewall");
  EXPECT_EQ(natTypeName(9), "");
}

// ---- Requests against the scripted server ------------------------------------------

class StunClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(srv.start(testsupport::loopbackHost(1), testsupport::loopbackHost(2)));
    client.serverAddr = srv.addr(0);
    client.localIP = testsupport::loopbackHost(3);
  }
  // Answers the request with this answer's id replaced by the request's.
  static std::string answerFor(const StunResponder::Request& req, StunAnswer a) {
    a.id = req.packet.transID;
    return a.bytes();
  }
  StunAnswer plainAnswer(const StunResponder::Request& req) {
    StunAnswer a;
    a.xorMapped = h(req.from);
    a.other = srv.host(3);
    return a;
  }

  StunResponder srv;
  Client client;
};

TEST_F(StunClientTest, ForeignIdAndOtherSourceAreSkippedWithinTheSameWait) {
  client.waits = {10s};
  srv.setScript([&](const StunResponder::Request& req, StunResponder& s) {
    StunAnswer foreign = plainAnswer(req);
    foreign.id = transId();
    foreign.xorMapped = h("192.0.2.66:1");
    s.sendFrom(0, req.from, foreign.bytes());                   // another request's answer
    s.sendFrom(1, req.from, answerFor(req, plainAnswer(req)));  // right answer, other source
    s.sendFrom(0, req.from, std::string(19, 'x'));              // would fail... if it were first
    return true;
  });
  // The short datagram from the server ends the request with its error: the two
  // skipped datagrams before it did not end it.
  DiscoverResult r = client.Discover(true);
  EXPECT_EQ(r.err.text, "Received data length too short");

  srv.setScript([&](const StunResponder::Request& req, StunResponder& s) {
    StunAnswer foreign = plainAnswer(req);
    foreign.id = transId();
    s.sendFrom(0, req.from, foreign.bytes());
    s.sendFrom(2, req.from, std::string(19, 'x'));  // other source: not even parsed
    s.sendFrom(0, req.from, answerFor(req, plainAnswer(req)));
    return true;
  });
  r = client.Discover(true);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.natType, NATUnknown);
  ASSERT_TRUE(r.mapped);
  EXPECT_EQ(r.mapped->ip, testsupport::loopbackHost(3));
  EXPECT_EQ(srv.requestCount(), 2u);  // no retransmission was needed
}

TEST_F(StunClientTest, RetransmitsTheSameMessageUntilAnswered) {
  client.waits = {30ms, 30ms, 10s};
  srv.setScript([&](const StunResponder::Request&, StunResponder&) {
    return srv.requestCount() < 3;  // silent twice, then the default answer
  });
  DiscoverResult r = client.Discover(true);
  ASSERT_FALSE(r.err) << r.err.text;
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].raw, reqs[1].raw);
  EXPECT_EQ(reqs[1].raw, reqs[2].raw);
}

TEST_F(StunClientTest, NoAnswerAtAllIsBlockedAfterEveryTransmission) {
  EXPECT_EQ(defaultWaits(),
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 1600ms,
                                                    1600ms, 1600ms, 1600ms}));
  client.waits = {10ms, 10ms, 10ms, 10ms};
  srv.setScript([](const StunResponder::Request&, StunResponder&) { return true; });
  DiscoverResult r = client.Discover(false);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.natType, NATBlocked);
  EXPECT_FALSE(r.mapped);
  EXPECT_EQ(srv.requestCount(), 4u);
}

TEST_F(StunClientTest, NoChangedAddressIsAServerError) {
  srv.setScript([&](const StunResponder::Request& req, StunResponder& s) {
    StunAnswer a;
    a.xorMapped = h(req.from);
    s.sendFrom(0, req.from, answerFor(req, a));
    return true;
  });
  for (bool mappedOnly : {true, false}) {
    DiscoverResult r = client.Discover(mappedOnly);
    EXPECT_EQ(r.err.text, "Server error: no changed address");
    EXPECT_EQ(r.natType, NATError);
    ASSERT_TRUE(r.mapped);  // the result still carries the mapped address
  }
}

TEST_F(StunClientTest, CancelEndsARequest) {
  net::Event cancel;
  client.cancel = &cancel;
  srv.setScript([&](const StunResponder::Request&, StunResponder&) {
    cancel.set();
    return true;
  });
  DiscoverResult r = client.Discover(true);
  EXPECT_EQ(r.err.text, "context canceled");
  EXPECT_EQ(srv.requestCount(), 1u);
  srv.stop();  // its thread may still be inside cancel.set(); cancel goes with this scope
}

// ---- Classification ----------------------------------------------------------------
//
// The scripted server plays the NAT too: it reports a mapped address that is not ours
// (unless the case is "no NAT") and stays silent where a NAT would drop the answer.

struct NatCase {
  const char* name;
  bool local;          // the mapped address is this host's own
  bool answerTest2;    // change IP and port answered (from the alternate address)
  bool answerChanged;  // Test 1 to the alternate address answered
  bool sameMapping;    // ... with the same mapped address
  bool answerTest3;    // change port answered (from the alternate IP, primary port)
  int expected;
};

TEST_F(StunClientTest, ClassificationTable) {
  client.waits = {50ms, 50ms};
  const NatCase cases[] = {
      {"no NAT", true, true, true, true, true, NATNone},
      {"symmetric UDP firewall", true, false, true, true, true, SymmetricUDPFirewall},
      {"full cone", false, true, true, true, true, NATFull},
      {"no answer from the alternate address", false, false, false, true, true, NATUnknown},
      {"symmetric", false, false, true, false, true, NATSymmetric},
      {"restricted", false, false, true, true, true, NATRestricted},
      {"port restricted", false, false, true, true, false, NATPortRestricted},
  };
  for (const NatCase& c : cases) {
    SCOPED_TRACE(c.name);
    srv.setMapped([&](const StunResponder::Request& req) {
      if (c.local) return h(req.from);
      // A NAT that maps per destination when the case says so.
      bool alt = req.socket != 0;
      return h(std::string("192.0.2.10:") + (alt && !c.sameMapping ? "6001" : "6000"));
    });
    srv.setScript([&](const StunResponder::Request& req, StunResponder&) {
      bool test2 = req.changeFlags == (kChangeIP | kChangePort);
      bool test3 = req.changeFlags == kChangePort;
      if (test2) return !c.answerTest2;
      if (test3) return !c.answerTest3;
      if (req.socket == 3) return !c.answerChanged;
      return false;
    });
    DiscoverResult r = client.Discover(false);
    EXPECT_FALSE(r.err) << r.err.text;
    EXPECT_EQ(r.natType, c.expected) << natTypeName(r.natType);
    ASSERT_TRUE(r.mapped);
    EXPECT_EQ(r.mapped->port, c.local ? r.mapped->port : 6000);  // Test 1's address
  }
}

TEST_F(StunClientTest, ChangeAnswersFromTheWrongAddressAreServerErrors) {
  client.waits = {50ms, 50ms};
  srv.setMapped([](const StunResponder::Request&) { return h("192.0.2.10:6000"); });
  struct Case {
    const char* name;
    uint8_t flags;  // which test answers wrongly
    int from;       // ... from this socket
  } cases[] = {
      {"Test 2 from the server's own address", kChangeIP | kChangePort, 0},
      {"Test 2 with only the port changed", kChangeIP | kChangePort, 1},
      {"Test 3 from the alternate address unchanged", kChangePort, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.setScript([&](const StunResponder::Request& req, StunResponder& s) {
      if (req.changeFlags == (kChangeIP | kChangePort) && c.flags != req.changeFlags)
        return true;  // Test 2 silent when Test 3 is the wrong one
      if (req.changeFlags != c.flags) return false;
      StunAnswer a;
      a.id = req.packet.transID;
      a.xorMapped = h("192.0.2.10:6000");
      a.other = s.host(req.socket ^ 3);
      s.sendFrom(c.from, req.from, a.bytes());
      return true;
    });
    DiscoverResult r = client.Discover(false);
    EXPECT_EQ(r.err.text, "Server error: response IP/port");
    EXPECT_EQ(r.natType, NATError);
  }
}

// ---- GetPublicIP -----------------------------------------------------------------

class PublicIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(good.start(testsupport::loopbackHost(1), testsupport::loopbackHost(2)));
    ASSERT_FALSE(bad.start(testsupport::loopbackHost(4), testsupport::loopbackHost(5)));
    opts.waits = {30ms, 30ms};
    opts.drain = 100ms;
  }
  StunResponder good, bad;
  StunOptions opts;
  testsupport::LogCapture logs;
};

TEST_F(PublicIpTest, WalksTheServersUntilOneGivesAnAddress) {
  bad.setScript([&](const StunResponder::Request& req, StunResponder& s) {
    StunAnswer a;  // no changed address
    a.id = req.packet.transID;
    a.xorMapped = h(req.from);
    s.sendFrom(0, req.from, a.bytes());
    return true;
  });
  good.setScript([&](const StunResponder::Request& req, StunResponder& s) {
    s.answerDefault(req);
    s.answerDefault(req);  // a late duplicate, drained before the socket closes
    return true;
  });
  opts.servers = {bad.addr(0), good.addr(0)};
  PublicIPResult r = GetPublicIP(0, false, opts);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.natType, NATUnknown);
  EXPECT_EQ(r.localAddr.rfind("0.0.0.0:", 0), 0u) << r.localAddr;
  std::string port = r.localAddr.substr(8);
  EXPECT_EQ(r.publicAddr, "127.0.0.1:" + port);
  EXPECT_TRUE(logs.contains("using stun server: " + bad.addr(0)));
  EXPECT_TRUE(logs.contains("stun error: Server error: no changed address"));
  EXPECT_TRUE(logs.contains("using stun server: " + good.addr(0)));
  EXPECT_TRUE(logs.contains("STUN flushing read: "));
  EXPECT_TRUE(logs.contains("UDP close"));
  // The socket is closed: the same port opens again.
  net::Error err;
  EXPECT_TRUE(net::UdpSocket::listen(r.localAddr, err)) << err.text;
}

TEST_F(PublicIpTest, ASilentServerEndsTheWalkAsBlocked) {
  bad.setScript([](const StunResponder::Request&, StunResponder&) { return true; });
  opts.servers = {bad.addr(0), good.addr(0)};
  PublicIPResult r = GetPublicIP(0, false, opts);
  EXPECT_EQ(r.err.text, "blocked");
  EXPECT_EQ(good.requestCount(), 0u);
}

TEST_F(PublicIpTest, EveryServerFailingReturnsTheLastError) {
  opts.servers = {"not-a-number:3478"};
  opts.resolve = [](const std::string& host, std::string&) {
    return net::Error{net::ErrKind::Dns, "lookup " + host + ": no such host"};
  };
  PublicIPResult r = GetPublicIP(0, false, opts);
  EXPECT_EQ(r.err.text, "lookup not-a-number: no such host");
  EXPECT_TRUE(logs.contains("stun error: lookup not-a-number: no such host"));

  opts.servers.clear();
  EXPECT_TRUE(GetPublicIP(0, false, opts).err);
}

// A STUN server given by name, whose resolver lists an IPv6 address before the IPv4
// one: the direct path's IPv4 socket asks the name's IPv4 address.
TEST_F(PublicIpTest, ANamedServerIsAskedAtItsIPv4Address) {
  std::string goodIp;
  int goodPort = 0;
  ASSERT_TRUE(net::splitHostPort(good.addr(0), goodIp, goodPort));
  peers::DnsServer dns(testsupport::loopbackHost(6) + ":0");
  dns.answerIPv6First(true);
  dns.set("stun.print.test", {"::1", goodIp});
  dns.set("v6only.print.test", {"::1"});
  ASSERT_FALSE(dns.start());
  // The resolver's own order, which the agent used to take as it came.
  support::LookupResult raw = support::lookupHostVia(dns.addr(), "stun.print.test", 10s);
  ASSERT_FALSE(raw.err) << raw.err.text;
  ASSERT_EQ(raw.addrs, (std::vector<std::string>{"::1", goodIp}));

  const support::Settings saved = support::settings();
  support::Settings s;
  s.useSystemResolver = false;
  s.publicResolvers = {dns.addr()};
  support::setSettings(s);

  std::string ip;
  net::Error err = stun::resolveWithSettings("stun.print.test", ip);
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(ip, goodIp);
  err = stun::resolveWithSettings("v6only.print.test", ip);
  EXPECT_TRUE(err.is(net::ErrKind::Dns)) << err.text;

  opts.servers = {net::joinHostPort("stun.print.test", goodPort)};
  PublicIPResult r = GetPublicIP(0, false, opts);
  support::setSettings(saved);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.natType, NATUnknown);
  EXPECT_EQ(good.requestCount(), 1u);
}

TEST_F(PublicIpTest, ServersComeFromTheSettings) {
  support::Settings s;
  s.stunServers = {good.addr(0)};
  support::setSettings(s);
  EXPECT_EQ(StunOptions::fromSettings().servers, s.stunServers);
  support::setSettings({});
  EXPECT_TRUE(StunOptions::fromSettings().servers.empty());  // none built in
}

}  // namespace
