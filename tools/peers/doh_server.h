#pragma once
// A loopback DNS-over-HTTPS server with the JSON "short" interface:
// GET /resolve?type=a&short=true&name=<name> answers a JSON array of texts in the order
// set: addresses, and names where a real resolver puts the CNAME chain first.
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
  void stop() { http_.stop(); }
  // Names not set answer an empty array. Entries may be names (CNAME targets).
  void set(const std::string& name, std::vector<std::string> addrs);
  // Answer every request with this raw body instead (for malformed answers).
  void setRawAnswer(const std::string& body);
  std::string url() const { return "https://" + http_.addr(); }
  std::vector<std::string> queriedNames();

 private:
  HttpResponse handle(const HttpRequest& req);
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::vector<std::string> queried_;
  std::string raw_;
  HttpServer http_;
};

}  // namespace peers
