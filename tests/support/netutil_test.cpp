/*
 * Checks name lookups through a chosen DNS server, the recognition of DNS errors, and downloads
 * with their retries and progress reports. The servers run on loopback addresses with ports picked
 * at run time, so the tests need no outside network. The download tests share a fixture whose HTTP
 * server offers one payload in several ways, and some put DNS servers in front of it to steer
 * which attempt succeeds. Query and request counts then show which servers were really asked.
 */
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

// Some of the addresses probed here (127.8.8.x) are shared by every test process.
int freePort(const std::string& ip) { return testsupport::bandPort(ip); }

using testsupport::readFile;

// ---- DNS ----------------------------------------------------------------------------

TEST(Dns, LookupThroughGivenServer) {
  // Port 0 lets the system choose a free port; dns.addr() gives the real one after start().
  peers::DnsServer dns(loopbackHost(201) + ":0");
  // The lookup below asks for "BOX" in capitals, so names must match regardless of case. The next
  // name is stored with a trailing dot and asked for without one.
  dns.set("box.example.test", {"127.0.0.7", "::1"});
  dns.set("v4only.example.test.", {"127.0.0.8"});
  ASSERT_FALSE(dns.start());

  auto r = lookupHostVia(dns.addr(), "BOX.example.test", std::chrono::seconds(3));
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.addrs.size(), 2u);
  // The order of the two address families is not fixed, so each address is searched for.
  EXPECT_NE(std::find(r.addrs.begin(), r.addrs.end(), "127.0.0.7"), r.addrs.end());
  EXPECT_NE(std::find(r.addrs.begin(), r.addrs.end(), "::1"), r.addrs.end());

  // A name with only an IPv4 address is a success, although there is no IPv6 answer for it.
  r = lookupHostVia(dns.addr(), "v4only.example.test", std::chrono::seconds(3));
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.addrs, std::vector<std::string>{"127.0.0.8"});

  r = lookupHostVia(dns.addr(), "missing.example.test", std::chrono::seconds(3));
  EXPECT_TRUE(r.err.is(net::ErrKind::Dns));
  EXPECT_EQ(r.err.text, "lookup missing.example.test on " + dns.addr() + ": no such host");
  EXPECT_TRUE(isDNSError(r.err));
  // Three lookups have run, so four or more queries mean that at least one lookup asked more than
  // once, as it must to get both address families.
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
  // The socket was bound to port 0, so the real port has to be read back before the lookup can be
  // pointed at it.
  socklen_t sl = sizeof(sa);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  auto t0 = net::Clock::now();
  auto r = lookupHostVia(net::sockaddrText(sa), "x.example.test", std::chrono::milliseconds(300));
  EXPECT_GE(net::Clock::now() - t0, std::chrono::milliseconds(300));
  // A lookup that runs out of time is reported with the kind Dns, not Timeout.
  EXPECT_TRUE(r.err.is(net::ErrKind::Dns)) << r.err.str();
  char query[512];
  // The query waits in the socket's buffer if it was sent. MSG_DONTWAIT makes a missing one fail
  // here instead of blocking the test.
  EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the query never arrived";
  ::close(silent);
}

TEST(Dns, ClientWithDnsServer) {
  // A server given without a port gets the DNS port 53, and one given with a port keeps it. Naming
  // a server also turns off the proxy settings from the environment.
  EXPECT_EQ(createHTTPClientWithDNS("127.0.0.1")->options().dnsServer, "127.0.0.1:53");
  EXPECT_EQ(createHTTPClientWithDNS("127.0.0.1:5353")->options().dnsServer, "127.0.0.1:5353");
  EXPECT_FALSE(createHTTPClientWithDNS("127.0.0.1")->options().proxyFromEnvironment);
  EXPECT_EQ(createHTTPClientWithDNS("")->options().dnsServer, "");
  EXPECT_TRUE(createHTTPClientWithDNS("")->options().proxyFromEnvironment);
}

// The kind Dns is enough by itself. Errors of kind Other have to be recognised by a lookup failure
// in their text, even when it is wrapped in a dial error, while a plain refusal or timeout does
// not count.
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
  // Guards calls while the callback appends; the tests read the list without it once Download has
  // returned.
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  ProgressFn fn() {
    // The callback holds a pointer to this object, which must therefore outlive the download.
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
    // The handler reads the payload and the server's port at request time, so both must be set
    // before the first request arrives.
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
        // The redirect names a different host, so following it takes a second name lookup.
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
  // Members are destroyed in reverse order, so the server goes before the payload its handler
  // reads.
  std::string payload;
  std::unique_ptr<peers::HttpServer> server;
  std::string base;
};

