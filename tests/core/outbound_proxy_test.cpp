// The broker link through outbound proxies: URL and environment rules, and print jobs
// (plain and compressed) through real proxies from Debian, tinyproxy (HTTP CONNECT)
// and Dante (SOCKS5), with and without authentication, to the test broker and the
// simulated box.
#include "core/outbound_proxy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/broker.h"
#include "core/compress.h"
#include "core/registry.h"
#include "support/netutil.h"
#include "support/settings.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/netns.h"
#include "tests/testsupport/proxies.h"

using namespace std::chrono_literals;

namespace core {
namespace {

TEST(ProxyUrl, ParsesWhatOfficesWrite) {
  struct Case {
    std::string url;
    OutboundProxy::Kind kind;
    std::string host;
    int port;
    std::string user, password, masked;
  } cases[] = {
      {"http://127.0.0.1:8888", OutboundProxy::Kind::HttpConnect, "127.0.0.1", 8888, "", "",
       "http://127.0.0.1:8888"},
      {"http://user:pa%40ss@proxy.example.test:3128/", OutboundProxy::Kind::HttpConnect,
       "proxy.example.test", 3128, "user", "pa@ss", "http://user:******@proxy.example.test:3128"},
      {"proxy.example.test", OutboundProxy::Kind::HttpConnect, "proxy.example.test", 1080, "", "",
       "http://proxy.example.test:1080"},
      {"SOCKS5://u:p:w@[::1]:1081", OutboundProxy::Kind::Socks5, "::1", 1081, "u", "p:w",
       "socks5://u:******@[::1]:1081"},
      {"socks5h://bob@127.0.9.1", OutboundProxy::Kind::Socks5, "127.0.9.1", 1080, "bob", "",
       "socks5h://bob@127.0.9.1:1080"},
  };
  for (const Case& c : cases) {
    OutboundProxy p;
    ASSERT_FALSE(parseProxyUrl(c.url, p)) << c.url;
    EXPECT_EQ(p.kind, c.kind) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.user, c.user) << c.url;
    EXPECT_EQ(p.password, c.password) << c.url;
    EXPECT_EQ(p.masked(), c.masked) << c.url;
  }
}

TEST(ProxyUrl, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  for (std::string url : {"ftp://u:hunter2@h:1", "http://u:hunter2@h:0", "http://u:hunter2@h:99999",
                          "http://u:hunter2@h:12/path", "http://u:hunter2@", "http://u:hunter2@h:x",
                          "http://u:hunter2%zz@h:1", "http://u:hunter2@[::1:1"}) {
    OutboundProxy p;
    net::Error e = parseProxyUrl(url, p);
    EXPECT_TRUE(e) << url;
    EXPECT_EQ(e.text.find("hunter2"), std::string::npos) << e.text;
  }
}

TEST(ProxyChoice, TheSettingWinsThenHttpsProxyThenAllProxy) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string setting;
    Env env;
    std::string want, source;
  } cases[] = {
      {"", {}, "", ""},
      {"socks5://127.0.0.1:1", {{"https_proxy", "http://127.0.0.2:2"}}, "socks5://127.0.0.1:1",
       "setting proxyUrl"},
      {"", {{"https_proxy", "http://127.0.0.2:2"}, {"all_proxy", "socks5://127.0.0.3:3"}},
       "http://127.0.0.2:2", "environment https_proxy"},
      {"", {{"HTTPS_PROXY", "http://127.0.0.2:2"}}, "http://127.0.0.2:2",
       "environment HTTPS_PROXY"},
      {"", {{"all_proxy", "socks5://127.0.0.3:3"}}, "socks5://127.0.0.3:3",
       "environment all_proxy"},
      // http_proxy is for plain http: the broker link is TLS.
      {"", {{"http_proxy", "http://127.0.0.2:2"}}, "", ""},
  };
  for (const Case& c : cases) {
    ProxyChoice pc = chooseProxy(c.setting, [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_FALSE(pc.err);
    EXPECT_EQ(pc.proxy ? pc.proxy.masked() : "", c.want);
    EXPECT_EQ(pc.source, c.source);
  }
  ProxyChoice bad = chooseProxy("gopher://u:secret@h", nullptr);
  EXPECT_TRUE(bad.err);
  EXPECT_NE(bad.err.text.find("setting proxyUrl"), std::string::npos);
  EXPECT_EQ(bad.err.text.find("secret"), std::string::npos);
}

TEST(ProxyChoice, NoProxyExemptsNamesBelowAndExactAddresses) {
  struct Case {
    std::string list, host;
    bool match;
  } cases[] = {
      {"*", "anything", true},
      {"example.test", "wp.example.test", true},
      {".example.test", "wp.example.test", true},
      {"example.test", "example.test", true},
      {"example.test", "badexample.test", false},
      {"10.1.2.3, print.test", "10.1.2.3", true},
      {"10.1.2.3,print.test", "10.1.2.30", false},
      {"", "wp.print.test", false},
      {"::1", "[::1]", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, c.host), c.match) << c.list << " / " << c.host;
}

// ---- Through real proxies ----

struct ProxyCase {
  const char* name;
  bool socks;
  bool auth;
};

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override {
    const ProxyCase& pc = GetParam();
    if (pc.socks ? !testsupport::Dante::installed() : !testsupport::TinyProxy::installed())
      GTEST_SKIP() << (pc.socks ? "danted" : "tinyproxy") << " not installed (scripts/setup.sh)";
    env_ = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env_);
    setBrokerConnTimeout(10s);
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = env_->box->host();
    d.portRemap[80] = 8080;  // the web port a start checks first
    env_->broker->setDevice("box1", d);
    ASSERT_FALSE(env_->box->addWebPort(8080));
    proxyIp_ = testsupport::loopbackHost(7);
    int port = testsupport::bandPort(proxyIp_);
    if (pc.socks) {
      if (pc.auth) {
        net::Error e = user_.create(password_);
        if (e) GTEST_SKIP() << "no temporary system user for Dante: " << e.text;
        userName_ = user_.name();
      }
      ASSERT_FALSE(dante_.start(proxyIp_, port, pc.auth));
    } else {
      if (pc.auth) userName_ = "alice";
      ASSERT_FALSE(tiny_.start(proxyIp_, port, userName_, pc.auth ? password_ : ""));
    }
    proxyUrl_ = std::string(pc.socks ? "socks5://" : "http://") +
                (pc.auth ? userName_ + ":" + password_ + "@" : "") + proxyIp_ + ":" +
                std::to_string(port);
    proxyBare_ = std::string(pc.socks ? "socks5://" : "http://") + proxyIp_ + ":" +
                 std::to_string(port);
  }

  std::unique_ptr<BrokerLink> linkVia(const std::string& url) {
    BrokerConfig bc;
    bc.caFile = env_->pki.caFile;
    ProxyChoice c = chooseProxy(url, nullptr);
    EXPECT_FALSE(c.err) << c.err.text;
    bc.proxy = c.proxy;
    return std::make_unique<BrokerLink>(bc, env_->resolver);
  }

  std::unique_ptr<testsupport::BrokerEnv> env_;
  testsupport::TinyProxy tiny_;
  testsupport::Dante dante_;
  testsupport::ProxyUser user_;
  std::string proxyIp_, proxyUrl_, proxyBare_, userName_;
  const std::string password_ = "Pr0xy-s3cret";
};

