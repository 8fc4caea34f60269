// The broker address chain step by step on loopback peers: override, DNS over HTTPS,
// the operating system step (replaced by a stand-in), public resolvers over UDP,
// the cache, and the two failure states. Nothing leaves loopback.
#include "core/resolver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "net/socket.h"
#include "tests/testsupport/dnsmasq.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/dns_server.h"
#include "tools/peers/doh_server.h"

using namespace core;
using namespace std::chrono_literals;

namespace {

class ResolverChain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::tempDir();
    ASSERT_FALSE(peers::makeTestPki(dir_, {}, {testsupport::loopbackHost(5)}, pki_));
    ASSERT_FALSE(doh_.start(testsupport::loopbackHost(5) + ":0", {pki_.certFile, pki_.keyFile}));
    dns1_ = std::make_unique<peers::DnsServer>(testsupport::loopbackHost(6) + ":0");
    dns2_ = std::make_unique<peers::DnsServer>(testsupport::loopbackHost(7) + ":0");
    ASSERT_FALSE(dns1_->start());
    ASSERT_FALSE(dns2_->start());
    cfg_.zone = "print.test";
    cfg_.dohUrl = doh_.url();
    cfg_.caFile = pki_.caFile;
    cfg_.publicResolvers = {dns1_->addr(), dns2_->addr()};
    cfg_.useSystemResolver = false;
  }

  std::unique_ptr<BrokerResolver> make() {
    auto r = std::make_unique<BrokerResolver>(cfg_, clock_);
    r->setSystemLookup([this](const std::string& name) -> LookupResult {
      ++systemCalls_;
      auto it = system_.find(name);
      if (it == system_.end())
        return {"", {net::ErrKind::Dns, "lookup " + name + ": no such host"}};
      return {it->second, {}};
    });
    return r;
  }

  // A fixed wall clock: the broker name's millisecond part is then known (123).
  net::FakeClock clock_{net::WallClock::time_point(std::chrono::milliseconds(1700000000123))};
  const std::string boxName_ = "box1-123.wp.print.test";
  std::string dir_;
  peers::TestPki pki_;
  peers::DohServer doh_;
  std::unique_ptr<peers::DnsServer> dns1_, dns2_;
  ResolverConfig cfg_;
  std::map<std::string, std::string> system_;
  std::atomic<int> systemCalls_{0};
};

}  // namespace

TEST_F(ResolverChain, OverrideAnswersWithoutAnyLookup) {
  cfg_.wrapperIpOverride = "127.9.9.9";
  auto r = make();
  EXPECT_EQ(r->getWrapperIp("box1"), std::make_pair(std::string("127.9.9.9"), StateT("ok")));
  EXPECT_EQ(r->getWrapperIp("other"), std::make_pair(std::string("127.9.9.9"), StateT("ok")));
  EXPECT_TRUE(doh_.queriedNames().empty());
  EXPECT_EQ(systemCalls_, 0);
  EXPECT_EQ(dns1_->queries(), 0);
}

// A name in the override would be handed to every dial and fail each one: it is
// refused when the resolver is made, and the broker is found through the chain.
TEST_F(ResolverChain, OverrideThatIsNotAnAddressIsRefused) {
  doh_.set(boxName_, {"127.1.2.3"});
  cfg_.wrapperIpOverride = "broker.print.test";
  testsupport::LogCapture logs;
  auto r = make();
  EXPECT_TRUE(logs.contains("WRAPPER_IP \"broker.print.test\" is not an IP address"));
  EXPECT_EQ(r->getWrapperIp("box1"), std::make_pair(std::string("127.1.2.3"), StateT("ok")));
  EXPECT_EQ(doh_.queriedNames().size(), 1u);
}

