#include "support/netutil.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/socket.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/dns_server.h"
#include "tools/peers/http_server.h"

namespace support {
namespace {

using testsupport::LogCapture;
using testsupport::loopbackHost;
using testsupport::tempDir;
using testsupport::waitUntil;

// Some of the addresses probed here (127.8.8.x) are shared by every test process.
int freePort(const std::string& ip) { return testsupport::bandPort(ip); }

net::ListenerPtr hold(const std::string& addr) {
  net::Error err;
  auto l = net::TcpListener::listen(addr, err, true);
  EXPECT_TRUE(l) << addr << ": " << err.str();
  return l;
}

using testsupport::readFile;

HttpClientPtr noProxyClient() {
  HttpClient::Options o;
  o.proxyFromEnvironment = false;
  return std::make_shared<HttpClient>(o);
}

// ---- Addresses and ports ------------------------------------------------------------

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
    EXPECT_FALSE(isAllPortAvailable("127.8.8.1", {freePort("127.8.8.1"), port}));
  }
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
  EXPECT_EQ(PickOneValidPort(p, p), p);
  {
    auto busy = hold("127.0.0.1:" + std::to_string(p));  // busy on any address counts
    EXPECT_EQ(PickOneValidPort(p, p), 0);
    int got = PickOneValidPort(p, p + 20);
    EXPECT_GT(got, p);
    EXPECT_LE(got, p + 20);
    for (int q = p + 1; q < got; ++q) EXPECT_FALSE(IsAddrAvailable("0.0.0.0:" + std::to_string(q)));
  }
  EXPECT_EQ(PickOneValidPort(p + 1, p), 0) << "empty range";
}

// ---- DNS ----------------------------------------------------------------------------

TEST(Dns, LookupThroughGivenServer) {
  peers::DnsServer dns(loopbackHost(201) + ":0");
  dns.set("box.example.test", {"127.0.0.7", "::1"});
  dns.set("v4only.example.test.", {"127.0.0.8"});
  ASSERT_FALSE(dns.start());

  auto r = lookupHostVia(dns.addr(), "BOX.example.test", std::chrono::seconds(3));
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.addrs.size(), 2u);
  EXPECT_NE(std::find(r.addrs.begin(), r.addrs.end(), "127.0.0.7"), r.addrs.end());
  EXPECT_NE(std::find(r.addrs.begin(), r.addrs.end(), "::1"), r.addrs.end());

  r = lookupHostVia(dns.addr(), "v4only.example.test", std::chrono::seconds(3));
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.addrs, std::vector<std::string>{"127.0.0.8"});

  r = lookupHostVia(dns.addr(), "missing.example.test", std::chrono::seconds(3));
  EXPECT_TRUE(r.err.is(net::ErrKind::Dns));
  EXPECT_EQ(r.err.text, "lookup missing.example.test on " + dns.addr() + ": no such host");
  EXPECT_TRUE(isDNSError(r.err));
  EXPECT_GE(dns.queries(), 4);

  long before = dns.queries();
  r = lookupHostVia(dns.addr(), "127.0.0.9", std::chrono::seconds(3));
  EXPECT_EQ(r.addrs, std::vector<std::string>{"127.0.0.9"});
  EXPECT_EQ(dns.queries(), before) << "numeric addresses are not looked up";
}

TEST(Dns, SilentServerTimesOut) {
  // A bound UDP socket that takes the query and never answers: the lookup ends by its
  // time limit, not by a refusal.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_storage sa{};
  unsigned len = 0;
  ASSERT_TRUE(net::parseSockaddr(loopbackHost(202) + ":0", sa, len));
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), len), 0);
  socklen_t sl = sizeof(sa);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  auto t0 = net::Clock::now();
  auto r = lookupHostVia(net::sockaddrText(sa), "x.example.test", std::chrono::milliseconds(300));
  EXPECT_GE(net::Clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.err.is(net::ErrKind::Dns)) << r.err.str();
  char query[512];
  EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the query never arrived";
  ::close(silent);
}

