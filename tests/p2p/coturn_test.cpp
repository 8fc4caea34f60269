// The STUN client against coturn, an implementation we did not write, on this
// process's loopback addresses.
#include "tests/testsupport/coturn.h"

#include <gtest/gtest.h>

#include "net/udp.h"
#include "p2p/public_ip.h"
#include "p2p/stun.h"
#include "tests/testsupport/fixtures.h"

using namespace p2p;

namespace {

class Coturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Coturn::installed())
      GTEST_SKIP() << "turnserver (Debian package coturn) is not installed";
    ip1 = testsupport::loopbackHost(1);
    ip2 = testsupport::loopbackHost(2);
    ASSERT_FALSE(server.start(ip1, ip2));
    ASSERT_TRUE(testsupport::waitStunReady(ip1 + ":3478")) << "see " << server.logFile();
  }
  testsupport::Coturn server;
  std::string ip1, ip2;
};

TEST_F(Coturn, GetPublicIpReturnsTheMappedAddress) {
  StunOptions o;
  o.servers = {ip1 + ":3478"};
  PublicIPResult r = GetPublicIP(0, false, o);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.natType, NATUnknown);
  ASSERT_EQ(r.localAddr.rfind("0.0.0.0:", 0), 0u);
  // The socket listens on every address; towards loopback the kernel sends from
  // 127.0.0.1, and coturn reports exactly that source.
  EXPECT_EQ(r.publicAddr, "127.0.0.1:" + r.localAddr.substr(8));
}

TEST_F(Coturn, AnswersCarryTheAlternateAddress) {
  net::Error err;
  auto sock = net::UdpSocket::listen(testsupport::loopbackHost(3) + ":0", err);
  ASSERT_TRUE(sock);
  std::string req = stun::bindingRequest({9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, "StunClient", 0);
  ASSERT_FALSE(sock->writeTo(req.data(), req.size(), ip1 + ":3478").err);
  char buf[stun::kReadSize];
  std::string from;
  sock->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
  net::IoResult r = sock->readFrom(buf, sizeof(buf), from);
  ASSERT_FALSE(r.err) << r.err.text;
  stun::packet p;
  ASSERT_FALSE(stun::parsePacket(std::string_view(buf, r.n), p));
  EXPECT_EQ(p.types, 0x0101);  // success: coturn accepted SOFTWARE and FINGERPRINT
  stun::response resp = stun::makeResponse(p, from, testsupport::loopbackHost(3));
  ASSERT_TRUE(resp.mappedAddr);
  EXPECT_EQ(resp.mappedAddr->TransportAddr(), sock->localAddr());
  EXPECT_TRUE(resp.identical);
  ASSERT_TRUE(resp.otherAddr);
  EXPECT_EQ(resp.otherAddr->TransportAddr(), ip2 + ":3479");
  sock->close();
}

TEST_F(Coturn, DiscoverWithoutNatIsNotBehindANat) {
  // Test 2's answer comes from the alternate address; it must be taken.
  stun::Client c;
  c.serverAddr = ip1 + ":3478";
  c.localIP = testsupport::loopbackHost(3);
  stun::DiscoverResult r = c.Discover(false);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.natType, NATNone) << natTypeName(r.natType);
  ASSERT_TRUE(r.mapped);
  EXPECT_EQ(r.mapped->ip, testsupport::loopbackHost(3));

  StunOptions o;
  o.servers = {ip1 + ":3478"};
  PublicIPResult full = GetPublicIP(0, true, o);
  ASSERT_FALSE(full.err) << full.err.text;
  EXPECT_EQ(full.natType, NATNone);
}

}  // namespace
