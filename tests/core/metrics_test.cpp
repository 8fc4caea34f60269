// The metrics endpoint: address rules, the HTTP handler over real sockets, the text
// checked by promtool, and a real Prometheus server scraping it while a job runs.
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/broker.h"
#include "core/registry.h"
#include "support/netutil.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/proxies.h"

using namespace std::chrono_literals;

namespace core {
namespace {

TEST(MetricsAddress, LoopbackOnlyUnlessAllowed) {
  struct Case {
    std::string addr;
    bool allow, ok;
  } cases[] = {
      {"127.0.0.1:9464", false, true},  {"127.8.8.9:0", false, true},
      {"[::1]:9464", false, true},      {"0.0.0.0:9464", false, false},
      {"10.1.2.3:9464", false, false},  {"10.1.2.3:9464", true, true},
      {"localhost:9464", false, false}, {"127.0.0.1", false, false},
      {"[::]:9464", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!checkMetricsAddress(c.addr, c.allow), c.ok) << c.addr;
}

// One request as raw bytes; the whole answer back.
std::string exchange(const std::string& addr, const std::string& request) {
  // A failed dial comes back as text instead of an answer, so the caller's comparison fails and
  // can print the reason.
  auto d = net::dialTcp(addr, net::deadlineAfter(10s));
  if (d.err) return "dial: " + d.err.text;
  // Reading goes on until the server closes the connection; the deadline keeps a connection left
  // open from hanging the test.
  d.conn->setDeadline(net::deadlineAfter(30s));
  net::writeAll(*d.conn, request);
  net::Error end;
  return testsupport::readToEnd(*d.conn, end);
}

// Each test gets its own agent environment, with box1 known to the broker, and its own metrics
// server. No mapping exists until printJob sets one.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testsupport::makeAgentEnv();
    ASSERT_TRUE(a_);
    setBrokerConnTimeout(10s);
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = a_->env->box->host();
    // Starting a mapping probes the box, so port 80 must lead to a port that answers; 8080 is
    // opened as a web port below.
    d.portRemap[80] = 8080;
    a_->env->broker->setDevice("box1", d);
    ASSERT_FALSE(a_->env->box->addWebPort(8080));
    // The callback reads a_ each time it renders, so a_ has to outlive the server.
    server_ = std::make_unique<MetricsServer>(
        [this] { return renderMetrics(*a_->registry, a_->env->link.get()); });
    // Port 0 lets the system pick a free port, so tests must ask server_->addr() for the real one.
    ASSERT_FALSE(server_->start(testsupport::loopbackHost(60) + ":0"));
  }
  void TearDown() override { server_.reset(); }

  // Sends one job through a fresh mapping and returns once the box has seen its connection end.
  // The ASSERT macros leave only this helper, not the calling test.
  void printJob(const std::string& job, bool compress) {
    ASSERT_TRUE(a_->registry->Set("box1", "pw", a_->localIp, 9100, 9100, compress));
    auto [found, err] = a_->registry->Start("box1", false);
    ASSERT_TRUE(found);
    ASSERT_FALSE(err) << err.text;
    // The baseline is taken before dialing, so the wait below is for one connection more than the
    // box had already seen.
    size_t before = a_->env->box->connections(9100);
    auto d = net::dialTcp(a_->localIp + ":9100", net::deadlineAfter(10s));
    ASSERT_FALSE(d.err) << d.err.text;
    ASSERT_FALSE(net::writeAll(*d.conn, job));
    d.conn->close();
    ASSERT_TRUE(a_->env->box->waitEnded(9100, before + 1, 120s));
  }

