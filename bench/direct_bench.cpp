// Throughput of the direct path against the broker path, in one run on this machine:
//   broker:  core::BrokerLink::dialRemote -> test broker (TLS) -> an echo port on the
//            simulated box's address (a plain echo here: the simulated box's own echo
//            port also keeps what it receives, which would cost more than the paths)
//   direct:  ProxyClient over QuicTransport -> Go box peer (quic-go + yamux) -> "tcp"
//            action -> the same echo port
//   direct x8: eight "tcp" streams of the same client at once
//   Go pair: the baseline, tools/go/benchclient (quic-go + hashicorp/yamux, the agent's
//            side of the same protocols) -> the same Go box peer -> the same echo port
//   our pair: our dial (the direct path's transport and multiplexer) -> our own QUIC
//            listener in this process, whose multiplexer echoes each stream: our side's
//            ceiling without the Go box peer's cost
// Each stream sends its bytes and reads the echo back; a figure is bytes one way per
// second (best of the rounds). Everything listens on this process's loopback addresses.
// CPU seconds per GB (10^9 bytes one way, over every round) count every process of the
// pair: the client side (this process, or the Go client and this process's echo
// service), the Go box peer, and this process's echo service, so both pairs pay the
// same echo service.
//
//   direct_bench [--mb 64] [--rounds 3]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "net/socket.h"
#include "net/sync.h"
#include "p2p/mux.h"
#include "p2p/proxy.h"
#include "p2p/quic_transport.h"
#include "support/logger.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"
#include "tools/peers/args.h"

namespace {

const char kAlpn[] = "nw-bench-alpn-0123456789abcdefgh";
constexpr uint8_t kAnswer = 0x42;
constexpr size_t kWrite = 16384;  // the forwarding copy's size

// Sends bytes through c while reading the echo; true when all came back.
bool echo(net::Conn& c, const std::string& block, uint64_t bytes) {
  std::thread writer([&] {
    uint64_t sent = 0;
    size_t off = 0;
    while (sent < bytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kWrite, bytes - sent));
      if (off + n > block.size()) off = 0;
      if (c.write(block.data() + off, n).err) return;
      sent += n;
      off += n;
    }
  });
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  while (got < bytes) {
    net::IoResult r = c.read(buf.data(), buf.size());
    if (r.err) break;
    got += r.n;
  }
  c.close();
  writer.join();
  return got == bytes;
}

double mbPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

// User plus system CPU seconds of this process so far.
double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds spent and bytes moved (one way) by one pair over the rounds; peer: the
// share of the Go box peer.
struct CpuTally {
  double seconds = 0, peer = 0;
  uint64_t bytes = 0;
  double perGB(double s) const { return bytes ? s / (static_cast<double>(bytes) / 1e9) : 0; }
  double perGB() const { return perGB(seconds); }
};

