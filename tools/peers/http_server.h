#pragma once
// A small HTTP/1.1 server for the test peers (box web port, box API, DoH, downloads).
// One thread per connection, keep-alive, Content-Length bodies; optional TLS.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/socket.h"
#include "net/sync.h"
#include "net/tls.h"

namespace peers {

struct HttpRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without query
  std::map<std::string, std::string> query;    // decoded query parameters
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string remoteAddr;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  bool omitContentLength = false;  // body sent until close (undeclared length)
  bool closeConnection = false;
  // Sends the body itself, in place of body, and the connection closes afterwards;
  // the head then declares announcedLength (-1: no length).
  std::function<void(net::Conn&)> bodyWriter;
  int64_t announcedLength = -1;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler) : handler_(std::move(handler)) {}
  ~HttpServer() { stop(); }

  // Listens on a numeric address ("127.0.0.1:0" picks a port). tls: serve HTTPS.
  net::Error start(const std::string& addr, std::optional<net::TlsServerConfig> tls = {});
  void stop();
  std::string addr() const { return listener_ ? listener_->addr() : ""; }
  int port() const { return listener_ ? listener_->port() : 0; }
  long requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(net::ConnPtr conn);

  HttpHandler handler_;
  std::optional<net::TlsServerConfig> tls_;
  net::ListenerPtr listener_;
  net::TaskGroup tasks_;
  std::mutex connsMu_;
  std::map<net::Conn*, net::ConnPtr> conns_;
  std::atomic<long> requests_{0};
  std::atomic<bool> stopping_{false};
};

std::string urlDecode(const std::string& s);
const char* statusText(int status);

}  // namespace peers