// Only address literals are taken from a DoH answer: a resolver lists the CNAME chain
// before the addresses, and an answer with names only falls through to the next step.
// Nothing but an address reaches the cache.
TEST_F(ResolverChain, DohAnswerYieldsOnlyAddressLiterals) {
  struct Case {
    const char* what;
    std::vector<std::string> answer;
    std::string want;
  };
  const Case cases[] = {
      {"CNAME then A", {"relay.print.test.", "127.1.2.3"}, "127.1.2.3"},
      {"CNAME chain then AAAA", {"a.print.test.", "b.print.test.", "::1"}, "::1"},
      {"a name only", {"relay.print.test."}, "127.1.1.1"},  // the system step's answer
      {"not an address at all", {"", "127.1.2", "1.2.3.4.5", "[::1]"}, "127.1.1.1"},
      // A NUL and more after an address: the whole text is no address.
      {"address with a NUL tail", {std::string("127.0.3.7\0evil", 14)}, "127.1.1.1"},
      {"NUL tails, IPv6 and IPv4",
       {std::string("::1\0", 4), std::string("127.0.3.8\0", 10)},
       "127.1.1.1"},
  };
  system_[boxName_] = "127.1.1.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    doh_.set(boxName_, c.answer);
    auto r = make();
    testsupport::LogCapture logs;
    EXPECT_EQ(r->getWrapperIp("box1"), std::make_pair(c.want, StateT("ok")));
    EXPECT_EQ(r->cacheDnsLookUp("box1"), c.want);
    if (c.want == system_[boxName_]) {
      EXPECT_TRUE(logs.contains("doh fail: " + boxName_ + " doh: no address"));
    }
  }
}

TEST(AddressLiteral, OnlyWhatABrokerDialTakes) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"::1", true},           {"2001:db8::7", true},
      {"fe80::1%lo", true},  {"::ffff:127.0.0.1", true}, {"", false},
      {"localhost", false},  {"relay.print.test.", false}, {"127.1", false},
      {"[::1]", false},      {"127.0.0.1:9999", false}, {" 127.0.0.1", false},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(isAddressLiteral(text), literal) << text;
}

// Texts that hold an address and then a NUL byte: the C functions below would stop at
// the NUL and take the address. Every parser of outside addresses refuses them.
TEST(AddressLiteral, ATextWithANulAfterTheAddressIsNoAddress) {
  const std::string texts[] = {std::string("127.0.3.7\0evil", 14), std::string("::1\0", 4),
                               std::string("fe80::1%lo\0x", 13), std::string("\0", 1)};
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    EXPECT_FALSE(isAddressLiteral(t));
    EXPECT_FALSE(net::isIpLiteral(t));
    unsigned char bytes[16];
    EXPECT_FALSE(net::parseIpText(AF_INET, t, bytes));
    EXPECT_FALSE(net::parseIpText(AF_INET6, t, bytes));
    sockaddr_storage sa{};
    unsigned len = 0;
    EXPECT_FALSE(net::parseSockaddr(net::joinHostPort(t, 80), sa, len));
    // A public resolver entry of the settings: refused, nothing is asked.
    EXPECT_TRUE(DnsResolver(t).lookup("box.print.test", net::deadlineAfter(3s)).err);
  }
  // The NUL ends the text for inet_pton; the plain prefixes stay addresses.
  EXPECT_TRUE(net::isIpLiteral("127.0.3.7"));
  EXPECT_TRUE(net::isIpLiteral("fe80::1%lo"));
}

TEST_F(ResolverChain, DohAnswerWinsAndIsCachedForTheDevice) {
  doh_.set(boxName_, {"127.1.2.3", "127.1.2.4"});
  auto r = make();
  EXPECT_EQ(r->brokerName("box1", 123), boxName_);
  EXPECT_EQ(r->getWrapperIp("box1").first, "127.1.2.3");
  // Within the hour: one map lookup, even when the name's number changes.
  clock_.advance(59min + 500ms);
  EXPECT_EQ(r->getWrapperIp("box1").first, "127.1.2.3");
  EXPECT_EQ(doh_.queriedNames().size(), 1u);
  EXPECT_EQ(r->cacheDnsLookUp("box1"), "127.1.2.3");
  // After the hour the entry has expired and the chain runs again.
  clock_.advance(2min);
  EXPECT_EQ(r->cacheDnsLookUp("box1"), "");
}