TEST(Dns, ClientWithDnsServer) {
  EXPECT_EQ(createHTTPClientWithDNS("127.0.0.1")->options().dnsServer, "127.0.0.1:53");
  EXPECT_EQ(createHTTPClientWithDNS("127.0.0.1:5353")->options().dnsServer, "127.0.0.1:5353");
  EXPECT_FALSE(createHTTPClientWithDNS("127.0.0.1")->options().proxyFromEnvironment);
  EXPECT_EQ(createHTTPClientWithDNS("")->options().dnsServer, "");
  EXPECT_TRUE(createHTTPClientWithDNS("")->options().proxyFromEnvironment);
}

TEST(Dns, IsDnsErrorTable) {
  struct Case {
    net::Error err;
    bool want;
  } cases[] = {
      {{}, false},
      {{net::ErrKind::Dns, "lookup x: server misbehaving"}, true},
      {{net::ErrKind::Other, "Get \"http://a/\": dial tcp: lookup a on 1.1.1.1:53: timeout"}, true},
      {{net::ErrKind::Other, "lookup a: no such host"}, true},
      {{net::ErrKind::Refused, "dial tcp 127.0.0.1:1: connect: connection refused"}, false},
      {{net::ErrKind::Timeout, "i/o timeout"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDNSError(c.err), c.want) << c.err.text;
}

// ---- Downloads ----------------------------------------------------------------------

struct Progress {
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  ProgressFn fn() {
    return [this](int64_t total, int64_t wrote) {
      std::lock_guard<std::mutex> lk(mu);
      calls.emplace_back(total, wrote);
    };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload = testsupport::randomBytes(300000, 7);
    server = std::make_unique<peers::HttpServer>([this](const peers::HttpRequest& r) {
      peers::HttpResponse resp;
      resp.headers["Content-Type"] = "application/octet-stream";
      if (r.path == "/agent.bin") {
        resp.body = payload;
      } else if (r.path == "/stream.bin") {
        resp.body = payload;
        resp.omitContentLength = true;
      } else if (r.path == "/moved") {
        resp.status = 302;
        resp.headers["Location"] =
            "http://other.example.test:" + std::to_string(server->port()) + "/agent.bin";
      } else {
        resp.status = 404;
        resp.body = "not found";
      }
      return resp;
    });
    ASSERT_FALSE(server->start(loopbackHost(210) + ":0"));
    base = "http://" + server->addr();
  }
  std::string payload;
  std::unique_ptr<peers::HttpServer> server;
  std::string base;
};

TEST_F(DownloadTest, DeclaredLengthWritesFileAndReportsProgress) {
  std::string dir = tempDir() + "/orvane/update";
  Progress prog;
  auto r = Download(base + "/agent.bin", dir, "agent-new", prog.fn(), {""});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.path, dir + "/agent-new");
  EXPECT_EQ(readFile(r.path), payload);
  ASSERT_FALSE(prog.calls.empty());
  EXPECT_EQ(prog.calls.back(), (std::pair<int64_t, int64_t>(300000, 300000)));
  int64_t last = 0;
  for (auto [total, wrote] : prog.calls) {
    EXPECT_EQ(total, 300000);
    EXPECT_GT(wrote, last);
    last = wrote;
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u) << "the created folders are usable";
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u) << "the file is executable by its owner";
}

TEST_F(DownloadTest, UndeclaredLengthReportsMinusOne) {
  Progress prog;
  auto r = Download(base + "/stream.bin", tempDir(), "", prog.fn(), {""});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(std::filesystem::path(r.path).filename(), "stream.bin");
  EXPECT_EQ(readFile(r.path), payload);
  ASSERT_FALSE(prog.calls.empty());
  for (auto [total, wrote] : prog.calls) EXPECT_EQ(total, -1);
  EXPECT_EQ(prog.calls.back().second, 300000);
}

TEST_F(DownloadTest, NotFoundGivesStatusText) {
  auto r = Download(base + "/missing.bin", tempDir(), "x", nullptr, {""});
  EXPECT_EQ(r.err.text, "404");
  EXPECT_EQ(r.path, "");
}

