#pragma once
// Small network routines shared by the shell, the box API client and the updater: an
// HTTP client that can resolve names through a chosen DNS server, and downloads with
// DNS fall-back. The box API's
// JSON requests on top of the client are in box/api_request.h.
//
// Every routine reports failure through its result and keeps no shared state, so all
// of them may run on any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "net/error.h"

namespace support {

// ---- HTTP client ------------------------------------------------------------------

// One HTTP request. The URL must be absolute ("http://host:port/path").
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  bool hasBody = false;
  std::string body;
  // Limit for the whole exchange, from sending to the end of the reply body; 0: none.
  std::chrono::milliseconds timeout{0};
  // Largest reply body send() reads; a longer one (declared or as it arrives) ends the
  // exchange with a "reply too large" error. 0: no limit.
  size_t maxBody = 0;
  // Asked about once a second and for every chunk; true ends the exchange with a
  // "canceled" error. May be empty.
  std::function<bool()> cancelled;
  // A reply that stalls (no byte for this long) ends with a time-out error; 0: no limit.
  std::chrono::seconds stallLimit{0};
};

// A reply read whole.
struct HttpResponse {
  long status = 0;
  int64_t contentLength = -1;  // as declared by the reply; -1 when not declared
  std::string body;
  net::Error err;
};

// Called once the final reply's head has arrived (after redirects). Returning false
// ends the exchange without an error (the body is not read).
using HttpHeadFn = std::function<bool(long status, int64_t contentLength)>;
// Called for every chunk of the reply body; an error ends the exchange with it.
using HttpBodyFn = std::function<net::Error(const char* data, size_t len)>;

class HttpClient {
 public:
  struct Options {
    // DNS server "ip" or "ip:port" (":53" is added when there is no colon). Empty:
    // the operating system's resolver.
    std::string dnsServer;
    // Use the proxy named by the environment (http_proxy, https_proxy, no_proxy).
    // Loopback hosts never go through a proxy. Ignored when dnsServer is set.
    bool proxyFromEnvironment = true;
    // Time limit for the TCP connection (and TLS handshake).
    std::chrono::milliseconds connectTimeout{30000};
    // Time limit for one lookup through dnsServer.
    std::chrono::milliseconds dnsTimeout{3000};
    // PEM trust anchors for https; empty: the system store.
    std::string caFile;
    // Only https URLs, also for every redirect target; anything else fails with an
    // ErrKind::Invalid error before a connection is made.
    bool httpsOnly = false;
  };

  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Any HTTP status is a success here;
  // err is set for transport failures (ErrKind::Dns for name resolution failures,
  // Timeout, Refused, Reset, Tls, ...) and for a body over req.maxBody (Invalid, body
  // left empty).
  HttpResponse send(const HttpRequest& req);

  // Streaming form: head() once the final reply head is known, then body() per chunk.
  // Returns the transport error, the error returned by body(), or none. headSeen tells
  // the caller whether head() was reached (a failure after it is a body failure).
  net::Error stream(const HttpRequest& req, const HttpHeadFn& head, const HttpBodyFn& body,
                    bool* headSeen = nullptr);

  const Options& options() const { return opts_; }

 private:
  struct Pool;
  Options opts_;
  std::unique_ptr<Pool> pool_;  // idle transfer handles with their open connections
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// Empty dns: a client with the platform defaults (system resolver, proxy from the
// environment). Otherwise a client whose lookups go over UDP to dns (":53" added when
// it holds no colon), with a 3-second limit, and that never uses a proxy.
HttpClientPtr createHTTPClientWithDNS(const std::string& dns);

// The process-wide default client (system resolver, proxy from the environment, no
// overall time limit).
HttpClientPtr defaultHttpClient();

// True when err is a name-resolution failure.
bool isDNSError(const net::Error& err);

// Looks name up through the DNS server "ip:port" (A and AAAA; no hosts file, no
// search list). Numeric addresses are returned unchanged. Failure: ErrKind::Dns with
// a text like "lookup <name> on <server>: no such host".
struct LookupResult {
  std::vector<std::string> addrs;  // numeric IPv4 and IPv6 addresses
  net::Error err;
};
LookupResult lookupHostVia(const std::string& server, const std::string& name,
                           std::chrono::milliseconds timeout);

// ---- Downloads ----------------------------------------------------------------------

// Progress of a download. Write adds a chunk; when UpdateCb is set and Total is 0,
// Total becomes Wrote; then UpdateCb(Total, Wrote) is called.
using ProgressFn = std::function<void(int64_t total, int64_t wrote)>;
struct WriteCounter {
  int64_t Total = 0;
  int64_t Wrote = 0;
  ProgressFn UpdateCb;

  size_t Write(const char* data, size_t len);
};

struct DownloadResult {
  std::string path;
  net::Error err;
};

// The DNS servers a download tries in order: "" (the system resolver), then the first
// two public resolvers of the deployment settings.
std::vector<std::string> downloadDnsServers();

// Downloads url into folder/name. An empty folder makes a new temporary folder
// "download*"; an empty name takes the URL's last path element. At most 3 attempts;
// a name-resolution failure moves on to the next DNS server. Status other than 200:
// error text is the status code ("404") and an empty path. progress may be empty.
// The folder is created with mode 0755, the file with mode 0755 (it is a program).
// A declared length larger than the free space of the folder's file system is refused
// before a byte is written.
DownloadResult Download(const std::string& url, const std::string& folder, const std::string& name,
                        const ProgressFn& progress);
// Same with an explicit DNS server list (tests use loopback resolvers).
DownloadResult Download(const std::string& url, const std::string& folder, const std::string& name,
                        const ProgressFn& progress, const std::vector<std::string>& dnsServers);

struct DownloadOptions {
  std::vector<std::string> dnsServers;  // empty: downloadDnsServers()
  std::string caFile;                   // PEM trust anchors; empty: the system store
  bool httpsOnly = false;               // see HttpClient::Options
  std::function<bool()> cancelled;      // see HttpRequest; may be empty
  std::chrono::seconds stallLimit{0};   // see HttpRequest
  // Largest file taken: a larger declared length is refused before a byte is written,
  // and a body that grows past it ends the download. 0: no limit.
  int64_t maxBytes = 0;
  // Limit of the whole download, all attempts together; 0: none.
  std::chrono::milliseconds timeLimit{0};
};
// Same with every choice explicit (the updater: https only, its own trust anchors).
DownloadResult Download(const std::string& url, const std::string& folder, const std::string& name,
                        const ProgressFn& progress, const DownloadOptions& opts);

}  // namespace support
