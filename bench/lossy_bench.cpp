// One print job (bytes one way, then the service's one-byte answer) over a path with
// random loss and delay, in network namespaces this program makes (run as root):
//
//   ha 10.0.1.2 --eth0/lan0-- ra (NAT; loss and delay) 198.51.100.2 -- .1 wan
//   wan: broker 203.0.113.3, Go box peer (quic-go + yamux) 203.0.113.4,
//        the job's service 203.0.113.5
//
// In ra, lan0 and a tap device are on one bridge and a second tap device on another that
// holds the router's LAN address; vde_switch and wirefilter join the two taps and delay
// both directions. Loss is an nftables rule in ra's forward hook (both directions).
//
// Per loss rate and delay, each line is the median job time of --runs jobs:
//   broker:  core::BrokerLink::dialRemote from ha -> test broker (TLS over Linux TCP)
//   direct:  ProxyClient over QuicTransport from ha -> Go box peer -> "tcp" -> service
//   Go pair: tools/go/benchclient -job (quic-go + yamux) from ha -> the same box peer
// Each time counts from the open connection (or stream) to the answer byte; a job that
// takes longer than --limit seconds counts as a stall.
//
//   lossy_bench [--mb 50] [--mb-far 10] [--runs 3] [--loss 0,2,5,10,20] [--delay 0,25]
//               [--limit 60]
// --delay is one way, per direction, in milliseconds (0: the vde hop only).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/broker.h"
#include "core/resolver.h"
#include "net/socket.h"
#include "net/sync.h"
#include "p2p/proxy.h"
#include "p2p/quic_transport.h"
#include "support/logger.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/netns.h"
#include "tools/peers/args.h"
#include "tools/peers/test_broker.h"
#include "tools/peers/test_pki.h"

namespace {

const char kAlpn[] = "nw-bench-alpn-0123456789abcdefgh";
constexpr uint8_t kAnswer = 0x42;
constexpr size_t kWrite = 16384;  // the forwarding copy's size
const char* kBroker = "203.0.113.3";
const char* kPeer = "203.0.113.4";
const char* kService = "203.0.113.5";

std::vector<int> numList(const std::string& s) {
  std::vector<int> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) v.push_back(std::atoi(item.c_str()));
  return v;
}

// Reads `bytes` from each connection, then answers one byte and waits for the end.
class JobService {
 public:
  explicit JobService(uint64_t bytes) : bytes_(bytes) {}
  ~JobService() {
    if (listener_) listener_->close();
    tasks_.join();
  }
  net::Error start(const std::string& host) {
    net::Error err;
    listener_ = net::TcpListener::listen(host + ":0", err);
    if (!listener_) return err;
    tasks_.spawn([this] {
      for (;;) {
        auto acc = listener_->accept();
        if (acc.err) return;
        tasks_.spawn([this, c = acc.conn] {
          std::vector<char> buf(64 * 1024);
          uint64_t got = 0;
          while (got < bytes_) {
            net::IoResult r = c->read(buf.data(), buf.size());
            if (r.err) break;
            got += r.n;
          }
          if (got >= bytes_ && !net::writeAll(*c, "k")) {
            while (!c->read(buf.data(), buf.size()).err) {
            }
          }
          c->close();
        });
      }
    });
    return {};
  }
  int port() const { return listener_ ? listener_->port() : 0; }
  void setBytes(uint64_t b) { bytes_ = b; }

 private:
  std::atomic<uint64_t> bytes_;
  net::ListenerPtr listener_;
  net::TaskGroup tasks_;
};

// Sends the job through c and waits for the answer; seconds, or -1 when it failed or
// passed the limit (then c is closed under it).
double job(net::Conn& c, const std::string& block, uint64_t bytes, double limit) {
  std::atomic<bool> done{false};
  net::Event finished;
  std::thread watchdog([&] {
    if (!finished.waitFor(std::chrono::milliseconds(static_cast<int64_t>(limit * 1000))))
      c.close();
  });
  auto t0 = bench::SteadyClock::now();
  bool ok = true;
  uint64_t sent = 0;
  size_t off = 0;
  while (ok && sent < bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kWrite, bytes - sent));
    if (off + n > block.size()) off = 0;
    ok = !c.write(block.data() + off, n).err;
    sent += n;
    off += n;
  }
  char one = 0;
  if (ok) ok = c.read(&one, 1).n == 1;
  const double s = bench::secondsSince(t0);
  finished.set();
  watchdog.join();
  c.close();
  return ok && s <= limit ? s : -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  for (double x : v)
    if (x < 0) return -1;  // a stall in any run is the cell's figure
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(double s) {
  char b[32];
  if (s < 0)
    std::snprintf(b, sizeof b, "  stall");
  else
    std::snprintf(b, sizeof b, "%7.2f", s);
  return b;
}