TEST_F(DownloadTest, EmptyFolderMakesTemporaryFolder) {
  auto r = Download(base + "/agent.bin?v=2", "", "", nullptr, {""});
  ASSERT_FALSE(r.err) << r.err.str();
  auto p = std::filesystem::path(r.path);
  EXPECT_EQ(p.filename(), "agent.bin");
  EXPECT_EQ(p.parent_path().filename().string().rfind("download", 0), 0u) << r.path;
  EXPECT_EQ(readFile(r.path), payload);
  std::filesystem::remove_all(p.parent_path());
}

TEST_F(DownloadTest, RefusesNamesThatLeaveTheFolder) {
  std::string dir = tempDir();
  for (std::string name : {"../evil", "..", "a/b"}) {
    auto r = Download(base + "/agent.bin", dir, name, nullptr, {""});
    EXPECT_TRUE(r.err.is(net::ErrKind::Invalid)) << name;
  }
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(DownloadTest, DnsFailuresSwitchResolvers) {
  peers::DnsServer a(loopbackHost(211) + ":0"), b(loopbackHost(212) + ":0"),
      c(loopbackHost(213) + ":0");
  c.set("dl.example.test", {loopbackHost(210)});
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  ASSERT_FALSE(c.start());
  std::string url = "http://dl.example.test:" + std::to_string(server->port()) + "/agent.bin";

  LogCapture log;
  auto r = Download(url, tempDir(), "agent", nullptr, {a.addr(), b.addr(), c.addr()});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(readFile(r.path), payload);
  EXPECT_GT(a.queries(), 0);
  EXPECT_GT(b.queries(), 0);
  EXPECT_TRUE(
      log.contains("Download: DNS error with \"" + a.addr() + "\", switching DNS (attempt 1): "));
  EXPECT_TRUE(
      log.contains("Download: DNS error with \"" + b.addr() + "\", switching DNS (attempt 2): "));
}

TEST_F(DownloadTest, ThreeDnsFailuresEndWithThatError) {
  peers::DnsServer a(loopbackHost(214) + ":0"), b(loopbackHost(215) + ":0"),
      c(loopbackHost(216) + ":0");
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  ASSERT_FALSE(c.start());
  std::string url = "http://nowhere.example.test:" + std::to_string(server->port()) + "/x";
  LogCapture log;
  auto r = Download(url, tempDir(), "x", nullptr, {a.addr(), b.addr(), c.addr()});
  EXPECT_TRUE(isDNSError(r.err)) << r.err.str();
  EXPECT_NE(r.err.text.find("no such host"), std::string::npos) << r.err.text;
  EXPECT_NE(r.err.text.find(c.addr()), std::string::npos) << "the last resolver's error";
  EXPECT_EQ(r.path, "");
  EXPECT_TRUE(log.contains("(attempt 3)"));
  EXPECT_FALSE(log.contains("(attempt 4)"));
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(DownloadTest, RedirectIsResolvedThroughTheSameServer) {
  peers::DnsServer dns(loopbackHost(217) + ":0");
  dns.set("dl.example.test", {loopbackHost(210)});
  dns.set("other.example.test", {loopbackHost(210)});
  ASSERT_FALSE(dns.start());
  std::string url = "http://dl.example.test:" + std::to_string(server->port()) + "/moved";
  auto r = Download(url, tempDir(), "agent", nullptr, {dns.addr()});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(readFile(r.path), payload);
  EXPECT_EQ(server->requests(), 2);
}

TEST_F(DownloadTest, OtherErrorsRetryWithTheSameServer) {
  int closed = freePort("127.0.0.1");
  LogCapture log;
  auto r =
      Download("http://127.0.0.1:" + std::to_string(closed) + "/x", tempDir(), "x", nullptr, {""});
  EXPECT_TRUE(r.err.is(net::ErrKind::Refused)) << r.err.str();
  EXPECT_FALSE(isDNSError(r.err));
  EXPECT_TRUE(log.contains("Download: non-DNS error with , retrying (attempt 3): "));
}

TEST(DownloadPython, AgainstPythonHttpServer) {
  std::string python = testsupport::findProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  std::string root = tempDir();
  std::string data = testsupport::randomBytes(123457, 3);
  std::ofstream(root + "/file.bin", std::ios::binary) << data;

  testsupport::ChildProcess py;
  ASSERT_FALSE(py.start(
      {python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root}));
  std::string line;
  ASSERT_TRUE(py.readLine(line, std::chrono::seconds(30))) << "python did not start";
  auto at = line.find(" port ");
  ASSERT_NE(at, std::string::npos) << line;
  int port = std::atoi(line.c_str() + at + 6);

  Progress prog;
  auto r = Download("http://127.0.0.1:" + std::to_string(port) + "/file.bin", tempDir(), "",
                    prog.fn(), {""});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(readFile(r.path), data);
  ASSERT_FALSE(prog.calls.empty());
  EXPECT_EQ(prog.calls.back(), (std::pair<int64_t, int64_t>(123457, 123457)));
  r = Download("http://127.0.0.1:" + std::to_string(port) + "/none.bin", tempDir(), "", nullptr,
               {""});
  EXPECT_EQ(r.err.text, "404");
}

TEST(WriteCounterTest, ZeroTotalTakesWrote) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  WriteCounter c;
  c.UpdateCb = [&](int64_t t, int64_t w) { calls.emplace_back(t, w); };
  EXPECT_EQ(c.Write("abc", 3), 3u);
  EXPECT_EQ(c.Write("de", 2), 2u);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}, {3, 5}}));
  WriteCounter silent;
  EXPECT_EQ(silent.Write("abc", 3), 3u);
  EXPECT_EQ(silent.Wrote, 3);
  EXPECT_EQ(silent.Total, 0);
}

