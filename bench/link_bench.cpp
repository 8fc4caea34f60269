// Throughput of one relayed connection against one bare TLS connection, both from this
// process to tls_sink on loopback:
//   bare:    net::TlsConn client -> tls_sink's TLS listener
//   relayed: core::BrokerLink::dialRemote -> test_broker (TLS) -> tls_sink's plain port
// Both send the same bytes in writes of 16 KiB (the forwarding copy's size) and stop the
// clock when the sink has confirmed the last byte. Rounds alternate; the best of each
// kind is compared, and the CPU time of each process per GB shows where the time goes.
//
//   link_bench --ca ca.pem --zone bench.test --bare 127.77.0.4:9443
//              --broker 127.77.0.2 [--broker-port 9999] --device box3 --password pw
//              --port 9100 [--mb 512] [--rounds 3] [--broker-pid P] [--sink-pid P]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/broker.h"
#include "core/resolver.h"
#include "net/socket.h"
#include "net/tls.h"
#include "support/logger.h"
#include "tools/peers/args.h"

namespace {

constexpr size_t kWrite = 16384;

struct Run {
  double seconds = 0;
  double selfCpu = 0, brokerCpu = 0, sinkCpu = 0;
  bool ok = false;
};

// Sends the length header and `bytes` bytes, then waits for the sink's "k".
bool pump(net::Conn& c, const std::string& block, uint64_t bytes, std::string& why) {
  unsigned char head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(bytes >> (8 * i));
  if (net::Error e = net::writeAll(c, head, sizeof(head))) {
    why = e.str();
    return false;
  }
  uint64_t sent = 0;
  size_t off = 0;
  while (sent < bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kWrite, bytes - sent));
    if (off + n > block.size()) off = 0;
    net::IoResult w = c.write(block.data() + off, n);
    if (w.err) {
      why = w.err.str();
      return false;
    }
    sent += n;
    off += n;
  }
  char k = 0;
  net::IoResult r = c.read(&k, 1);
  if (r.n != 1 || k != 'k') {
    why = r.err ? r.err.str() : "no confirmation";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  const uint64_t bytes = static_cast<uint64_t>(args.num("mb", 512)) * 1000 * 1000;
  const int rounds = args.num("rounds", 3);
  const int brokerPid = args.num("broker-pid", 0), sinkPid = args.num("sink-pid", 0);
  const std::string block = bench::randomBlock(1 << 20, 7);
  // The broker link logs each dial; keep those lines off the report.
  logx::InitLogger("/dev/null", false);

  core::ResolverConfig rc;
  rc.zone = args.get("zone", "bench.test");
  rc.useSystemResolver = false;
  rc.wrapperIpOverride = args.get("broker");
  core::BrokerConfig bc;
  bc.caFile = args.get("ca");
  bc.port = args.num("broker-port", 9999);
  core::BrokerLink link(bc, std::make_shared<core::BrokerResolver>(rc));

  net::TlsClientConfig tlsCfg;
  tlsCfg.serverName = "wp." + rc.zone;
  tlsCfg.caFile = bc.caFile;

  auto measure = [&](bool relayed) {
    Run run;
    net::ConnPtr conn;
    std::string why;
    if (relayed) {
      core::DialResult d = link.dialRemote(args.get("device"), args.get("password"),
                                           args.num("port", 9100), false, "");
      if (d.state != core::state::kOk) why = d.state + " " + d.err.str();
      conn = d.state == core::state::kOk ? d.conn : nullptr;
    } else {
      net::DialResult tcp =
          net::dialTcp(args.get("bare"), net::deadlineAfter(std::chrono::seconds(10)));
      net::Error err = tcp.err;
      if (!err)
        conn = net::TlsConn::client(tcp.conn, tlsCfg, net::deadlineAfter(std::chrono::seconds(10)),
                                    err);
      if (err) why = err.str();
    }
    if (!conn) {
      std::fprintf(stderr, "link_bench: %s dial failed: %s\n", relayed ? "relayed" : "bare",
                   why.c_str());
      return run;
    }
    double c0 = bench::cpuSeconds(getpid()), b0 = bench::cpuSeconds(brokerPid),
           s0 = bench::cpuSeconds(sinkPid);
    auto t0 = bench::SteadyClock::now();
    run.ok = pump(*conn, block, bytes, why);
    run.seconds = bench::secondsSince(t0);
    run.selfCpu = bench::cpuSeconds(getpid()) - c0;
    run.brokerCpu = bench::cpuSeconds(brokerPid) - b0;
    run.sinkCpu = bench::cpuSeconds(sinkPid) - s0;
    conn->close();
    if (!run.ok) std::fprintf(stderr, "link_bench: transfer failed: %s\n", why.c_str());
    return run;
  };

  std::vector<Run> bare, relayed;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(measure(false));
    relayed.push_back(measure(true));
  }
  auto best = [](const std::vector<Run>& v) {
    Run b;
    for (const Run& r : v)
      if (r.ok && (!b.ok || r.seconds < b.seconds)) b = r;
    return b;
  };
  Run bb = best(bare), br = best(relayed);
  if (!bb.ok || !br.ok) {
    std::printf("Relay link: a transfer failed, no figures\n");
    return bench::kUnmeasured;
  }
  const double mb = static_cast<double>(bytes) / 1e6, gb = mb / 1000;
  std::printf("Relay link: one connection, %.0f MB, writes of 16 KiB, best of %d\n", mb, rounds);
  std::printf("  %-36s %8s   cpu s/GB: %-6s %-6s %-6s\n", "", "MB/s", "client", "broker", "sink");
  std::printf("  %-36s %8.1f             %6.2f %6s %6.2f\n", "bare TLS (TlsConn -> TlsConn)",
              mb / bb.seconds, bb.selfCpu / gb, "-", bb.sinkCpu / gb);
  std::printf("  %-36s %8.1f             %6.2f %6.2f %6.2f\n",
              "relayed (dialRemote -> test_broker)", mb / br.seconds, br.selfCpu / gb,
              br.brokerCpu / gb, br.sinkCpu / gb);
  std::printf("  relayed/bare throughput ratio: %.3f\n", bb.seconds / br.seconds);
  return 0;
}