TEST_F(ResolverChain, DroppedCacheMakesTheNextDialResolveAgain) {
  // After a change of the machine's network the broker a box was found at may be
  // another one: the cached addresses go, and the chain runs again at once.
  doh_.set(boxName_, {"127.1.2.3"});
  auto r = make();
  EXPECT_EQ(r->getWrapperIp("box1").first, "127.1.2.3");
  EXPECT_EQ(r->dropCachedAddresses(), 1u);
  EXPECT_EQ(r->cacheDnsLookUp("box1"), "");
  doh_.set(boxName_, {"127.1.2.5"});
  EXPECT_EQ(r->getWrapperIp("box1").first, "127.1.2.5");
  EXPECT_EQ(doh_.queriedNames().size(), 2u);
  EXPECT_EQ(r->dropCachedAddresses(), 1u);
  EXPECT_EQ(r->dropCachedAddresses(), 0u);
}

// One resolution at a time per device, none across devices: while one device's lookup
// hangs in a slow DoH resolver, a device whose address is cached is answered, and
// another device's lookup runs and finishes. A second dial of the slow device waits
// for the first one's answer instead of asking again.
TEST_F(ResolverChain, ASlowLookupHoldsUpNoOtherDevice) {
  doh_.set("cached-123.wp.print.test", {"127.1.2.3"});
  doh_.set("other-123.wp.print.test", {"127.1.2.4"});
  auto r = make();
  ASSERT_EQ(r->getWrapperIp("cached"), std::make_pair(std::string("127.1.2.3"), StateT("ok")));
  // The slow device's name hangs in DoH; should DoH give up first, the system step holds
  // it until the end of the test, so it is under way for as long as the test needs.
  net::Event systemGate;
  r->setSystemLookup([&](const std::string& name) -> LookupResult {
    if (name != "slow-123.wp.print.test") return {"", {net::ErrKind::Dns, "no such host"}};
    systemGate.waitUntil(net::deadlineAfter(300s));
    return {"127.1.2.5", {}};
  });
  doh_.hold("slow-123.wp.print.test");
  std::atomic<bool> slowDone{false};
  std::pair<std::string, StateT> slowGot, secondGot;
  std::thread slow([&] {
    slowGot = r->getWrapperIp("slow");
    slowDone = true;
  });
  ASSERT_TRUE(doh_.waitHeld(1, std::chrono::steady_clock::now() + 120s));
  std::thread second([&] { secondGot = r->getWrapperIp("slow"); });

  net::Event othersDone;
  std::pair<std::string, StateT> cachedGot, otherGot;
  std::thread others([&] {
    cachedGot = r->getWrapperIp("cached");
    otherGot = r->getWrapperIp("other");
    othersDone.set();
  });
  const bool answered = othersDone.waitUntil(net::deadlineAfter(120s));
  const bool slowStillUnderWay = !slowDone.load();
  doh_.set("slow-123.wp.print.test", {"127.1.2.5"});
  doh_.release();
  systemGate.set();
  others.join();
  slow.join();
  second.join();
  EXPECT_TRUE(answered) << "a cached address waited for another device's lookup";
  EXPECT_TRUE(slowStillUnderWay) << "the other devices were answered only after the slow one";
  EXPECT_EQ(cachedGot, std::make_pair(std::string("127.1.2.3"), StateT("ok")));
  EXPECT_EQ(otherGot, std::make_pair(std::string("127.1.2.4"), StateT("ok")));
  EXPECT_EQ(slowGot, std::make_pair(std::string("127.1.2.5"), StateT("ok")));
  EXPECT_EQ(secondGot, slowGot);
  std::vector<std::string> asked = doh_.queriedNames();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "slow-123.wp.print.test"), 1)
      << "the slow device's name was looked up more than once at a time";
}