// ---- Box API requests -----------------------------------------------------------------

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<peers::HttpServer>([this](const peers::HttpRequest& r) {
      {
        std::lock_guard<std::mutex> lk(mu);
        last = r;
      }
      peers::HttpResponse resp;
      if (r.path == "/ok") {
        resp.body = R"({"code":200,"msg":"","data":{"token":"t1","n":[1,2]}})";
      } else if (r.path == "/expired") {
        resp.body = R"({"code":500,"msg":"token expired","data":null})";
      } else if (r.path == "/plain") {
        resp.body = "<html>bad gateway</html>";
        resp.status = 502;
      } else if (r.path == "/status-ignored") {
        resp.status = 500;
        resp.body = R"({"Code":200,"Data":7})";
      } else if (r.path == "/wrong-type") {
        resp.body = R"({"code":"200","msg":"x"})";
      } else if (r.path == "/echo") {
        resp.body = R"({"code":200,"data":)" + (r.body.empty() ? "null" : r.body) + "}";
      }
      return resp;
    });
    ASSERT_FALSE(server->start(loopbackHost(220) + ":0"));
  }
  peers::HttpRequest lastRequest() {
    std::lock_guard<std::mutex> lk(mu);
    return last;
  }
  std::unique_ptr<peers::HttpServer> server;
  std::mutex mu;
  peers::HttpRequest last;
  Requester req{noProxyClient()};
};

TEST_F(RequestTest, ReturnsBodyAndData) {
  auto r = req.Request("GET", server->addr(), "/ok", nullptr, {});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.body, R"({"code":200,"msg":"","data":{"token":"t1","n":[1,2]}})");
  EXPECT_EQ(r.data, nlohmann::json::parse(R"({"token":"t1","n":[1,2]})"));
  EXPECT_EQ(lastRequest().method, "GET");
  EXPECT_TRUE(lastRequest().body.empty());
  EXPECT_EQ(lastRequest().headers.count("content-type"), 0u);
}

