// The agent's forwarding chain against a chain of the same shape built from stunnel:
//   agent:   client -> nordwick-agent (127.x:9100) -> test_broker (TLS) -> box
//   stunnel: client -> stunnel client (127.x:9100) -> stunnel server (TLS) -> box
// The box is a simulated print box (peers::SimBox record port) inside this process, so
// that the moment a byte arrives is seen on the same steady clock as the client's. The
// processes of both chains are started by bench/run_benchmarks.sh, which passes their
// addresses and process ids.
//
// Figures, each against its baseline of the same run:
//   memory   VmRSS of the agent / stunnel client idle and with N idle forwarded
//            connections (each sent one byte, so that it is dialled)
//   set-up   local connect until the first byte reaches the box, sequential connections
//   stream   one connection of --stream-mb MB, connect until the box has the last byte
//   compress --comp-mb MB of print-job-like data through a device with compression,
//            against the bare Brotli encoder (quality 5, window 10) on the same data
//
//   chain_bench --box-host 127.77.0.3 [--box-port 9100] --agent 127.77.0.10:9100
//               --agent-compressed 127.77.0.11:9100 --stunnel 127.77.0.20:9100
//               --agent-pid P --stunnel-pid P [--broker-pid P] [--stunnel-server-pid P]
//               [--agent-noresume 127.77.0.12:9100 --agent-noresume-pid P]
//               [--stream-mb 1000] [--comp-mb 200] [--setups 200] [--idle-conns 200]
//               [--rounds 2] [--comp-rounds 5] [--phases memory,setup,stream,compress]
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "net/socket.h"
#include "tools/peers/args.h"
#include "tools/peers/sim_box.h"

namespace {

using std::chrono::seconds;

struct Chain {
  const char* name;
  std::string entry;
  int pid = 0;       // the process whose memory is compared
  int relayPid = 0;  // the TLS far end (test_broker or stunnel server)
};

struct Bench {
  peers::SimBox& box;
  int port;

  // Connects, sends one byte, waits until the box has it. Returns seconds, or -1.
  double setupOnce(const Chain& c, net::ConnPtr* keep = nullptr) {
    uint64_t base = box.totalBytes(port);
    size_t ended = box.connections(port);
    auto t0 = bench::SteadyClock::now();
    net::DialResult d = net::dialTcp(c.entry, net::deadlineAfter(seconds(10)));
    if (d.err || net::writeAll(*d.conn, "\x1b", 1)) return -1;
    if (!box.waitBytes(port, base + 1, seconds(20))) return -1;
    double dt = bench::secondsSince(t0);
    if (keep) {
      *keep = d.conn;
    } else {
      d.conn->close();
      box.waitEnded(port, ended + 1, seconds(20));
    }
    return dt;
  }

  // Streams `bytes` from `data` (cycled) in writes of `write` bytes, closes, and waits
  // until the box has all of it. Returns seconds, or -1.
  double stream(const Chain& c, const std::string& data, uint64_t bytes, size_t write) {
    uint64_t base = box.totalBytes(port);
    auto t0 = bench::SteadyClock::now();
    net::DialResult d = net::dialTcp(c.entry, net::deadlineAfter(seconds(10)));
    if (d.err) return -1;
    uint64_t sent = 0;
    size_t off = 0;
    while (sent < bytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(write, bytes - sent));
      if (off + n > data.size()) off = 0;
      if (d.conn->write(data.data() + off, n).err) return -1;
      sent += n;
      off += n;
    }
    d.conn->close();
    if (!box.waitBytes(port, base + bytes, seconds(300))) return -1;
    return bench::secondsSince(t0);
  }
};

struct Memory {
  long idle = 0, loaded = 0, threadsIdle = 0, threadsLoaded = 0;
  bool ok = false;
  double perConnKiB(int n) const { return static_cast<double>(loaded - idle) / n; }
};

Memory measureMemory(Bench& b, const Chain& c, int n) {
  Memory m;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m.idle = bench::rssKiB(c.pid);
  m.threadsIdle = bench::threadCount(c.pid);
  size_t ended = b.box.connections(b.port);
  std::vector<net::ConnPtr> conns(static_cast<size_t>(n));
  m.ok = true;
  for (auto& conn : conns) {
    if (b.setupOnce(c, &conn) < 0) {
      m.ok = false;
      break;
    }
  }
  // Let lazily freed memory and late threads settle before reading.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  m.loaded = bench::rssKiB(c.pid);
  m.threadsLoaded = bench::threadCount(c.pid);
  for (auto& conn : conns)
    if (conn) conn->close();
  b.box.waitEnded(b.port, ended + conns.size(), seconds(30));
  return m;
}

struct Setup {
  double median = 0, p90 = 0;
  int failed = 0;
};