TEST_P(ThroughProxy, PlainAndCompressedJobsReachTheBoxAndTheBrokerSeesTheProxy) {
  auto link = linkVia(proxyUrl_);
  std::string localIp = testsupport::loopbackHost(50);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    CoreContext ctx;
    ctx.link = link.get();
    Registry reg(ctx);
    ASSERT_TRUE(reg.Set("box1", "pw", localIp, 9100, 9100, compress));
    auto [found, err] = reg.Start("box1", false);
    ASSERT_TRUE(found);
    ASSERT_FALSE(err) << err.text;
    size_t before = env_->box->connections(9100);
    const std::string job =
        testsupport::randomBytes(1 << 20, compress ? 2 : 1) + std::string(1 << 20, 'x');
    auto d = net::dialTcp(net::joinHostPort(localIp, 9100), net::deadlineAfter(10s));
    ASSERT_FALSE(d.err) << d.err.text;
    ASSERT_FALSE(net::writeAll(*d.conn, job));
    d.conn->close();
    ASSERT_TRUE(env_->box->waitEnded(9100, before + 1, 120s));
    auto got = env_->box->received(9100);
    EXPECT_EQ(got.back().bytes, job.size());
    EXPECT_EQ(got.back().crc, testsupport::crc32Of(job));
    auto lines = env_->broker->lines();
    ASSERT_FALSE(lines.empty());
    std::string host;
    int port = 0;
    ASSERT_TRUE(net::splitHostPort(lines.back().peer, host, port));
    EXPECT_EQ(host, proxyIp_) << "the broker must see the proxy's address";
    EXPECT_EQ(lines.back().target.find("txCompress=flate") != std::string::npos, compress);
  }
}