// One transfer of the Go pair: the Go client dials the box peer at quicAddr and echoes
// bytes through a "tcp" stream to target. Its MB/s (0 when it failed); *cpu receives
// the Go client's CPU seconds.
double goPairRound(const std::string& client, const std::string& quicAddr,
                   const std::string& target, uint64_t bytes, double* cpu) {
  testsupport::ChildProcess p;
  if (p.start({client, "-quic-dial", quicAddr, "-alpn", kAlpn, "-answer", std::to_string(kAnswer),
               "-target", target, "-mb", std::to_string(bytes / 1000000)})) {
    std::fprintf(stderr, "direct_bench: cannot start %s\n", client.c_str());
    return 0;
  }
  std::string line;
  double seconds = 0;
  unsigned long long got = 0;
  while (p.readLine(line, std::chrono::milliseconds(600000)))
    if (std::sscanf(line.c_str(), "result bytes=%llu seconds=%lf cpu=%lf", &got, &seconds, cpu) ==
        3)
      break;
  const int status = p.wait(std::chrono::milliseconds(30000));
  if (got != bytes || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return mbPerSecond(bytes, seconds);
}

// Our own QUIC listener with the multiplexer's other role: every stream the dialler
// opens gets back what it sends.
class OwnEchoListener {
 public:
  explicit OwnEchoListener(const p2p::QuicOptions& o)
      : transport_(
            std::make_shared<p2p::QuicTransport>(testsupport::loopbackHost(122) + ":0", "", o)) {}
  ~OwnEchoListener() {
    std::shared_ptr<p2p::MuxSession> session;
    {
      std::lock_guard<std::mutex> lk(mu_);  // the acceptor thread sets it
      session = session_;
    }
    if (session) session->Close();
    transport_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    streams_.join();
  }
  net::Error start() {
    if (net::Error e = transport_->StartListen()) return e;
    acceptor_ = std::thread([this] { serve(); });
    return {};
  }
  std::string addr() const { return transport_->boundAddr(); }

 private:
  void serve() {
    p2p::TransportStream ts = transport_->Accept();
    if (ts.err) return;
    p2p::MuxSessionResult ms = p2p::newMuxClient(ts.stream);
    if (ms.err) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      session_ = ms.session;
    }
    for (;;) {
      p2p::mux::StreamResult r = ms.session->Accept();
      if (r.err) return;
      streams_.spawn([s = r.stream] { testsupport::echoUntilEnd(*s); });
    }
  }

  std::shared_ptr<p2p::QuicTransport> transport_;
  std::thread acceptor_;
  net::TaskGroup streams_;
  std::mutex mu_;
  std::shared_ptr<p2p::MuxSession> session_;
};

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  const uint64_t bytes = static_cast<uint64_t>(args.num("mb", 64)) * 1000 * 1000;
  const int rounds = args.num("rounds", 3);
  const std::string block = bench::randomBlock(1 << 20, 9);
  logx::InitLogger("/dev/null", false);

  const std::string bin = AGENT_BINARY_DIR;
  if (!std::getenv("AGENT_QUIC_MODULE"))
    ::setenv("AGENT_QUIC_MODULE", (bin + "/src/libagent_quic.so").c_str(), 1);

  auto env = testsupport::makeBrokerEnv(1);
  if (!env) {
    std::fprintf(stderr, "direct_bench: cannot start the broker deployment\n");
    return 1;
  }
  env->addDevice("benchbox", "bench-pw");
  // On the box's address: every connection gets back what it sends, with no greeting.
  testsupport::GreetingEcho echoService(testsupport::loopbackHost(101), "");
  const int echoPort = echoService.port();
  if (echoPort <= 0) {
    std::fprintf(stderr, "direct_bench: cannot start the echo service\n");
    return 1;
  }
  const std::string target = testsupport::loopbackHost(101) + ":" + std::to_string(echoPort);

  testsupport::ChildProcess peer;
  if (peer.start({bin + "/tools/go/boxpeer", "-quic-listen", testsupport::loopbackHost(120) + ":0",
                  "-alpn", kAlpn, "-answer", std::to_string(kAnswer)})) {
    std::fprintf(stderr, "direct_bench: cannot start the Go box peer\n");
    return 1;
  }
  std::string line;
  if (!peer.readLine(line, std::chrono::milliseconds(30000)) || line.rfind("listening ", 0) != 0) {
    std::fprintf(stderr, "direct_bench: the Go box peer did not start\n");
    return 1;
  }
  const std::string peerAddr = line.substr(10);
  const std::string goClient = bin + "/tools/go/benchclient";

  p2p::QuicOptions o;
  o.alpnToken = kAlpn;
  o.answerByte = kAnswer;
  auto transport =
      std::make_shared<p2p::QuicTransport>(testsupport::loopbackHost(121) + ":0", peerAddr, o);
  auto nc = p2p::ProxyClient::NewProxyClient(transport);
  if (nc.err) {
    std::fprintf(stderr, "direct_bench: direct path: %s\n", nc.err.text.c_str());
    return 1;
  }

  OwnEchoListener own(o);
  if (net::Error e = own.start()) {
    std::fprintf(stderr, "direct_bench: our own listener: %s\n", e.text.c_str());
    return 1;
  }
  auto ownTransport =
      std::make_shared<p2p::QuicTransport>(testsupport::loopbackHost(123) + ":0", own.addr(), o);
  p2p::TransportStream ownStream = ownTransport->DialRemote();
  p2p::MuxSessionResult ownMux;
  if (!ownStream.err) ownMux = p2p::newMuxServer(ownStream.stream);
  if (ownStream.err || ownMux.err) {
    std::fprintf(stderr, "direct_bench: our pair: %s\n",
                 (ownStream.err ? ownStream.err : ownMux.err).text.c_str());
    return 1;
  }

  double best[5] = {0, 0, 0, 0, 0};  // broker, direct, direct x8, Go pair, our pair
  CpuTally ours, goPair, ownPair;
  const int peerPid = peer.pid();
  auto peerCpu = [&] { return bench::cpuSeconds(peerPid); };
  auto pairCpu = [&] { return selfCpuSeconds() + peerCpu(); };
  for (int r = 0; r < rounds; ++r) {
    // Broker path.
    core::DialResult d = env->link->dialRemote("benchbox", "bench-pw", echoPort, false, "");
    if (d.state == core::state::kOk) {
      auto t0 = bench::SteadyClock::now();
      if (echo(*d.conn, block, bytes))
        best[0] = std::max(best[0], mbPerSecond(bytes, bench::secondsSince(t0)));
    }
    // One direct stream.
    net::Error err;
    net::ConnPtr c = nc.client->OpenTCPProxy(target, err);
    if (c) {
      const double cpu0 = pairCpu(), peer0 = peerCpu();
      auto t0 = bench::SteadyClock::now();
      if (echo(*c, block, bytes)) {
        best[1] = std::max(best[1], mbPerSecond(bytes, bench::secondsSince(t0)));
        ours.seconds += pairCpu() - cpu0;
        ours.peer += peerCpu() - peer0;
        ours.bytes += bytes;
      }
    }
    // Eight direct streams at once, the same bytes in total.
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 8; ++i)
      if (auto s = nc.client->OpenTCPProxy(target, err)) conns.push_back(s);
    if (conns.size() == 8) {
      std::vector<std::thread> ts;
      std::atomic<int> ok{0};
      auto t0 = bench::SteadyClock::now();
      for (auto& s : conns) ts.emplace_back([&, s] { ok += echo(*s, block, bytes / 8) ? 1 : 0; });
      for (auto& t : ts) t.join();
      if (ok == 8) best[2] = std::max(best[2], mbPerSecond(bytes / 8 * 8, bench::secondsSince(t0)));
    }
    // The Go pair, one stream.
    {
      const double cpu0 = pairCpu(), peer0 = peerCpu();
      double clientCpu = 0;
      const double mbs = goPairRound(goClient, peerAddr, target, bytes, &clientCpu);
      if (mbs > 0) {
        best[3] = std::max(best[3], mbs);
        goPair.seconds += pairCpu() - cpu0 + clientCpu;
        goPair.peer += peerCpu() - peer0;
        goPair.bytes += bytes;
      }
    }
    // Our pair, one stream: every byte's CPU is this process's.
    if (auto os = ownMux.session->Open(); !os.err) {
      const double cpu0 = selfCpuSeconds();
      auto t0 = bench::SteadyClock::now();
      if (echo(*os.stream, block, bytes)) {
        best[4] = std::max(best[4], mbPerSecond(bytes, bench::secondsSince(t0)));
        ownPair.seconds += selfCpuSeconds() - cpu0;
        ownPair.bytes += bytes;
      }
    }
  }
  nc.client->Close();
  ownMux.session->Close();
  ownTransport->Close();

  std::printf(
      "== direct path against the broker path (%llu MB echoed per figure, best of %d, "
      "load %s)\n",
      static_cast<unsigned long long>(bytes / 1000000), rounds, bench::loadAverage().c_str());
  std::printf("  broker path, one stream      %8.1f MB/s\n", best[0]);
  std::printf("  direct path, one stream      %8.1f MB/s   %.2fx the broker path\n", best[1],
              best[0] > 0 ? best[1] / best[0] : 0);
  std::printf("  direct path, eight streams   %8.1f MB/s   %.2fx one direct stream\n", best[2],
              best[1] > 0 ? best[2] / best[1] : 0);
  std::printf("  Go pair, one stream          %8.1f MB/s   (quic-go + yamux client, same peer)\n",
              best[3]);
  std::printf(
      "  our pair, one stream         %8.1f MB/s   %.2fx the broker path (our dial to our own "
      "listener)\n",
      best[4], best[0] > 0 ? best[4] / best[0] : 0);
  std::printf(
      "  CPU per GB, one stream: direct path %.2f s, Go pair %.2f s (client, box peer and "
      "echo service), our pair %.2f s (both ends)\n",
      ours.perGB(), goPair.perGB(), ownPair.perGB());
  std::printf(
      "    of which the Go box peer: %.2f s with the direct path, %.2f s with the Go pair\n",
      ours.perGB(ours.peer), goPair.perGB(goPair.peer));
  // What the Go box peer alone allows on this machine: its CPU per GB against the cores
  // the machine gives at once, as if the client and the echo service cost nothing. The
  // direct path's one-stream figure cannot pass it, whatever our side does.
  const double cores = bench::effectiveCores();
  const double peerPerGB = ours.perGB(ours.peer);
  const double ceiling = peerPerGB > 0 ? cores / peerPerGB * 1000 : 0;
  std::printf(
      "  ceiling the Go box peer sets: %.1f MB/s = %.2fx the broker path (%.2f effective "
      "cores / %.2f CPU s per GB of the peer alone)\n",
      ceiling, best[0] > 0 ? ceiling / best[0] : 0, cores, peerPerGB);
  bench::verdict("direct path / broker path, one stream", best[0] > 0 ? best[1] / best[0] : 0,
                 ">= 0.5", best[0] > 0 && best[1] > 0, best[1] >= 0.5 * best[0]);
  bench::verdict("our pair / broker path, one stream", best[0] > 0 ? best[4] / best[0] : 0,
                 ">= 0.5", best[0] > 0 && best[4] > 0, best[4] >= 0.5 * best[0]);
  bench::verdict("direct path / Go pair, one stream", best[3] > 0 ? best[1] / best[3] : 0, ">= 1.0",
                 best[3] > 0 && best[1] > 0, best[1] >= best[3]);
  for (double figure : best)
    if (figure <= 0) return bench::kUnmeasured;
  return bench::exitCode();
}
