// (e) An on-demand print session: from `connect_device` on the agent's control pipe to
// the job's first byte at the box. Each round: connect_device (the agent starts the
// device), connect to the device's local printing port, send one byte, wait until this
// program's simulated box has it; then disconnect_device --force and wait until the
// port is closed again. Median and 90th percentile of the rounds.
//
//   session_bench --device ID --local IP:PORT --box-host HOST [--box-port 9100]
//                 [--web-port 8080] [--sessions 50] [--label TEXT] [--lan]
// --lan: the box also answers the agent's LAN discovery (UDP 9000, naming the device) and
// its direct ping (port 80), so a device that may use a direct path starts on the LAN
// path; give the broker's record of the device a printing port that leads nowhere, so
// that a session the broker relays cannot count.
// The agent is found through the same deployment settings as nordwick-ctl
// (AGENT_SETTINGS: the pipe prefix). The box serves the device's printing port and its
// web port (the agent's start probe) on --box-host; the broker's device record must
// point there. Exits 3 when no session could be measured.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "net/socket.h"
#include "session/control_protocol.h"
#include "session/pipe.h"
#include "support/settings.h"
#include "tools/peers/args.h"
#include "tools/peers/discovery_responder.h"
#include "tools/peers/sim_box.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One control request; the reply's result code, or -1 when there was no reply.
int control(const std::string& cmd, nlohmann::json params, std::string& reply) {
  nlohmann::json req{{"sender", "session_bench"},
                     {"receiver", "agent"},
                     {"cmd", cmd},
                     {"params", std::move(params)},
                     {"id", "bench"}};
  auto [text, err] = session::pipeRequest(session::kControlPipe, req.dump() + "\n", seconds(60));
  reply = err ? err.str() : text;
  if (err) return -1;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("ret") || !j["ret"].is_object()) return -1;
  return j["ret"].value("code", -1);
}

// True once nothing listens at addr any more (the device stopped).
bool waitClosed(const std::string& addr, seconds limit) {
  auto end = bench::SteadyClock::now() + limit;
  while (bench::SteadyClock::now() < end) {
    net::DialResult d = net::dialTcp(addr, net::deadlineAfter(seconds(2)));
    if (d.err.is(net::ErrKind::Refused)) return true;
    if (d.conn) d.conn->abort();
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  const std::string device = args.get("device");
  const std::string local = args.get("local");
  const int boxPort = args.num("box-port", 9100);
  const int sessions = args.num("sessions", 50);
  const bool lan = args.has("lan");
  const std::string label = args.get("label", lan ? "LAN direct path" : "broker path");
  const std::string figure = "(e) session median, ms (" + label + ")";

  // The agent's pipe prefix comes from the same settings file as the agent's.
  support::Settings settings;
  if (const char* path = std::getenv("AGENT_SETTINGS"); path && *path)
    (void)support::loadSettings(path, settings);
  support::setSettings(settings);

  const std::string boxHost = args.get("box-host", "127.77.0.5");
  peers::SimBox box(boxHost, 0);  // count, never store
  if (net::Error e = box.addRecordPort(boxPort)) {
    std::fprintf(stderr, "session_bench: box port %d: %s\n", boxPort, e.str().c_str());
    return 1;
  }
  if (net::Error e = box.addWebPort(args.num("web-port", 8080))) {
    std::fprintf(stderr, "session_bench: box web port: %s\n", e.str().c_str());
    return 1;
  }
  peers::DiscoveryResponder discovery;
  if (lan) {
    discovery.setAnswer({{"model", "simbox"}, {"username", device}});
    net::Error e = box.addWebPort(80);
    if (!e) e = discovery.start(boxHost, 9000);
    if (e) {
      std::fprintf(stderr, "session_bench: the box's LAN side: %s\n", e.str().c_str());
      return 1;
    }
  }

  std::vector<double> ms;
  int failed = 0;
  std::string why;
  for (int i = 0; i < sessions; ++i) {
    const std::string sessionId = "bench-" + std::to_string(i);
    const uint64_t base = box.totalBytes(boxPort);
    const size_t ended = box.connections(boxPort);
    auto t0 = bench::SteadyClock::now();
    std::string reply;
    int code = control("connect_device", {{"deviceId", device}, {"sessionId", sessionId}}, reply);
    bool ok = code == session::code::kOk;
    net::ConnPtr job;
    if (ok) {
      net::DialResult d = net::dialTcp(local, net::deadlineAfter(seconds(10)));
      ok = !d.err && !net::writeAll(*d.conn, "\x1b", 1) &&
           box.waitBytes(boxPort, base + 1, seconds(20));
      job = d.conn;
      if (!ok) why = d.err ? d.err.str() : "the byte did not reach the box";
    } else {
      why = "connect_device: " + reply;
    }
    if (ok)
      ms.push_back(bench::secondsSince(t0) * 1e3);
    else
      ++failed;
    if (job) {
      job->close();
      box.waitEnded(boxPort, ended + 1, seconds(20));
    }
    control("disconnect_device", {{"deviceId", device}, {"sessionId", sessionId}, {"force", true}},
            reply);
    if (!waitClosed(local, seconds(30))) {
      why = "the device did not stop after disconnect_device";
      ++failed;
      break;
    }
  }

  std::printf("(e) on-demand session, connect_device to the first byte at the box (%s)\n",
              label.c_str());
  if (ms.empty()) {
    std::printf("  no session measured: %s\n", why.c_str());
    bench::verdict(figure.c_str(), 0, "<= 300", false, false);
    return bench::exitCode();
  }
  const double median = bench::quantile(ms, 0.5);
  std::printf(
      "  %zu sessions: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms (the first %.1f "
      "ms)%s (load %s)\n",
      ms.size(), median, bench::quantile(ms, 0.9), bench::quantile(ms, 0), bench::quantile(ms, 1),
      ms.front(), failed ? (", " + std::to_string(failed) + " failed: " + why).c_str() : "",
      bench::loadAverage().c_str());
  bench::verdict(figure.c_str(), median, "<= 300", true, median <= 300);
  return bench::exitCode();
}