// The proxies that ask for credentials.
class ThroughAuthProxy : public ThroughProxy {};

TEST_P(ThroughAuthProxy, WrongOrMissingCredentialsAreABrokerFailureNamingTheProxy) {
  testsupport::LogCapture log;
  struct Case {
    std::string url, want;
  } cases[] = {
      {proxyBare_, "the proxy asks for credentials"},
      {std::string(GetParam().socks ? "socks5://" : "http://") + userName_ + ":wrong-" + password_ +
           "@" + proxyBare_.substr(proxyBare_.find("://") + 3),
       "the proxy refused the credentials"},
  };
  for (const Case& c : cases) {
    auto link = linkVia(c.url);
    DialResult r = link->dialRemote("box1", "pw", 9100, false, "");
    EXPECT_EQ(r.state, "connBrokerFail") << c.url;
    EXPECT_NE(r.err.text.find(c.want), std::string::npos) << r.err.text;
    EXPECT_NE(r.err.text.find("proxy " + proxyBare_.substr(0, proxyBare_.find("://") + 3)),
              std::string::npos)
        << r.err.text;
    EXPECT_EQ(r.err.text.find(password_), std::string::npos) << r.err.text;
  }
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find(password_), std::string::npos) << line;
}

TEST_P(ThroughProxy, AProxyThatIsGoneIsABrokerFailure) {
  auto link = linkVia(proxyUrl_);
  GetParam().socks ? dante_.stop() : tiny_.stop();
  DialResult r = link->dialRemote("box1", "pw", 9100, false, "");
  EXPECT_EQ(r.state, "connBrokerFail");
  EXPECT_NE(r.err.text.find("proxy "), std::string::npos) << r.err.text;
  EXPECT_EQ(r.err.text.find(password_), std::string::npos) << r.err.text;
}

