#include "core/metrics.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/broker.h"
#include "core/registry.h"
#include "net/accept_loop.h"
#include "net/inet.h"
#include "support/logger.h"

namespace core {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  template <typename T>
  void sample(const char* name, const std::string& labels, T value) {
    out_ << name;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

struct DeviceRow {
  std::string id, run, state, mode;
  int64_t open = 0;
  uint64_t txRaw, rxRaw, txWire, rxWire, conns, checks, kept, none, found;
  int64_t latency;
};

}  // namespace

std::string renderMetrics(Registry& registry, const BrokerLink* link) {
  std::vector<DeviceRow> rows;
  for (auto& t : registry.Iter()) {
    AgentDevice& d = *t.Val;
    DeviceRow r;
    r.id = t.Key;
    auto [run, dev, msg] = d.GetState();
    (void)msg;
    r.run = run;
    r.state = dev;
    r.mode = d.getPath().mode;
    if (r.mode.empty()) r.mode = "broker";
    r.open = d.ActiveConnCount();
    const auto& c = d.counters;
    r.txRaw = c.txRaw.load();
    r.rxRaw = c.rxRaw.load();
    r.txWire = c.txWire.load();
    r.rxWire = c.rxWire.load();
    r.conns = c.connsTotal.load();
    r.checks = c.directChecks.load();
    r.kept = c.directKept.load();
    r.none = c.directNone.load();
    r.found = c.directFound.load();
    r.latency = c.lastLatencyMs.load();
    rows.push_back(std::move(r));
  }
  Writer w;
  auto dl = [](const DeviceRow& r) { return "device=\"" + label(r.id) + "\""; };
  w.family("nordwick_device_bytes_total", "counter",
           "Bytes of the forwarded connections: raw as the local side sent (tx) and got (rx) "
           "them, wire as they crossed the link (compressed when compression is on).");
  for (const auto& r : rows) {
    w.sample("nordwick_device_bytes_total", dl(r) + ",direction=\"tx\",form=\"raw\"", r.txRaw);
    w.sample("nordwick_device_bytes_total", dl(r) + ",direction=\"rx\",form=\"raw\"", r.rxRaw);
    w.sample("nordwick_device_bytes_total", dl(r) + ",direction=\"tx\",form=\"wire\"", r.txWire);
    w.sample("nordwick_device_bytes_total", dl(r) + ",direction=\"rx\",form=\"wire\"", r.rxWire);
  }
  w.family("nordwick_device_connections_open", "gauge", "Forwarded connections open now.");
  for (const auto& r : rows) w.sample("nordwick_device_connections_open", dl(r), r.open);
  w.family("nordwick_device_connections_total", "counter", "Forwarded connections carried.");
  for (const auto& r : rows) w.sample("nordwick_device_connections_total", dl(r), r.conns);
  w.family("nordwick_device_path", "gauge", "The path in use (1): broker, lan or p2p.");
  for (const auto& r : rows)
    w.sample("nordwick_device_path", dl(r) + ",path=\"" + label(r.mode) + "\"", 1);
  w.family("nordwick_device_state", "gauge", "The run state and device state (1).");
  for (const auto& r : rows)
    w.sample("nordwick_device_state",
             dl(r) + ",run=\"" + label(r.run) + "\",state=\"" + label(r.state) + "\"", 1);
  w.family("nordwick_device_latency_milliseconds", "gauge",
           "Time to the first byte of the last successful latency probe.");
  for (const auto& r : rows)
    if (r.latency >= 0) w.sample("nordwick_device_latency_milliseconds", dl(r), r.latency);
  w.family("nordwick_device_direct_path_checks_total", "counter",
           "Direct-path checks by outcome: kept (the path in use answered), found (a new "
           "path installed), none (no path offered), other (failed, or under way).");
  for (const auto& r : rows) {
    uint64_t done = r.kept + r.found + r.none;
    uint64_t other = r.checks > done ? r.checks - done : 0;
    w.sample("nordwick_device_direct_path_checks_total", dl(r) + ",outcome=\"kept\"", r.kept);
    w.sample("nordwick_device_direct_path_checks_total", dl(r) + ",outcome=\"found\"", r.found);
    w.sample("nordwick_device_direct_path_checks_total", dl(r) + ",outcome=\"none\"", r.none);
    w.sample("nordwick_device_direct_path_checks_total", dl(r) + ",outcome=\"other\"", other);
  }
  if (link) {
    BrokerLink::DialCounts dc = link->dialCounts();
    w.family("nordwick_broker_dials_total", "counter", "Broker dials made.");
    w.sample("nordwick_broker_dials_total", "", dc.dials);
    w.family("nordwick_broker_dial_failures_total", "counter",
             "Broker dials that got no answer from the broker (connection, proxy, TLS).");
    w.sample("nordwick_broker_dial_failures_total", "", dc.failures);
    w.family("nordwick_broker_dial_seconds_total", "counter", "Time spent in broker dials.");
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.6f", static_cast<double>(dc.micros) / 1e6);
    w.sample("nordwick_broker_dial_seconds_total", "", buf);
  }
  ProcessFigures p = processFigures();
  if (p.rssBytes >= 0) {
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", "", p.rssBytes);
  }
  if (p.openFds >= 0) {
    w.family("process_open_fds", "gauge", "Open file descriptors.");
    w.sample("process_open_fds", "", p.openFds);
  }
  if (p.threads >= 0) {
    w.family("process_threads", "gauge", "Threads of the process.");
    w.sample("process_threads", "", p.threads);
  }
  if (p.startTimeSeconds >= 0) {
    w.family("process_start_time_seconds", "gauge", "Start time since the Unix epoch in seconds.");
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f", p.startTimeSeconds);
    w.sample("process_start_time_seconds", "", buf);
  }
  return w.text();
}

net::Error checkMetricsAddress(const std::string& addr, bool allowNonLoopback) {
  std::string host;
  int port = 0;
  if (!net::splitHostPort(addr, host, port) || port < 0 || port > 65535)
    return {net::ErrKind::Invalid, "metricsAddress \"" + addr + "\": not IP:port"};
  unsigned char a[16];
  bool loopback;
  if (net::parseIpText(AF_INET, host, a))
    loopback = a[0] == 127;
  else if (net::parseIpText(AF_INET6, host, a))
    loopback = host == "::1" || (std::count(a, a + 15, 0) == 15 && a[15] == 1);
  else
    return {net::ErrKind::Invalid, "metricsAddress \"" + addr + "\": not a numeric IP address"};
  if (!loopback && !allowNonLoopback)
    return {net::ErrKind::Invalid,
            "metricsAddress \"" + addr + "\": not a loopback address (metricsAllowNonLoopback)"};
  return {};
}

net::Error MetricsServer::start(const std::string& addr, bool allowNonLoopback) {
  if (net::Error e = checkMetricsAddress(addr, allowNonLoopback)) return e;
  net::Error err;
  listener_ = net::TcpListener::listen(addr, err);
  if (!listener_) return err;
  addr_ = listener_->addr();
  net::AcceptHandlers h;
  h.onConn = [this](std::shared_ptr<net::TcpConn> c) {
    // A few scrapers at once at most: a local flood costs no more threads.
    if (tasks_.running() >= kMaxClients) {
      c->close();
      return;
    }
    tasks_.spawn([this, c] { serve(c); });
  };
  h.onError = [](const net::Error& e, bool first) {
    if (first) logx::print("metrics accept:", e);
  };
  if (net::Error e = net::AcceptLoop::process().serve(listener_, h)) {
    listener_->close();
    listener_.reset();
    return e;
  }
  return {};
}

void MetricsServer::stop() {
  if (listener_) listener_->close();
  tasks_.join();
  listener_.reset();
}

std::string MetricsServer::addr() const { return addr_; }

void MetricsServer::serve(const std::shared_ptr<net::TcpConn>& c) {
  c->setDeadline(net::deadlineAfter(std::chrono::seconds(5)));
  std::string req;
  char buf[1024];
  bool tooLarge = false;
  while (req.find("\r\n\r\n") == std::string::npos) {
    if (req.size() >= kMaxRequest) {
      tooLarge = true;
      break;
    }
    net::IoResult r = c->read(buf, std::min(sizeof(buf), kMaxRequest - req.size()));
    if (r.err) {
      c->close();
      return;
    }
    req.append(buf, r.n);
  }
  auto reply = [&](const std::string& status, const std::string& type, const std::string& body) {
    std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    net::writeAll(*c, head + body);
  };
  std::string line = req.substr(0, req.find("\r\n"));
  if (tooLarge) {
    reply("431 Request Header Fields Too Large", "text/plain", "request too large\n");
  } else if (line.rfind("GET ", 0) != 0) {
    reply("405 Method Not Allowed", "text/plain", "only GET\n");
  } else {
    std::string path = line.substr(4, line.find(' ', 4) - 4);
    if (path == "/metrics" || path.rfind("/metrics?", 0) == 0)
      reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", render_());
    else
      reply("404 Not Found", "text/plain", "not found; try /metrics\n");
  }
  c->closeWrite();
  c->close();
}

}  // namespace core