TEST_F(RequestTest, SendsJsonBodyAndHeaders) {
  nlohmann::json body = {{"username", "admin"}, {"password", "pw"}};
  auto r = req.Request("POST", "http://" + server->addr(), "/echo", &body,
                       {{"authorization", "Bearer t1"}});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.data, body);
  auto got = lastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(nlohmann::json::parse(got.body), body);
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(got.headers["authorization"], "Bearer t1");
}

TEST_F(RequestTest, HeaderMapOverridesContentType) {
  nlohmann::json body = 5;
  auto r = req.Request("PUT", server->addr(), "/echo", &body, {{"CONTENT-TYPE", "text/plain"}});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(lastRequest().method, "PUT");
  EXPECT_EQ(lastRequest().headers["content-type"], "text/plain");
}

TEST_F(RequestTest, EnvelopeErrors) {
  struct Case {
    const char* path;
    std::string wantText;
    bool wantErr;
  } cases[] = {
      {"/expired", "token expired", true},
      {"/plain", "<html>bad gateway</html>", true},
      {"/wrong-type", R"({"code":"200","msg":"x"})", true},
      {"/status-ignored", "", false},
  };
  for (const auto& c : cases) {
    auto r = req.Request("GET", server->addr(), c.path, nullptr, {});
    EXPECT_EQ(static_cast<bool>(r.err), c.wantErr) << c.path;
    if (c.wantErr) {
      EXPECT_EQ(r.err.text, c.wantText) << c.path;
    }
  }
  auto r = req.Request("GET", server->addr(), "/status-ignored", nullptr, {});
  EXPECT_EQ(r.data, 7);
}

TEST_F(RequestTest, TransportErrors) {
  int closed = freePort("127.0.0.1");
  auto r = req.Request("GET", "127.0.0.1:" + std::to_string(closed), "/ok", nullptr, {});
  EXPECT_TRUE(r.err.is(net::ErrKind::Refused)) << r.err.str();
}

TEST(RequestTimeout, SilentServerEndsAfterLimit) {
  // Accepts and reads, never answers.
  net::Error err;
  auto l = net::TcpListener::listen(loopbackHost(221) + ":0", err);
  ASSERT_TRUE(l);
  std::thread t([&] {
    auto c = l->accept();
    if (!c.conn) return;
    char buf[1024];
    while (!c.conn->read(buf, sizeof(buf)).err) {
    }
  });
  Requester req(noProxyClient());
  auto r = req.Request("GET", l->addr(), "/slow", nullptr, {});
  EXPECT_TRUE(r.err.is(net::ErrKind::Timeout)) << r.err.str();
  l->close();
  t.join();
}

TEST(RequestDefault, LoopbackNeverGoesThroughEnvironmentProxy) {
  peers::HttpServer server([](const peers::HttpRequest&) {
    peers::HttpResponse resp;
    resp.body = R"({"code":200,"data":"direct"})";
    return resp;
  });
  ASSERT_FALSE(server.start(loopbackHost(222) + ":0"));
  // A proxy that does not exist: a request that used it would fail.
  std::string proxy = "http://127.0.0.1:" + std::to_string(freePort("127.0.0.1"));
  ::setenv("http_proxy", proxy.c_str(), 1);
  auto r = Request("GET", server.addr(), "/x", nullptr, {});
  ::unsetenv("http_proxy");
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.data, "direct");
}