INSTANTIATE_TEST_SUITE_P(Proxies, ThroughProxy,
                         ::testing::Values(ProxyCase{"HttpConnect", false, false},
                                           ProxyCase{"HttpConnectBasicAuth", false, true},
                                           ProxyCase{"Socks5", true, false},
                                           ProxyCase{"Socks5UserPassword", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });
INSTANTIATE_TEST_SUITE_P(Proxies, ThroughAuthProxy,
                         ::testing::Values(ProxyCase{"HttpConnectBasicAuth", false, true},
                                           ProxyCase{"Socks5UserPassword", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });


// An office whose only way out is the proxy: the agent in namespace "office", the
// broker, the box and tinyproxy in namespace "dmz", the one link between them reaching
// the proxy only. Without the proxy the broker cannot be reached at all.
TEST(NetNsProxyOffice, OnlyTheProxyReachesTheBroker) {
  std::string reason = testsupport::NetnsLab::unavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  if (!testsupport::TinyProxy::installed()) GTEST_SKIP() << "tinyproxy not installed";
  testsupport::NetnsLab lab;
  ASSERT_FALSE(lab.add("office"));
  ASSERT_FALSE(lab.add("dmz"));
  ASSERT_FALSE(lab.ip("office", {"link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
                                 "netns", lab.fullName("dmz")}));
  ASSERT_FALSE(lab.ip("office", {"addr", "add", "10.9.0.2/24", "dev", "eth0"}));
  ASSERT_FALSE(lab.ip("dmz", {"addr", "add", "10.9.0.1/24", "dev", "eth0"}));
  ASSERT_FALSE(lab.ip("office", {"link", "set", "eth0", "up"}));
  ASSERT_FALSE(lab.ip("dmz", {"link", "set", "eth0", "up"}));

  std::unique_ptr<testsupport::BrokerEnv> env;
  ASSERT_FALSE(lab.runIn("dmz", [&] {
    env = testsupport::makeBrokerEnv();
    if (!env) return;
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = env->box->host();
    d.portRemap[80] = 8080;
    env->broker->setDevice("box1", d);
    if (env->box->addWebPort(8080)) env.reset();
  }));
  ASSERT_TRUE(env);
  testsupport::TinyProxy tiny;
  ASSERT_FALSE(tiny.start("10.9.0.1", 3128, "alice", "s3cret", lab.execPrefix("dmz")));
  setBrokerConnTimeout(10s);

  auto linkVia = [&](const std::string& url) {
    BrokerConfig bc;
    bc.caFile = env->pki.caFile;
    bc.proxy = chooseProxy(url, nullptr).proxy;
    return std::make_unique<BrokerLink>(bc, env->resolver);
  };
  ASSERT_FALSE(lab.runIn("office", [&] {
    ASSERT_TRUE(testsupport::waitListening("10.9.0.1:3128"));
    DialResult direct = linkVia("")->dialRemote("box1", "pw", 9100, false, "");
    EXPECT_EQ(direct.state, "connBrokerFail") << "the broker must not be reachable directly";

    // The dials and jobs run on this thread, so that every socket is made in the
    // office. (The process's accept loop may have started elsewhere by an earlier test:
    // its handlers' dials would leave from that namespace.)
    auto link = linkVia("http://alice:s3cret@10.9.0.1:3128");
    for (bool compress : {false, true}) {
      SCOPED_TRACE(compress ? "compressed" : "plain");
      DialResult r = link->dialRemote("box1", "pw", 9100, compress, "");
      ASSERT_EQ(r.state, "ok") << r.err.text << "\n" << testsupport::readFile(tiny.logFile());
      net::ConnPtr c = r.conn;
      if (compress) {
        AutoCompressResult w = NewAutoCompress(r.conn, "br", "flate");
        ASSERT_FALSE(w.err) << w.err.text;
        c = w.conn;
      }
      uint64_t bytesBefore = env->box->totalBytes(9100);
      const std::string job = testsupport::randomBytes(256 << 10, 3) + std::string(1 << 20, 'y');
      ASSERT_FALSE(net::writeAll(*c, job));
      // The whole job at the box; the end of the stream is not waited for (how the end
      // travels through tinyproxy and the test broker is not what this test is about).
      ASSERT_TRUE(env->box->waitBytes(9100, bytesBefore + job.size(), 120s))
          << testsupport::readFile(tiny.logFile());
      auto got = env->box->received(9100);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back().bytes, job.size());
      EXPECT_EQ(got.back().crc, testsupport::crc32Of(job));
      c->close();
      r.conn->close();  // the compression wrapper leaves the connection under it open
      EXPECT_EQ(env->broker->lines().back().peer.rfind("10.9.0.1:", 0), 0u)
          << env->broker->lines().back().peer;
    }
  }));

  // The HTTP requests take the same proxy: a web server in the dmz on an address the
  // office has no route to.
  ASSERT_FALSE(lab.ip("dmz", {"addr", "add", "10.9.1.1/32", "dev", "lo"}));
  std::string webDir = testsupport::tempDir();
  {
    std::ofstream f(webDir + "/hello.txt");
    f << "through the proxy";
  }
  std::vector<std::string> argv = lab.execPrefix("dmz");
  for (const std::string& a : {std::string("python3"), std::string("-m"), std::string("http.server"),
                               std::string("8000"), std::string("--bind"), std::string("10.9.1.1"),
                               std::string("--directory"), webDir})
    argv.push_back(a);
  testsupport::ChildProcess web;
  ASSERT_FALSE(web.start(argv));
  bool webUp = false;
  ASSERT_FALSE(lab.runIn("dmz", [&] { webUp = testsupport::waitListening("10.9.1.1:8000"); }));
  ASSERT_TRUE(webUp);
  const support::Settings saved = support::settings();
  ASSERT_FALSE(lab.runIn("office", [&] {
    support::HttpRequest req;
    req.url = "http://10.9.1.1:8000/hello.txt";
    req.timeout = 30s;
    support::Settings s = saved;
    s.proxyUrl = "";
    support::setSettings(s);
    support::HttpClient::Options o;
    o.connectTimeout = 10s;
    support::HttpResponse direct = support::HttpClient(o).send(req);
    EXPECT_TRUE(direct.err) << "the web server must not be reachable directly";
    s.proxyUrl = "http://alice:s3cret@10.9.0.1:3128";
    support::setSettings(s);
    support::HttpResponse viaProxy = support::HttpClient(o).send(req);
    EXPECT_FALSE(viaProxy.err) << viaProxy.err.text;
    EXPECT_EQ(viaProxy.status, 200);
    EXPECT_EQ(viaProxy.body, "through the proxy");
  }));
  support::setSettings(saved);
  web.kill();
  tiny.stop();
  ASSERT_FALSE(lab.runIn("dmz", [&] { env.reset(); }));
}

}  // namespace
}  // namespace core