struct Lab {
  testsupport::NetnsLab ns;
  std::string dir;
  std::string wirefilterPid;
  std::string switchPid;

  ~Lab() {
    killPidFile(wirefilterPid);
    killPidFile(switchPid);
  }

  static void killPidFile(const std::string& file) {
    std::ifstream f(file);
    int pid = 0;
    if (f >> pid && pid > 1) ::kill(pid, SIGTERM);
  }

  net::Error build() {
    dir = testsupport::tempDir();
    if (auto e = ns.add("wan")) return e;
    if (auto e = ns.exec("wan", {"sysctl", "-qw", "net.ipv4.ip_forward=1"})) return e;
    for (const char* ip : {kBroker, kPeer, kService})
      if (auto e = ns.ip("wan", {"addr", "add", std::string(ip) + "/32", "dev", "lo"})) return e;
    if (auto e = ns.addHostBehindRouter("a", 1)) return e;
    // The delay hop: lan0 -> brl -> tapa ~ vde ~ tapb -> brn (10.0.1.1).
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", "brl", "type", "bridge"},
        {"link", "add", "brn", "type", "bridge"},
        {"tuntap", "add", "dev", "tapa", "mode", "tap"},
        {"tuntap", "add", "dev", "tapb", "mode", "tap"},
        {"addr", "del", "10.0.1.1/24", "dev", "lan0"},
        {"link", "set", "lan0", "master", "brl"},
        {"link", "set", "tapa", "master", "brl"},
        {"link", "set", "tapb", "master", "brn"},
        {"addr", "add", "10.0.1.1/24", "dev", "brn"},
        {"link", "set", "brl", "up"},
        {"link", "set", "brn", "up"},
        {"link", "set", "tapa", "up"},
        {"link", "set", "tapb", "up"},
    };
    for (const auto& s : steps)
      if (auto e = ns.ip("ra", s)) return e;
    // Bridged frames must not pass the IP hooks: conntrack would see each packet twice
    // (bridged, then routed) and the first pass would decide "no NAT" for the flow.
    for (const char* k : {"net.bridge.bridge-nf-call-iptables=0",
                          "net.bridge.bridge-nf-call-ip6tables=0",
                          "net.bridge.bridge-nf-call-arptables=0"})
      ns.exec("ra", {"sysctl", "-qw", k});  // absent without br_netfilter: nothing to undo
    switchPid = dir + "/switch.pid";
    if (auto e = ns.exec("ra", {"vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock",
                                dir + "/vde", "--pidfile", switchPid}))
      return e;
    return setLoss(0);
  }

  net::Error setDelay(int ms) {
    killPidFile(wirefilterPid);
    wirefilterPid = dir + "/wirefilter-" + std::to_string(ms) + ".pid";
    std::vector<std::string> argv = {"wirefilter", "--daemon", "--pidfile", wirefilterPid, "-v",
                                     dir + "/vde:tap://tapb"};
    if (ms > 0) {
      argv.push_back("-d");
      argv.push_back(std::to_string(ms));
    }
    // The old filter lets go of tapb as it ends.
    for (int i = 0; i < 50; ++i) {
      if (!ns.exec("ra", argv)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ns.exec("ra", argv);
  }

  net::Error setLoss(int percent) {
    std::string rules = "flush ruleset\n" + testsupport::masqueradeRules();
    if (percent > 0)
      rules +=
          "table inet loss {\n  chain lossy {\n    type filter hook forward priority 0;\n"
          "    numgen random mod 100 < " +
          std::to_string(percent) + " drop\n  }\n}\n";
    return ns.nft("ra", rules);
  }

  // Round trip ha -> broker, in ms: the median of a few TCP connects (one round trip
  // each); -1 when none connected.
  double rttMs() {
    std::vector<double> v;
    ns.runIn("ha", [&] {
      for (int i = 0; i < 5; ++i) {
        auto t0 = bench::SteadyClock::now();
        auto d = net::dialTcp(std::string(kBroker) + ":9999",
                              net::deadlineAfter(std::chrono::seconds(5)));
        if (!d.err) v.push_back(bench::secondsSince(t0) * 1000);
        if (d.conn) d.conn->close();
      }
    });
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  const uint64_t mbNear = static_cast<uint64_t>(args.num("mb", 50));
  const uint64_t mbFar = static_cast<uint64_t>(args.num("mb-far", 10));
  const int runs = args.num("runs", 3);
  const double limit = args.num("limit", 60);
  const std::vector<int> losses = numList(args.get("loss", "0,2,5,10,20"));
  const std::vector<int> delays = numList(args.get("delay", "0,25"));
  const std::string block = bench::randomBlock(1 << 20, 9);
  logx::InitLogger("/dev/null", false);

  const std::string why = testsupport::NetnsLab::unavailableReason();
  if (!why.empty()) {
    std::fprintf(stderr, "lossy_bench: %s\n", why.c_str());
    return bench::kUnmeasured;
  }
  if (testsupport::findProgram("vde_switch").empty() ||
      testsupport::findProgram("wirefilter").empty()) {
    std::fprintf(stderr, "lossy_bench: needs vde_switch and wirefilter (vde-switch, vde-wirefilter)\n");
    return bench::kUnmeasured;
  }
  const std::string bin = AGENT_BINARY_DIR;
  if (!std::getenv("AGENT_QUIC_MODULE"))
    ::setenv("AGENT_QUIC_MODULE", (bin + "/src/libagent_quic.so").c_str(), 1);

  Lab lab;
  if (net::Error e = lab.build()) {
    std::fprintf(stderr, "lossy_bench: lab: %s\n", e.text.c_str());
    return 1;
  }

  // The wan's side: broker, job service, Go box peer.
  peers::TestPki pki;
  if (peers::makeTestPki(lab.dir + "/pki", {"wp.print.test"}, {}, pki)) return 1;
  peers::TestBroker broker(kBroker, net::TlsServerConfig{pki.certFile, pki.keyFile});
  JobService service(mbNear * 1000000);
  net::Error err;
  lab.ns.runIn("wan", [&] {
    err = broker.start();
    if (!err) err = service.start(kService);
  });
  if (err) {
    std::fprintf(stderr, "lossy_bench: wan: %s\n", err.text.c_str());
    return 1;
  }
  peers::BrokerDevice dev;
  dev.password = "pw";
  dev.boxHost = kService;
  broker.setDevice("benchbox", dev);
  const std::string target = std::string(kService) + ":" + std::to_string(service.port());

  testsupport::ChildProcess peer;
  std::string peerAddr;
  {
    std::vector<std::string> a = lab.ns.execPrefix("wan");
    for (const std::string& s :
         {bin + "/tools/go/boxpeer", std::string("-quic-listen"), std::string(kPeer) + ":0",
          std::string("-alpn"), std::string(kAlpn), std::string("-answer"),
          std::to_string(kAnswer)})
      a.push_back(s);
    std::string line;
    if (peer.start(a) || !peer.readLine(line, std::chrono::milliseconds(30000)) ||
        line.rfind("listening ", 0) != 0) {
      std::fprintf(stderr, "lossy_bench: the Go box peer did not start\n");
      return 1;
    }
    peerAddr = line.substr(10);
  }

  core::ResolverConfig rc;
  rc.zone = "print.test";
  rc.useSystemResolver = false;
  rc.wrapperIpOverride = kBroker;
  auto resolver = std::make_shared<core::BrokerResolver>(rc);
  core::BrokerConfig bc;
  bc.caFile = pki.caFile;
  bc.machineId = "0123abcd-0000-4000-8000-00000000abcd";
  core::BrokerLink link(bc, resolver);

  p2p::QuicOptions o;
  o.alpnToken = kAlpn;
  o.answerByte = kAnswer;
  const char* cc = std::getenv("AGENT_QUIC_CC");

  std::string tcpCc;
  {
    std::ifstream f("/proc/sys/net/ipv4/tcp_congestion_control");
    std::getline(f, tcpCc);
  }
  std::printf(
      "== one print job over a lossy, delayed path: median seconds of %d runs (QUIC: %s, "
      "kernel TCP: %s, load %s)\n",
      runs, cc ? cc : "default controller", tcpCc.c_str(), bench::loadAverage().c_str());
  std::printf("%6s %7s %4s | %7s %7s %7s | %12s %12s\n", "rtt ms", "loss %", "MB", "broker",
              "direct", "Go pair", "direct/brk", "Go/broker");
  std::fflush(stdout);
  int stalls = 0;
  for (int delay : delays) {
    if (net::Error e = lab.setDelay(delay)) {
      std::fprintf(stderr, "lossy_bench: delay: %s\n", e.text.c_str());
      return 1;
    }
    const uint64_t bytes = (delay > 5 ? mbFar : mbNear) * 1000000;
    service.setBytes(bytes);
    for (int loss : losses) {
      lab.setLoss(0);
      const double rtt = lab.rttMs();
      if (net::Error e = lab.setLoss(loss)) {
        std::fprintf(stderr, "lossy_bench: loss: %s\n", e.text.c_str());
        return 1;
      }
      std::vector<double> tb, td, tg;
      // One direct connection per cell, kept for its jobs as the agent keeps its path.
      std::shared_ptr<p2p::QuicTransport> transport;
      std::shared_ptr<p2p::ProxyClient> client;
      for (int r = 0; r < runs; ++r) {
        lab.ns.runIn("ha", [&] {
          core::DialResult d = link.dialRemote("benchbox", "pw", service.port(), false, "");
          tb.push_back(d.state == core::state::kOk ? job(*d.conn, block, bytes, limit) : -1);
          if (d.conn) d.conn->close();
          for (int attempt = 0; !client && attempt < 3; ++attempt) {
            transport = std::make_shared<p2p::QuicTransport>("10.0.1.2:0", peerAddr, o);
            auto nc = p2p::ProxyClient::NewProxyClient(transport);
            if (!nc.err) client = nc.client;
          }
          net::Error oe;
          net::ConnPtr c = client ? client->OpenTCPProxy(target, oe) : nullptr;
          td.push_back(c ? job(*c, block, bytes, limit) : -1);
          if (!c && client) {
            client->Close();
            client.reset();
          }
        });
        testsupport::ChildProcess go;
        std::vector<std::string> a = lab.ns.execPrefix("ha");
        for (const std::string& s :
             {bin + "/tools/go/benchclient", std::string("-quic-dial"), peerAddr,
              std::string("-alpn"), std::string(kAlpn), std::string("-answer"),
              std::to_string(kAnswer), std::string("-target"), target, std::string("-mb"),
              std::to_string(bytes / 1000000), std::string("-job")})
          a.push_back(s);
        double secs = -1, cpu = 0;
        unsigned long long got = 0;
        if (!go.start(a)) {
          std::string line;
          while (go.readLine(line, std::chrono::milliseconds(static_cast<int64_t>(limit * 1000))))
            if (std::sscanf(line.c_str(), "result bytes=%llu seconds=%lf cpu=%lf", &got, &secs,
                            &cpu) == 3)
              break;
          go.kill();
        }
        tg.push_back(got == bytes && secs <= limit ? secs : -1);
      }
      if (client) client->Close();
      const double b = median(tb), d = median(td), g = median(tg);
      if (d < 0) ++stalls;
      auto ratio = [](double x, double y) {
        char s[32];
        if (x < 0 || y <= 0)
          std::snprintf(s, sizeof s, "%12s", "-");
        else
          std::snprintf(s, sizeof s, "%12.2f", x / y);
        return std::string(s);
      };
      std::printf("%6.1f %7d %4llu | %s %s %s | %s %s\n", rtt, loss,
                  static_cast<unsigned long long>(bytes / 1000000), fmt(b).c_str(),
                  fmt(d).c_str(), fmt(g).c_str(), ratio(d, b).c_str(), ratio(g, b).c_str());
      std::fflush(stdout);
    }
  }
  lab.setLoss(0);
  peer.kill();
  broker.stop();
  return stalls ? 1 : 0;
}