// Locks of different keys are held at once (one thread holds two); a key's lock is
// gone once nobody holds or waits for it, so the table does not grow with every device.
TEST(KeyedLocksTest, KeysLockApartAndUnusedLocksGo) {
  KeyedLocks locks;
  {
    KeyedLocks::Hold a(locks, "a");
    KeyedLocks::Hold b(locks, "b");
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        KeyedLocks::Hold h(locks, "same");
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1) << "two holders of one key at once";
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(ResolverChain, EmptyDohAnswerFallsThroughToTheSystemResolver) {
  system_[boxName_] = "127.1.1.1";
  auto r = make();
  testsupport::LogCapture logs;
  EXPECT_EQ(r->dnsLookup(boxName_).addr, "127.1.1.1");
  EXPECT_EQ(systemCalls_, 1);
  EXPECT_TRUE(logs.contains("doh fail: " + boxName_));
  EXPECT_EQ(dns1_->queries(), 0);
}

TEST_F(ResolverChain, PublicResolversAreAskedInOrder) {
  dns2_->set(boxName_, {"127.2.2.2"});
  auto r = make();
  testsupport::LogCapture logs;
  LookupResult res = r->dnsLookup(boxName_);
  EXPECT_EQ(res.addr, "127.2.2.2") << res.err.text;
  EXPECT_GE(dns1_->queries(), 1);  // asked first, knew nothing
  EXPECT_TRUE(logs.contains("dnsLookup fail: " + boxName_));
  EXPECT_TRUE(logs.contains("fail to lookup " + boxName_ + " from dns " + dns1_->addr()));
}

TEST_F(ResolverChain, BrokenDohIsLoggedAndSkipped) {
  doh_.setRawAnswer("<html>not json</html>");
  dns1_->set(boxName_, {"127.3.3.3"});
  auto r = make();
  EXPECT_EQ(r->dnsLookup(boxName_).addr, "127.3.3.3");
}

TEST_F(ResolverChain, UnknownBoxButWorkingZoneIsAccountError) {
  dns1_->set("www.print.test", {"127.4.4.4"});
  auto r = make();
  auto [addr, st] = r->getWrapperIp("box1");
  EXPECT_EQ(addr, "");
  EXPECT_EQ(st, "boxAccountErr");
  EXPECT_EQ(r->cacheDnsLookUp("box1"), "");  // failures are not cached
}

// dnsmasq as the public resolver (a DNS server we did not write): its answer for the
// broker name is taken, and its refusal of a name it has no rule for (it has no upstream)
// counts as a failed lookup, so the zone check turns that into an account error.
TEST_F(ResolverChain, DnsmasqAsThePublicResolver) {
  ASSERT_TRUE(testsupport::Dnsmasq::installed()) << "dnsmasq missing: scripts/setup.sh installs it";
  testsupport::Dnsmasq dm;
  ASSERT_FALSE(dm.start(testsupport::loopbackHost(12), 5353,
                        {{"wp.print.test", "127.6.6.6"}, {"www.print.test", "127.4.4.4"}}));
  cfg_.dohUrl.clear();
  cfg_.publicResolvers = {dm.addr()};
  auto r = make();
  EXPECT_EQ(r->dnsLookup(boxName_).addr, "127.6.6.6");

  testsupport::Dnsmasq zoneOnly;
  ASSERT_FALSE(
      zoneOnly.start(testsupport::loopbackHost(13), 5353, {{"www.print.test", "127.4.4.4"}}));
  cfg_.publicResolvers = {zoneOnly.addr()};
  auto r2 = make();
  auto [addr, st] = r2->getWrapperIp("box1");
  EXPECT_EQ(addr, "");
  EXPECT_EQ(st, "boxAccountErr");
}

TEST_F(ResolverChain, NothingResolvesIsDnsResolveFail) {
  auto r = make();
  auto [addr, st] = r->getWrapperIp("box1");
  EXPECT_EQ(addr, "");
  EXPECT_EQ(st, "boxDnsResolveFail");
  // Both names went through the whole chain.
  auto asked = doh_.queriedNames();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "www.print.test");
}

