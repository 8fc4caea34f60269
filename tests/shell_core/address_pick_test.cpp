// The loopback address and port pickers of new device entries, on real listeners.
#include "shell_core/address_pick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/socket.h"
#include "tests/testsupport/fixtures.h"

namespace shell {
namespace {

using testsupport::LogCapture;

// Some of the addresses probed here (127.8.8.x) are shared by every test process.
int freePort(const std::string& ip) { return testsupport::bandPort(ip); }

// The port stays taken while the returned pointer lives, so callers keep it in a local whose scope
// marks the busy period. A failed listen is recorded with EXPECT, since ASSERT needs a void
// function, and the caller goes on with a null listener.
net::ListenerPtr hold(const std::string& addr) {
  net::Error err;
  auto l = net::TcpListener::listen(addr, err, true);
  EXPECT_TRUE(l) << addr << ": " << err.str();
  return l;
}

TEST(AddrProbe, AvailableAndConnectable) {
  int port = freePort("127.8.8.1");
  ASSERT_NE(port, 0);
  std::string addr = "127.8.8.1:" + std::to_string(port);
  EXPECT_TRUE(IsAddrAvailable(addr));
  EXPECT_TRUE(IsAddrConnectable(addr));
  EXPECT_TRUE(IsAddrAvailable(addr)) << "the probe leaves nothing behind";
  {
    auto l = hold(addr);
    EXPECT_FALSE(IsAddrAvailable(addr));
    EXPECT_FALSE(IsAddrConnectable(addr));
    // The held port comes second, so a check that stopped after the first port of the list would
    // be caught.
    EXPECT_FALSE(isAllPortAvailable("127.8.8.1", {freePort("127.8.8.1"), port}));
  }
  // The listener is gone by now: these refusals come from the address text, not from a busy port.
  // 99999 is above the 65535 limit.
  EXPECT_FALSE(IsAddrAvailable("[::1]:" + std::to_string(port))) << "IPv4 listeners only";
  EXPECT_FALSE(IsAddrAvailable("not-an-address:80"));
  EXPECT_FALSE(IsAddrConnectable("127.8.8.1:99999"));
}

class PickIP : public ::testing::Test {
 protected:
  void SetUp() override {
    p1 = freePort("127.8.8.1");
    p2 = freePort("127.8.8.1");
    ASSERT_TRUE(p1 && p2 && p1 != p2);
    ports = {p1, p2};
  }
  std::string at(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }
  // Every address of the device range, 127.8.8.1 to 127.8.9.253.
  static std::vector<std::string> wholeRange() {
    // 255 addresses from the first loop and 254 from the second make the 509 checked below.
    std::vector<std::string> v;
    for (int i = 1; i <= 255; ++i) v.push_back("127.8.8." + std::to_string(i));
    for (int i = 0; i <= 253; ++i) v.push_back("127.8.9." + std::to_string(i));
    return v;
  }
  int p1 = 0, p2 = 0;
  std::vector<int> ports;
};

TEST_F(PickIP, FirstAddressWhenNothingIsUsed) { EXPECT_EQ(PickOneValidIP(ports, {}), "127.8.8.1"); }

TEST_F(PickIP, SkipsUsedAddressesAndBusyPorts) {
  EXPECT_EQ(PickOneValidIP(ports, {"127.8.8.1"}), "127.8.8.2");
  auto busy = hold(at("127.8.8.2", p2));  // the second port of the list is taken
  EXPECT_EQ(PickOneValidIP(ports, {"127.8.8.1"}), "127.8.8.3");
  EXPECT_EQ(PickOneValidIP(ports, {"127.8.8.1", "127.8.8.3"}), "127.8.8.4");
}

TEST_F(PickIP, FailedProbeFallsBackToLocalhost) {
  auto busy = hold(at("127.8.8.1", p1));  // e.g. a running device holds the probe address
  LogCapture log;
  EXPECT_EQ(PickOneValidIP(ports, {}), "127.0.0.1");
  EXPECT_TRUE(log.contains(
      "PickOneValidIP: 127.8.8.x loopback dial failed (StrongHostModel?), will fallback to "
      "127.0.0.1"));
  EXPECT_TRUE(log.contains("PickOneValidIP: using fallback 127.0.0.1"));
  // The fallback obeys the used list too, and an empty string means no address is left.
  EXPECT_EQ(PickOneValidIP(ports, {"127.0.0.1"}), "");
}

TEST_F(PickIP, WholeRangeUsedGivesFallbackNever254) {
  auto used = wholeRange();
  ASSERT_EQ(used.size(), 509u);
  std::string got = PickOneValidIP(ports, used);
  EXPECT_EQ(got, "127.0.0.1");
  EXPECT_NE(got, "127.8.9.254");
  auto busy = hold(at("127.0.0.1", p2));
  EXPECT_EQ(PickOneValidIP(ports, used), "");
}

TEST(PickPort, FirstFreePortOfRange) {
  int p = freePort("127.0.0.1");
  ASSERT_NE(p, 0);
  // Both ends belong to the range, so p to p is one candidate.
  EXPECT_EQ(PickOneValidPort(p, p), p);
  {
    auto busy = hold("127.0.0.1:" + std::to_string(p));  // busy on any address counts
    EXPECT_EQ(PickOneValidPort(p, p), 0);
    int got = PickOneValidPort(p, p + 20);
    EXPECT_GT(got, p);
    EXPECT_LE(got, p + 20);
    // Each port passed over must really be busy, which proves that got is the first free one.
    for (int q = p + 1; q < got; ++q) EXPECT_FALSE(IsAddrAvailable("0.0.0.0:" + std::to_string(q)));
  }
  EXPECT_EQ(PickOneValidPort(p + 1, p), 0) << "empty range";
}
}  // namespace
}  // namespace shell