TEST_F(DownloadTest, DeclaredLengthWritesFileAndReportsProgress) {
  // Neither of these two folder levels exists yet; Download has to create both.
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
    // The second value is a running total, so it must grow with each call and end at 300000.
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
  // With no file name given, the name comes from the last part of the URL path.
  EXPECT_EQ(std::filesystem::path(r.path).filename(), "stream.bin");
  EXPECT_EQ(readFile(r.path), payload);
  ASSERT_FALSE(prog.calls.empty());
  // Without a declared length the total stays -1 in each report, even in the last one, where the
  // written count has reached 300000.
  for (auto [total, wrote] : prog.calls) EXPECT_EQ(total, -1);
  EXPECT_EQ(prog.calls.back().second, 300000);
}

TEST_F(DownloadTest, NotFoundGivesStatusText) {
  auto r = Download(base + "/missing.bin", tempDir(), "x", nullptr, {""});
  // The error text is the bare status code; the response body does not appear in it.
  EXPECT_EQ(r.err.text, "404");
  EXPECT_EQ(r.path, "");
}

TEST_F(DownloadTest, EmptyFolderMakesTemporaryFolder) {
  auto r = Download(base + "/agent.bin?v=2", "", "", nullptr, {""});
  ASSERT_FALSE(r.err) << r.err.str();
  auto p = std::filesystem::path(r.path);
  // The query "?v=2" does not become part of the file name.
  EXPECT_EQ(p.filename(), "agent.bin");
  // rfind with position 0 matches only at the start, so this checks that the folder's name begins
  // with "download".
  EXPECT_EQ(p.parent_path().filename().string().rfind("download", 0), 0u) << r.path;
  EXPECT_EQ(readFile(r.path), payload);
  // The temporary folder is left to the caller to remove.
  std::filesystem::remove_all(p.parent_path());
}

TEST_F(DownloadTest, RefusesNamesThatLeaveTheFolder) {
  std::string dir = tempDir();
  // Even "a/b", which would stay below the folder, is refused because it is not a plain name.
  for (std::string name : {"../evil", "..", "a/b"}) {
    auto r = Download(base + "/agent.bin", dir, name, nullptr, {""});
    EXPECT_TRUE(r.err.is(net::ErrKind::Invalid)) << name;
  }
  // The name is checked before anything is sent, so the server has seen no request.
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(DownloadTest, DnsFailuresSwitchResolvers) {
  peers::DnsServer a(loopbackHost(211) + ":0"), b(loopbackHost(212) + ":0"),
      c(loopbackHost(213) + ":0");
  // Only the third server knows the name. The first two attempts fail at a and b, and the third
  // gets the address from c.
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
  // Each server fails once, in list order, so the error returned is the one from c.
  EXPECT_NE(r.err.text.find(c.addr()), std::string::npos) << "the last resolver's error";
  EXPECT_EQ(r.path, "");
  EXPECT_TRUE(log.contains("(attempt 3)"));
  EXPECT_FALSE(log.contains("(attempt 4)"));
  // No address was ever found, so the HTTP server was never contacted.
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(DownloadTest, RedirectIsResolvedThroughTheSameServer) {
  peers::DnsServer dns(loopbackHost(217) + ":0");
  dns.set("dl.example.test", {loopbackHost(210)});
  // The redirect target is known only to this DNS server, so reaching it shows that the second
  // lookup went there too.
  dns.set("other.example.test", {loopbackHost(210)});
  ASSERT_FALSE(dns.start());
  std::string url = "http://dl.example.test:" + std::to_string(server->port()) + "/moved";
  auto r = Download(url, tempDir(), "agent", nullptr, {dns.addr()});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(readFile(r.path), payload);
  // One request for the redirect and one for the file.
  EXPECT_EQ(server->requests(), 2);
}

TEST_F(DownloadTest, OtherErrorsRetryWithTheSameServer) {
  // Nothing listens on this port, so each connection attempt is refused at once.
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
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server can read it.
  std::ofstream(root + "/file.bin", std::ios::binary) << data;

  testsupport::ChildProcess py;
  // Port 0 makes Python choose a port and print it; -u keeps that line from sitting in an output
  // buffer.
  ASSERT_FALSE(py.start(
      {python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root}));
  std::string line;
  ASSERT_TRUE(py.readLine(line, std::chrono::seconds(30))) << "python did not start";
  auto at = line.find(" port ");
  ASSERT_NE(at, std::string::npos) << line;
  // " port " is 6 characters long, so the number starts at + 6, and atoi stops at the first
  // character that is not a digit.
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
  // The total starts at zero, so the first write of 3 bytes sets it to 3. It then stays there
  // while the written count goes on to 5.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}, {3, 5}}));
  // Without a callback the bytes are still counted, but the total is left at zero.
  WriteCounter silent;
  EXPECT_EQ(silent.Write("abc", 3), 3u);
  EXPECT_EQ(silent.Wrote, 3);
  EXPECT_EQ(silent.Total, 0);
}

}  // namespace
}  // namespace support
