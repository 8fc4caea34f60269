// The agent core's outbound proxy: from the settings file or the environment, and the
// direct path held back behind it unless the settings allow it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell_core/startup.h"
#include "support/settings.h"
#include "tests/testsupport/fixtures.h"

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(AgentProxy, SettingOrEnvironmentChoosesTheProxyAndHoldsBackTheDirectPath) {
  struct Case {
    std::string settingsJson, httpsProxyEnv;
    std::string wantProxy;
    bool wantError, wantDirect;
  } cases[] = {
      {R"({})", "", "", false, true},
      {R"({"proxyUrl":"http://u:pw@127.0.0.1:3128"})", "", "http://u:******@127.0.0.1:3128", false,
       false},
      {R"({"proxyUrl":"socks5://127.0.0.1:1080","directPathWithProxy":true})", "",
       "socks5://127.0.0.1:1080", false, true},
      {R"({})", "http://127.0.0.2:8080", "http://127.0.0.2:8080", false, false},
      {R"({"proxyUrl":"socks5://127.0.0.1:1080"})", "http://127.0.0.2:8080",
       "socks5://127.0.0.1:1080", false, false},
      // An unusable proxy never lets the link go out directly past it.
      {R"({"proxyUrl":"ftp://u:pw@127.0.0.1"})", "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settingsJson + " / " + c.httpsProxyEnv);
    support::Settings s;
    ASSERT_FALSE(support::parseSettings(c.settingsJson, "test", s));
    s.brokerZone = "print.test";
    s.useSystemResolver = false;
    ScopedEnv e1("https_proxy", c.httpsProxyEnv), e2("HTTPS_PROXY", ""), e3("all_proxy", ""),
        e4("ALL_PROXY", "");
    shell::AgentCore agent(s, testsupport::loopbackHost(1));
    const core::BrokerConfig& bc = agent.brokerConfig();
    EXPECT_EQ(bc.proxy ? bc.proxy.masked() : "", c.wantProxy);
    EXPECT_EQ(!bc.proxyError.empty(), c.wantError) << bc.proxyError;
    EXPECT_EQ(bc.proxyError.find("pw@"), std::string::npos);
    EXPECT_EQ(agent.directPathOn(), c.wantDirect);
  }
}

}  // namespace

namespace {

TEST(AgentMetrics, TheEndpointStartsOnLoopbackOnlyAndServesTheRegistry) {
  struct Case {
    std::string address;
    bool allow, started;
  } cases[] = {
      {"", false, false},
      {testsupport::loopbackHost(62) + ":0", false, true},
      {"192.0.2.1:0", false, false},  // not loopback: refused before any bind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    support::Settings s;
    s.brokerZone = "print.test";
    s.useSystemResolver = false;
    s.metricsAddress = c.address;
    s.metricsAllowNonLoopback = c.allow;
    shell::AgentCore agent(s, testsupport::loopbackHost(1));
    ASSERT_EQ(!agent.metricsAddress().empty(), c.started);
    if (!c.started) continue;
    ASSERT_TRUE(agent.registry().Set("dev1", "pw", testsupport::loopbackHost(63), 9100, 9100, false));
    auto d = net::dialTcp(agent.metricsAddress(), net::deadlineAfter(std::chrono::seconds(10)));
    ASSERT_FALSE(d.err) << d.err.text;
    d.conn->setDeadline(net::deadlineAfter(std::chrono::seconds(30)));
    ASSERT_FALSE(net::writeAll(*d.conn, std::string("GET /metrics HTTP/1.1\r\n\r\n")));
    net::Error end;
    std::string r = testsupport::readToEnd(*d.conn, end);
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
    EXPECT_NE(r.find("nordwick_device_connections_total{device=\"dev1\"} 0"), std::string::npos) << r;
  }
}

}  // namespace