// A loopback HTTP peer that answers every request with its own bytes: a head, then a
// body written in pieces of up to 64 KiB, as Content-Length, chunked or until close.
// It notes whether the client went away before the whole body was written.
class RawReplyPeer {
 public:
  enum class Framing { Length, Chunked, UntilClose };
  RawReplyPeer(std::string host, std::string body, Framing framing)
      : body_(std::move(body)), framing_(framing) {
    net::Error err;
    listener_ = net::TcpListener::listen(host + ":0", err, true);
    EXPECT_TRUE(listener_) << err.str();
    if (listener_) tasks_.spawn([this] { serve(); });
  }
  ~RawReplyPeer() {
    listener_->close();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (conn_) conn_->close();
    }
    tasks_.join();
  }
  std::string addr() const { return listener_->addr(); }
  // True once the peer has finished with the connection; cut: the client went away
  // before the whole body was written.
  bool finished(bool& cut) {
    std::lock_guard<std::mutex> lk(mu_);
    cut = cut_;
    return finished_;
  }

 private:
  void serve() {
    net::DialResult a = listener_->accept();
    if (a.err) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      conn_ = a.conn;
    }
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      net::IoResult r = a.conn->read(b, sizeof(b));
      if (r.err) break;
      head.append(b, r.n);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (framing_ == Framing::Length)
      out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    if (framing_ == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
    if (framing_ == Framing::UntilClose) out += "Connection: close\r\n";
    out += "\r\n";
    bool ok = !net::writeAll(*a.conn, out);
    for (size_t at = 0; ok && at < body_.size(); at += 65536) {
      std::string piece = body_.substr(at, 65536);
      if (framing_ == Framing::Chunked) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      ok = !net::writeAll(*a.conn, piece);
    }
    if (ok && framing_ == Framing::Chunked) ok = !net::writeAll(*a.conn, std::string("0\r\n\r\n"));
    // Let the client read to the end before the connection goes (a body without a
    // declared length ends with the connection).
    if (ok && framing_ != Framing::UntilClose) {
      while (!a.conn->read(b, sizeof(b)).err) {
      }
    }
    a.conn->close();
    std::lock_guard<std::mutex> lk(mu_);
    cut_ = !ok;
    finished_ = true;
  }

  std::string body_;
  Framing framing_;
  net::ListenerPtr listener_;
  net::TaskGroup tasks_;
  std::mutex mu_;
  net::ConnPtr conn_;
  bool finished_ = false;
  bool cut_ = false;
};

// A box API envelope of exactly n bytes.
std::string envelopeOfSize(size_t n) {
  std::string head = R"({"code":200,"msg":")", tail = R"(","data":7})";
  return head + std::string(n - head.size() - tail.size(), 'm') + tail;
}

TEST(RequestReplySize, RepliesOverOneMebibyteFailAsTooLarge) {
  using F = RawReplyPeer::Framing;
  const size_t mib = 1 << 20;
  struct Case {
    const char* name;
    size_t size;
    F framing;
    bool tooLarge;
  } cases[] = {
      {"1 MiB with Content-Length", mib, F::Length, false},
      {"1 MiB chunked", mib, F::Chunked, false},
      {"1 MiB until close", mib, F::UntilClose, false},
      {"1 MiB + 1 with Content-Length", mib + 1, F::Length, true},
      {"1 MiB + 1 chunked", mib + 1, F::Chunked, true},
      {"1 MiB + 1 until close", mib + 1, F::UntilClose, true},
      {"64 MiB with Content-Length", 64 * mib, F::Length, true},
      {"64 MiB chunked", 64 * mib, F::Chunked, true},
      {"64 MiB until close", 64 * mib, F::UntilClose, true},
  };
  Requester req(noProxyClient());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReplyPeer peer(loopbackHost(223), envelopeOfSize(c.size), c.framing);
    auto r = req.Request("GET", peer.addr(), "/api/overview", nullptr, {});
    if (!c.tooLarge) {
      EXPECT_FALSE(r.err) << r.err.str().substr(0, 200);
      EXPECT_EQ(r.data, 7);
      EXPECT_EQ(r.body.size(), c.size);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text.find("reply too large"), std::string::npos) << r.err.text.substr(0, 200);
    EXPECT_FALSE(r.err.is(net::ErrKind::Timeout));
    EXPECT_TRUE(r.body.empty());
    // The client stops reading at the limit: a long body is cut off, not drained.
    if (c.size == 64 * mib) {
      bool cut = false;
      EXPECT_TRUE(waitUntil([&] { return peer.finished(cut); }));
      EXPECT_TRUE(cut);
    }
  }
}

TEST(CanonicalHeaderKey, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-AUTH-token", "X-Auth-Token"}, {"a", "A"}, {"", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want);
}

}  // namespace
}  // namespace support