  // Returns what follows the blank line that ends the head. An answer without one gives an empty
  // string, so a caller's search for a metric fails.
  std::string body() {
    std::string r = exchange(server_->addr(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    auto at = r.find("\r\n\r\n");
    return at == std::string::npos ? "" : r.substr(at + 4);
  }

  // Members are destroyed in reverse order, so a_ stands before the server whose callback uses it.
  std::unique_ptr<testsupport::AgentEnv> a_;
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(Metrics, AJobsBytesConnectionsAndPathShowAndPromtoolAcceptsTheText) {
  const std::string job = testsupport::randomBytes(300000, 4);
  printJob(job, false);
  auto dev = a_->registry->Get("box1");
  // The box can see the end before the agent has dropped the connection from its count, and the
  // text below must show 0 open.
  ASSERT_TRUE(testsupport::waitUntil([&] { return dev->ActiveConnCount() == 0; }));
  std::string text = body();
  // Without compression raw and wire must both be 300000. The process metrics vary from run to
  // run, so only the name and the space after it are matched.
  for (const std::string& want :
       {"nordwick_device_bytes_total{device=\"box1\",direction=\"tx\",form=\"raw\"} " +
            std::to_string(job.size()),
        "nordwick_device_bytes_total{device=\"box1\",direction=\"tx\",form=\"wire\"} " +
            std::to_string(job.size()),
        std::string("nordwick_device_connections_total{device=\"box1\"} 1"),
        std::string("nordwick_device_connections_open{device=\"box1\"} 0"),
        std::string("nordwick_device_path{device=\"box1\",path=\"broker\"} 1"),
        std::string("nordwick_device_state{device=\"box1\",run=\"started\",state=\"ok\"} 1"),
        std::string("# TYPE nordwick_broker_dials_total counter"),
        std::string("nordwick_broker_dial_failures_total 0"),
        std::string("process_resident_memory_bytes "), std::string("process_open_fds "),
        std::string("process_threads "), std::string("process_start_time_seconds ")})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  // The checks above have already run by now; a missing promtool skips only the format check.
  if (testsupport::findProgram("promtool").empty()) GTEST_SKIP() << "promtool not installed";
  std::string file = testsupport::tempDir() + "/metrics.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(file) << text;
  testsupport::ChildProcess check;
  // promtool reads the metrics from standard input, so a small Python wrapper opens the file as
  // its stdin and passes on its exit code.
  ASSERT_FALSE(check.start({"python3", "-c",
                            "import subprocess,sys;"
                            "sys.exit(subprocess.run(['promtool','check','metrics'],"
                            "stdin=open(sys.argv[1])).returncode)",
                            file}));
  EXPECT_EQ(check.wait(60s), 0) << text;
}

TEST_F(Metrics, CompressedJobCountsRawAndWireApart) {
  const std::string job(2 << 20, 'z');  // compresses well
  printJob(job, true);
  auto dev = a_->registry->Get("box1");
  ASSERT_TRUE(testsupport::waitUntil([&] { return dev->ActiveConnCount() == 0; }));
  EXPECT_EQ(dev->counters.txRaw.load(), job.size());
  // Without this lower bound, a wire counter that never moved would pass the next check. The job
  // is 2097152 bytes, so the wire count must stay below 209715.
  EXPECT_GT(dev->counters.txWire.load(), 0u);
  EXPECT_LT(dev->counters.txWire.load(), job.size() / 10);
  std::string text = body();
  EXPECT_NE(text.find("nordwick_device_bytes_total{device=\"box1\",direction=\"tx\",form=\"wire\"} " +
                      std::to_string(dev->counters.txWire.load())),
            std::string::npos);
}

TEST_F(Metrics, TheHandlerAnswersOnlyBoundedGetsOfItsPath) {
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      // A head that has not ended within the limit (exactly the limit, so that nothing
      // is left unread to make the close a reset).
      {("GET /metrics HTTP/1.1\r\nX: " + std::string(MetricsServer::kMaxRequest, 'a'))
           .substr(0, MetricsServer::kMaxRequest),
       "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    // rfind with position 0 matches only at the start, so this is a prefix test. The error rows
    // stop after the code and a space, leaving the reason phrase open.
    std::string r = exchange(server_->addr(), c.request);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r.substr(0, 80);
  }
  std::string ok = exchange(server_->addr(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
}

// A real Prometheus server scrapes the endpoint; its query API shows the job's bytes.
TEST_F(Metrics, PrometheusScrapesTheJobsBytes) {
  if (testsupport::findProgram("prometheus").empty()) GTEST_SKIP() << "prometheus not installed";
  std::string dir = testsupport::tempDir();
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: agent\n    static_configs:\n      - targets: ['"
      << server_->addr() << "']\n";
  std::string ip = testsupport::loopbackHost(61);
  std::string web = ip + ":" + std::to_string(testsupport::bandPort(ip));
  testsupport::ChildProcess prom;
  ASSERT_FALSE(prom.start({"prometheus", "--config.file=" + dir + "/prometheus.yml",
                           "--storage.tsdb.path=" + dir + "/data", "--web.listen-address=" + web,
                           "--log.level=warn"}));
  ASSERT_TRUE(testsupport::waitListening(web));

  const std::string job = testsupport::randomBytes(123457, 9);
  printJob(job, false);
  support::HttpClient::Options o;
  // A proxy set in the environment must not divert this loopback query.
  o.proxyFromEnvironment = false;
  support::HttpClient http(o);
  std::string seen;
  bool found = testsupport::waitUntil(
      [&] {
        support::HttpRequest req;
        // Decoded, the selector is {device="box1",direction="tx",form="raw"}, which picks a single
        // series.
        req.url = "http://" + web +
                  "/api/v1/query?query=nordwick_device_bytes_total%7Bdevice%3D%22box1%22%2C"
                  "direction%3D%22tx%22%2Cform%3D%22raw%22%7D";
        req.timeout = 10s;
        support::HttpResponse r = http.send(req);
        // A failed query or one with no sample yet only means another try, until the 120 seconds
        // run out.
        if (r.err || r.status != 200) return false;
        seen = r.body;
        // With exceptions turned off, bad JSON gives a discarded value, which is checked next.
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_discarded() || !j.contains("data")) return false;
        // Prometheus gives each sample as a time and a string, so element 1 is compared with the
        // text "123457".
        for (const auto& res : j["data"]["result"])
          if (res["value"][1] == std::to_string(job.size())) return true;
        return false;
      },
      120s);
  EXPECT_TRUE(found) << seen;
  prom.kill();
}

}  // namespace
}  // namespace core