TEST_F(ResolverChain, SilentPublicResolversShareOneDeadline) {
  // Three servers that take queries and never answer: the chain gives up after the
  // shared three seconds, not three seconds each (nine). The bound leaves three seconds
  // of slack for a loaded machine and still tells the two apart.
  int deaf[3];
  std::vector<std::string> servers;
  for (int i = 0; i < 3; ++i) {
    deaf[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage sa{};
    unsigned len = 0;
    ASSERT_TRUE(net::parseSockaddr(testsupport::loopbackHost(9 + i) + ":0", sa, len));
    ASSERT_EQ(::bind(deaf[i], reinterpret_cast<sockaddr*>(&sa), len), 0);
    socklen_t sl = sizeof(sa);
    getsockname(deaf[i], reinterpret_cast<sockaddr*>(&sa), &sl);
    servers.push_back(net::sockaddrText(sa));
  }
  cfg_.publicResolvers = servers;
  cfg_.dohUrl.clear();  // only the public resolvers' time is measured
  auto r = make();
  auto t0 = net::Clock::now();
  LookupResult res = r->dnsLookup(boxName_);
  auto took = net::Clock::now() - t0;
  EXPECT_TRUE(res.addr.empty());
  EXPECT_TRUE(res.err);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  for (int fd : deaf) ::close(fd);
}

TEST_F(ResolverChain, ServerWithoutPortIsAskedOnPort53) {
  peers::DnsServer on53(testsupport::loopbackHost(11) + ":53");
  if (on53.start()) GTEST_SKIP() << "cannot bind UDP port 53 here (needs privileges)";
  on53.set(boxName_, {"127.5.5.5"});
  cfg_.publicResolvers = {testsupport::loopbackHost(11)};
  auto r = make();
  EXPECT_EQ(r->dnsLookup(boxName_).addr, "127.5.5.5");
  EXPECT_GE(on53.queries(), 1);
}

TEST(DnsResolverAddress, PortIsAddedOnlyWhenMissing) {
  EXPECT_EQ(newDnsResolver("127.0.0.53")->server(), "127.0.0.53:53");
  EXPECT_EQ(newDnsResolver("127.0.0.53:5353")->server(), "127.0.0.53:5353");
}

TEST(AddressCacheTest, ExpiredEntriesArePurgedOnTheirPeriod) {
  net::FakeClock clock;
  AddressCache cache(clock);
  cache.set("a", "1");
  clock.advance(61min);
  cache.set("b", "2");
  EXPECT_EQ(cache.get("a"), "");
  EXPECT_EQ(cache.size(), 2u);  // expired, not yet purged
  clock.advance(10min);         // 71 minutes since the last purge
  EXPECT_EQ(cache.get("b"), "2");
  EXPECT_EQ(cache.size(), 1u);
}

// A DoH server whose certificate comes from an authority the agent does not trust is
// never believed: its answer (a wrong address here) is not used, and the chain goes on
// to the next step.
TEST_F(ResolverChain, DohServerWithAnUntrustedCertificateIsRefused) {
  peers::TestPki other;
  ASSERT_FALSE(
      peers::makeTestPki(dir_ + "/other", {}, {testsupport::loopbackHost(8)}, other, "Other CA"));
  peers::DohServer impostor;
  ASSERT_FALSE(
      impostor.start(testsupport::loopbackHost(8) + ":0", {other.certFile, other.keyFile}));
  impostor.set(boxName_, {"127.66.66.66"});
  cfg_.dohUrl = impostor.url();
  dns1_->set(boxName_, {"127.3.4.5"});
  auto r = make();
  testsupport::LogCapture logs;
  EXPECT_EQ(r->dnsLookup(boxName_).addr, "127.3.4.5");
  EXPECT_TRUE(logs.contains("doh fail: " + boxName_));
}
