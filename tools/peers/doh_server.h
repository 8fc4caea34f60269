#pragma once
// A loopback DNS-over-HTTPS server with the JSON "short" interface:
// GET /resolve?type=a&short=true&name=<name> answers a JSON array of texts in the order
// set: addresses, and names where a real resolver puts the CNAME chain first.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/peers/http_server.h"

namespace peers {

class DohServer {
 public:
  DohServer();
  ~DohServer() { stop(); }
  // Serves HTTPS on addr ("127.0.0.x:port") with the given certificate.
  net::Error start(const std::string& addr, const net::TlsServerConfig& tls);
  void stop() {
    release();
    http_.stop();
  }
  // Names not set answer an empty array. Entries may be names (CNAME targets).
  void set(const std::string& name, std::vector<std::string> addrs);
  // Answer every request with this raw body instead (for malformed answers).
  void setRawAnswer(const std::string& body);
  std::string url() const { return "https://" + http_.addr(); }
  std::vector<std::string> queriedNames();
  // A slow resolver: requests for names that match key (as in set) get no answer until
  // release(). Other names are answered as usual, at the same time.
  void hold(const std::string& key);
  void release();
  // Waits until n requests are being held (false when the deadline passed first).
  bool waitHeld(size_t n, std::chrono::steady_clock::time_point deadline);

 private:
  HttpResponse handle(const HttpRequest& req);
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::vector<std::string> queried_;
  std::string raw_;
  std::string held_;    // key of the names held; empty: none
  size_t heldNow_ = 0;  // requests waiting in hold
  std::condition_variable cv_;
  HttpServer http_;
};

}  // namespace peers