Setup measureSetup(Bench& b, const Chain& c, int n) {
  for (int i = 0; i < 5; ++i) b.setupOnce(c);  // warm-up: caches, first threads
  std::vector<double> ms;
  Setup s;
  for (int i = 0; i < n; ++i) {
    double dt = b.setupOnce(c);
    if (dt < 0)
      ++s.failed;
    else
      ms.push_back(dt * 1000);
  }
  s.median = bench::quantile(ms, 0.5);
  s.p90 = bench::quantile(ms, 0.9);
  return s;
}

struct Stream {
  double seconds = -1;
  double cpu = 0, relayCpu = 0, selfCpu = 0;
};

Stream measureStream(Bench& b, const Chain& c, const std::string& data, uint64_t bytes,
                     size_t write) {
  Stream s;
  double c0 = bench::cpuSeconds(c.pid), r0 = bench::cpuSeconds(c.relayPid),
         s0 = bench::cpuSeconds(getpid());
  s.seconds = b.stream(c, data, bytes, write);
  s.cpu = bench::cpuSeconds(c.pid) - c0;
  s.relayCpu = bench::cpuSeconds(c.relayPid) - r0;
  s.selfCpu = bench::cpuSeconds(getpid()) - s0;
  return s;
}

Stream best(const std::vector<Stream>& v) {
  Stream out;
  for (const Stream& s : v)
    if (s.seconds > 0 && (out.seconds < 0 || s.seconds < out.seconds)) out = s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  const int port = args.num("box-port", 9100);
  const uint64_t streamBytes = static_cast<uint64_t>(args.num("stream-mb", 1000)) * 1000000;
  const size_t compBytes = static_cast<size_t>(args.num("comp-mb", 200)) * 1000000;
  const int setups = args.num("setups", 200), idleConns = args.num("idle-conns", 200);
  const int rounds = args.num("rounds", 2);
  // Compression rounds are short (a few seconds each), so more of them are cheap and
  // steady the best-of figure on a busy machine.
  const int compRounds = args.num("comp-rounds", 5);
  const std::string phases = "," + args.get("phases", "memory,setup,stream,compress") + ",";
  auto phase = [&](const char* name) {
    return phases.find("," + std::string(name) + ",") != std::string::npos;
  };
  Chain agent{"agent", args.get("agent"), args.num("agent-pid", 0), args.num("broker-pid", 0)};
  Chain stunnel{"stunnel", args.get("stunnel"), args.num("stunnel-pid", 0),
                args.num("stunnel-server-pid", 0)};
  Chain agentZ{"agent+br", args.get("agent-compressed"), agent.pid, agent.relayPid};
  // A second agent with TLS session resumption off (full handshake per connection).
  Chain agentFull{"agent, resumption off", args.get("agent-noresume"),
                  args.num("agent-noresume-pid", 0), agent.relayPid};

  peers::SimBox box(args.get("box-host", "127.77.0.3"), 0);  // count, never store
  if (net::Error e = box.addRecordPort(port)) {
    std::fprintf(stderr, "chain_bench: box port %d: %s\n", port, e.str().c_str());
    return 1;
  }
  Bench b{box, port};
  std::printf("effective parallel cores (2 threads of CPU work): %.2f\n", bench::effectiveCores());
  std::fflush(stdout);
  Memory ma, ms;
  Setup sa, ss, sf;
  Stream ta, ts, tz;
  double bareSec = 0, bareCpu = 0;
  size_t bareOut = 0, jobSize = 0;

  if (phase("memory")) {  // first, while both processes are fresh
    ma = measureMemory(b, agent, idleConns);
    ms = measureMemory(b, stunnel, idleConns);
  }
  if (phase("setup")) {
    sa = measureSetup(b, agent, setups);
    if (!agentFull.entry.empty()) sf = measureSetup(b, agentFull, setups);
    ss = measureSetup(b, stunnel, setups);
  }
  if (phase("stream")) {  // rounds alternate between the chains
    const std::string block = bench::randomBlock(1 << 20, 11);
    std::vector<Stream> va, vs;
    for (int i = 0; i < rounds; ++i) {
      va.push_back(measureStream(b, agent, block, streamBytes, 65536));
      vs.push_back(measureStream(b, stunnel, block, streamBytes, 65536));
    }
    ta = best(va);
    ts = best(vs);
  }
  if (phase("compress")) {  // the bare encoder on the same data, rounds alternating
    const std::string job = bench::makePrintJob(compBytes, 20240305);
    jobSize = job.size();
    std::vector<Stream> vz;
    for (int i = 0; i < compRounds; ++i) {
      auto t0 = bench::SteadyClock::now();
      double c0 = bench::threadCpuSeconds();
      bareOut = bench::bareBrotli(job, 16384);
      double sec = bench::secondsSince(t0), cpu = bench::threadCpuSeconds() - c0;
      if (bareSec == 0 || sec < bareSec) bareSec = sec, bareCpu = cpu;
      vz.push_back(measureStream(b, agentZ, job, job.size(), 65536));
    }
    tz = best(vz);
  }
  box.stop();

  auto mbps = [](uint64_t n, double s) { return s > 0 ? static_cast<double>(n) / 1e6 / s : 0.0; };
  std::printf("\n(load average during the run, end: %s)\n", bench::loadAverage().c_str());
  if (phase("stream")) {
    const double gb = static_cast<double>(streamBytes) / 1e9;
    std::printf("\nForwarding chain (a): one stream of %.0f MB, writes of 64 KiB, best of %d\n",
                gb * 1000, rounds);
    std::printf("  %-10s %9s   cpu s/GB: %-8s %-8s %-8s\n", "", "MB/s", "forward", "far end",
                "client+box");
    for (auto [name, s] : {std::pair{"agent", ta}, std::pair{"stunnel", ts}})
      std::printf("  %-10s %9.1f             %8.2f %8.2f %8.2f\n", name,
                  mbps(streamBytes, s.seconds), s.cpu / gb, s.relayCpu / gb, s.selfCpu / gb);
    std::printf(
        "  (forward: nordwick-agent / stunnel client; far end: test_broker / stunnel "
        "server)\n");
  }
  if (phase("compress")) {
    const double zmb = static_cast<double>(jobSize) / 1e6;
    std::printf("\nForwarding chain (b): %.0f MB print-job-like data, compression on, best of %d\n",
                zmb, compRounds);
    std::printf(
        "  bare Brotli q5 lgwin10, 16 KiB flushes %8.1f MB/s  cpu %.2f s  (output %.1f%%)\n",
        mbps(jobSize, bareSec), bareCpu, 100.0 * static_cast<double>(bareOut) / zmb / 1e6);
    std::printf(
        "  agent chain, useCompress               %8.1f MB/s  cpu %.2f s (agent %.2f, "
        "broker %.2f, client+box %.2f)\n",
        mbps(jobSize, tz.seconds), tz.cpu + tz.relayCpu + tz.selfCpu, tz.cpu, tz.relayCpu,
        tz.selfCpu);
  }
  if (phase("setup")) {
    std::printf(
        "\nForwarding chain (c): connect until the first byte reaches the box, %d sequential\n",
        setups);
    std::vector<std::pair<const char*, Setup>> rows{{"agent, resumption on", sa}};
    if (!agentFull.entry.empty()) rows.emplace_back("agent, resumption off", sf);
    rows.emplace_back("stunnel chain", ss);
    for (auto [name, s] : rows)
      std::printf("  %-22s median %7.2f ms  p90 %7.2f ms  failed %d\n", name, s.median, s.p90,
                  s.failed);
  }
  if (phase("memory")) {
    std::printf("\nForwarding chain (d): VmRSS with %d idle forwarded connections\n", idleConns);
    for (auto [name, m] : {std::pair{"agent", ma}, std::pair{"stunnel client", ms}})
      std::printf(
          "  %-15s idle %7ld KiB  with %d: %7ld KiB  per conn %6.1f KiB  threads %ld -> "
          "%ld%s\n",
          name, m.idle, idleConns, m.loaded, m.perConnKiB(idleConns), m.threadsIdle,
          m.threadsLoaded, m.ok ? "" : "  (some connections failed)");
  }

  std::printf("\nRatios against targets\n");
  if (phase("stream")) {
    bool have = ta.seconds > 0 && ts.seconds > 0;
    double r = have ? ts.seconds / ta.seconds : 0;
    bench::verdict("(a) stream throughput agent/stunnel", r, ">= 1.0", have, r >= 1.0);
  }
  if (phase("compress")) {
    bool have = tz.seconds > 0;
    double r = have ? bareSec / tz.seconds : 0;
    bench::verdict("(b) compressed agent/bare encoder", r, ">= 0.9", have, r >= 0.9);
  }
  if (phase("setup")) {
    bool have = sa.median > 0 && ss.median > 0;
    double r = have ? sa.median / ss.median : 0;
    bench::verdict("(c) set-up median agent/stunnel", r, "<= 1.0", have, r <= 1.0);
    if (!agentFull.entry.empty()) {
      bool haveFull = have && sf.median > 0;
      double rf = haveFull ? sa.median / sf.median : 0;
      bench::verdict("(c) set-up median resumption on/off", rf, "<= 1.0", haveFull, rf <= 1.0);
    }
  }
  if (phase("memory")) {
    double pa = ma.perConnKiB(idleConns), ps = ms.perConnKiB(idleConns);
    bool have = ma.ok && ms.ok && ps > 0;
    double r = have ? pa / ps : 0;
    bench::verdict("(d) memory per idle conn agent/stunnel", r, "<= 1.0", have, r <= 1.0);
    bench::verdict("(d) memory per idle conn agent, KiB", pa, "<= 64", ma.ok, pa <= 64);
  }
  return bench::exitCode();
}
