#pragma once
// The simulated print box's TCP side: raw printing ports that record every byte they
// receive (per connection, with a CRC-32 and a byte count) and echo ports. It listens
// on a loopback address of the test's choosing.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/sync.h"
#include "tools/peers/http_server.h"

namespace peers {

struct ReceivedConn {
  std::string data;  // kept while the port's total stays under the storage limit
  uint64_t bytes = 0;
  uint32_t crc = 0;    // CRC-32 of everything received on this connection
  bool ended = false;  // the sender closed its side
  bool clean = false;  // ... with an orderly end of the stream (not a reset or failure)
};

class SimBox {
 public:
  explicit SimBox(std::string host, size_t storeLimit = 256u << 20)
      : host_(std::move(host)), storeLimit_(storeLimit) {}
  ~SimBox() { stop(); }

  const std::string& host() const { return host_; }
  net::Error addRecordPort(int port);
  net::Error addEchoPort(int port);
  // A web server that answers any path (the latency probe asks for "/api/404"); a
  // handler may be given for the box API.
  net::Error addWebPort(int port, HttpHandler handler = {});
  long webRequests();
  void stop();
  // From now on a connection on the port is reset (RST, no clean close) by the box once it
  // has received at least `bytes` bytes; 0 turns this off.
  void resetAfter(int port, uint64_t bytes);

  // Waits until the port has received at least n bytes in all (or the deadline passes).
  bool waitBytes(int port, uint64_t n, net::Duration timeout);
  // Waits until the port has seen `count` connections end.
  bool waitEnded(int port, size_t count, net::Duration timeout);
  std::vector<ReceivedConn> received(int port);
  uint64_t totalBytes(int port);
  size_t connections(int port);

 private:
  struct Port {
    int number = 0;
    bool echo = false;
    net::ListenerPtr listener;
    std::vector<std::shared_ptr<ReceivedConn>> conns;
    uint64_t total = 0;
    uint64_t resetAfter = 0;
  };
  net::Error addPort(int port, bool echo);
  void acceptLoop(Port* p);
  void serve(Port* p, net::ConnPtr c);

  std::string host_;
  size_t storeLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::unique_ptr<Port>> ports_;
  std::map<net::Conn*, net::ConnPtr> live_;
  std::vector<std::unique_ptr<HttpServer>> web_;
  net::TaskGroup tasks_;
  bool stopped_ = false;
};

}  // namespace peers
