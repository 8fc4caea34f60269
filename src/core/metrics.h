#pragma once
// The opt-in metrics endpoint: the agent's figures in the Prometheus text format
// (version 0.0.4) over a tiny HTTP/1.1 GET handler on a loopback address. One request
// per connection, of bounded size, one response; the listener is served by the
// process's accept loop.
#include <functional>
#include <memory>
#include <string>

#include "net/error.h"
#include "net/socket.h"
#include "net/sync.h"

namespace core {

class Registry;
class BrokerLink;

// The process's own figures; -1 where the platform does not tell.
struct ProcessFigures {
  int64_t rssBytes = -1;
  int64_t threads = -1;
  int64_t openFds = -1;
  double startTimeSeconds = -1;  // since the Unix epoch
};
ProcessFigures processFigures();

// Every device of the registry, the broker link's dial counts (link may be null) and
// the process figures.
std::string renderMetrics(Registry& registry, const BrokerLink* link);

// "IP:port" with a numeric IP; only loopback addresses unless allowNonLoopback.
net::Error checkMetricsAddress(const std::string& addr, bool allowNonLoopback);

class MetricsServer {
 public:
  explicit MetricsServer(std::function<std::string()> render) : render_(std::move(render)) {}
  ~MetricsServer() { stop(); }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  net::Error start(const std::string& addr, bool allowNonLoopback = false);
  void stop();
  // The bound address (with the port picked for port 0).
  std::string addr() const;

  static constexpr size_t kMaxRequest = 8192;
  static constexpr size_t kMaxClients = 8;  // requests served at once; more are closed

 private:
  void serve(const std::shared_ptr<net::TcpConn>& c);

  std::function<std::string()> render_;
  net::ListenerPtr listener_;
  std::string addr_;
  net::TaskGroup tasks_;
};

}  // namespace core
