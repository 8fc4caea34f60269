// The LAN search on the loopback interface only: probes go to 127.255.255.255 on a
// port of this test, boxes answer from this process's addresses, and the box API runs
// on loopback too.
#include "p2p/lan.h"

#include <gtest/gtest.h>

#include <thread>

#include "box/box_api.h"
#include "net/udp.h"
#include "support/settings.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/discovery_responder.h"
#include "tools/peers/simbox_api.h"

using namespace p2p;
using namespace std::chrono_literals;
using Json = peers::DiscoveryResponder::Json;

namespace {

// Binding to port 0 lets the kernel pick an unused port. The socket is closed again so that the
// responders can bind the same number on their own loopback addresses.
int freeUdpPort() {
  net::Error err;
  auto s = net::UdpSocket::listen("127.0.0.1:0", err);
  int p = s->port();
  s->close();
  return p;
}

class LanSearch : public ::testing::Test {
 protected:
  // The order matters: the settings must be in place before fromSettings() reads them, and the
  // port is set last because assigning opts would overwrite it.
  void SetUp() override {
    std::vector<box::Iface> lo = box::selectIfaces(box::GetIfaceList(), {"lo"});
    if (lo.empty()) GTEST_SKIP() << "no IPv4 address on lo";
    for (const box::Iface& f : lo) ASSERT_EQ(f.IpNet.IP[0], 127);
    support::Settings s;
    s.boxApiPassword = "api-pw";
    s.discoveryInterfaces = {"lo"};
    support::setSettings(s);
    box::clearTokenCache();
    opts = LanSearchOptions::fromSettings();
    opts.discover.port = freeUdpPort();
  }

  // Responders can share the one discovery port because each binds a different loopback address,
  // chosen by hostIndex.
  std::unique_ptr<peers::DiscoveryResponder> responder(int hostIndex, Json answer) {
    auto r = std::make_unique<peers::DiscoveryResponder>();
    r->setAnswer(std::move(answer));
    EXPECT_FALSE(r->start(testsupport::loopbackHost(hostIndex), opts.discover.port));
    return r;
  }
  // The password must equal boxApiPassword from SetUp. The port is left to the kernel, so a test
  // has to copy port() into opts.apiPort before it searches.
  std::unique_ptr<peers::SimBoxApi> api(int hostIndex, const std::string& username) {
    auto a = std::make_unique<peers::SimBoxApi>();
    a->setPassword("api-pw");
    a->setCloudUsername(username);
    EXPECT_FALSE(a->start(testsupport::loopbackHost(hostIndex) + ":0"));
    return a;
  }

  LanSearchOptions opts;
  // GoogleTest builds a new fixture for each test, so a cancel set in one test does not reach the
  // next.
  net::Event cancel;
  testsupport::LogCapture logs;
};

TEST_F(LanSearch, TheBoxWhoseUsernameMatchesWins) {
  auto other = responder(11, {{"username", "someone-else"}});
  auto mine = responder(12, {{"username", "dev-42"}});
  std::string ip = FindLanIp(cancel, "dev-42", opts);
  EXPECT_EQ(ip, testsupport::loopbackHost(12));
  EXPECT_TRUE(logs.contains("MATCH! " + ip));
  EXPECT_TRUE(logs.contains("RETURN " + ip));
  EXPECT_FALSE(box::UdpDiscoverRunning());  // the match stopped the discovery
}

TEST_F(LanSearch, AnAnswerWithoutUsernameIsCheckedWithTheBoxApi) {
  // Both boxes answer without a name and share one API port number; only the second
  // box's API names our device.
  auto firstApi = api(13, "dev-other");
  // Built by hand because api() takes any free port, while opts.apiPort holds a single number for
  // both boxes.
  auto secondApi = std::make_unique<peers::SimBoxApi>();
  secondApi->setPassword("api-pw");
  secondApi->setCloudUsername("dev-7");
  ASSERT_FALSE(
      secondApi->start(testsupport::loopbackHost(14) + ":" + std::to_string(firstApi->port())));
  opts.apiPort = firstApi->port();
  auto a = responder(13, {{"model", "simbox"}});
  auto b = responder(14, {{"model", "simbox"}});
  std::string ip = FindLanIp(cancel, "dev-7", opts);
  EXPECT_EQ(ip, testsupport::loopbackHost(14));
  // The discovery answers carried no username, so this request is where the match came from.
  EXPECT_GE(secondApi->requests("/api/service/cloud/config"), 1);
}

TEST_F(LanSearch, NoMatchLeavesTheResultEmptyWhenTheDiscoveryEnds) {
  auto boxApi = api(15, "dev-other");
  opts.apiPort = boxApi->port();
  auto a = responder(15, {{"model", "simbox"}});     // no name: the API answers another
  auto b = responder(16, {{"username", "dev-9 "}});  // not exactly the id
  // FindLanIp blocks this thread, so another one cancels it, and only after waiting for a probe
  // and an API request. Cancelling at once would give an empty result without any candidate having
  // been rejected.
  std::thread stopper([&] {
    a->waitProbes(1, net::deadlineAfter(30s));
    testsupport::waitUntil([&] { return boxApi->requests("/api/service/cloud/config") >= 1; });
    cancel.set();
  });
  std::string ip = FindLanIp(cancel, "dev-9", opts);
  stopper.join();
  EXPECT_EQ(ip, "");
  EXPECT_TRUE(logs.contains("RETURN "));
  EXPECT_FALSE(logs.contains("MATCH!"));
}

}  // namespace
