// The HTTP client on libcurl. Redirects are followed here rather than by libcurl, so
// that every host of a redirect chain is resolved the same way (through the chosen DNS
// server when there is one, never silently through the system resolver).
#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/inet.h"
#include "net/socket.h"
#include "support/netutil.h"
#include "support/settings.h"

namespace support {

namespace {

// Counts the redirects followed. After ten of them, a further redirect reply is handed to head()
// as the final reply, with its 3xx status.
constexpr int kMaxRedirects = 10;
// Applies to each HttpClient separately, since each one has its own Pool.
constexpr size_t kMaxIdleHandles = 4;

std::once_flag g_curlInit;

void curlInit() {
  // curl_global_init must run once before other libcurl use. The HttpClient constructor calls
  // this, so it has happened before any handle is made.
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post", ...: the method as error texts show it.
std::string methodWord(const std::string& m) {
  // The first letter is raised and the rest lowered: "DELETE" becomes "Delete".
  std::string w;
  for (size_t i = 0; i < m.size(); ++i) {
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(m[i]))
                                  : std::tolower(static_cast<unsigned char>(m[i])));
  }
  return w;
}

bool isLoopbackHost(const std::string& host) {
  std::string h = host;
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4;
  if (net::parseIpText(AF_INET, h, &a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (net::parseIpText(AF_INET6, h, &a6)) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

struct UrlParts {
  std::string host;  // as in the URL, IPv6 in brackets
  long port = 0;
  bool ok = false;
};

// Splits a URL with libcurl's own parser, so that the host and port used for the lookup are those
// libcurl will connect to. Any failure leaves ok false.
UrlParts parseUrl(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    // The flag fills in the scheme's usual port when the URL has none, 443 for https, because the
    // CURLOPT_RESOLVE entry needs a port.
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.host = host;
      p.port = std::strtol(port, nullptr, 10);
      p.ok = true;
    }
    // Both strings belong to this function once libcurl has returned them. curl_free accepts null,
    // which covers a failed second query.
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return p;
}

// The absolute URL of a Location value relative to the URL it came from.
std::string resolveReference(const std::string& base, const std::string& ref) {
  std::string out;
  CURLU* u = curl_url();
  if (!u) return ref;
  // Setting a second URL on the same handle resolves it against the first: a base path of /a/y
  // with "z" gives /a/z, and an absolute reference replaces the base. On failure the reference
  // comes back unchanged, and the next round of stream() checks it like any other URL.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out.empty() ? ref : out;
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // One Transfer serves a whole redirect chain. location and redirect describe the current reply,
  // while the other results last until stream() returns. The function pointers are borrowed from
  // the arguments of stream(), which outlive the transfer because the call blocks.
  CURL* h = nullptr;
  const HttpHeadFn* head = nullptr;
  const HttpBodyFn* body = nullptr;
  std::string location;   // Location header of the current reply
  bool redirect = false;  // this reply is a redirect that will be followed
  bool headSeen = false;  // head() was called for the final reply
  bool stopped = false;   // head() asked to end the exchange
  net::Error bodyErr;     // body() failed
  int redirectsLeft = kMaxRedirects;
  const std::function<bool()>* cancelled = nullptr;
  bool wasCancelled = false;
};

// Called by libcurl about once a second and while data moves: the cancel check.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->cancelled && *t->cancelled && (*t->cancelled)()) {
    // libcurl reports the abort with a general code, so the flag is what lets stream() answer with
    // "canceled".
    t->wasCancelled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool isHttpsUrl(const std::string& url) {
  // The length test also refuses the bare scheme without a host. Letter case does not matter in a
  // scheme.
  return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  // libcurl hands over one header line per call, and the blank line ending the head comes the same
  // way. Returning anything but len aborts the transfer.
  size_t len = size * n;
  if (len > 2 || (len == 2 && !(data[0] == '\r' && data[1] == '\n')) ||
      (len == 1 && data[0] != '\n')) {
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // Keeps a Location of an earlier reply, such as an interim one, from being applied to this
      // reply.
      t->location.clear();  // a new reply begins
    } else if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
      // Blanks after the colon are skipped. A value of blanks alone becomes empty, and such a
      // reply is not followed as a redirect.
      size_t b = line.find_first_not_of(" \t", 9);
      t->location = b == std::string::npos ? "" : line.substr(b);
    }
    return len;
  }
  // End of a reply head.
  long status = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // 100 Continue and friends: the real head follows
  // All three conditions are needed: a 304 without Location is a final reply, and so is a redirect
  // that arrives when the allowance is used up.
  t->redirect = status >= 300 && status < 400 && !t->location.empty() && t->redirectsLeft > 0;
  if (t->redirect) return len;
  curl_off_t cl = -1;
  curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  t->headSeen = true;
  if (t->head && *t->head && !(*t->head)(status, static_cast<int64_t>(cl))) {
    t->stopped = true;
    // libcurl reports this as a write error, so stream() looks at stopped before it looks at the
    // return code.
    return 0;  // ends the transfer
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  // Claiming the bytes as handled lets libcurl read the reply to its end, which leaves the
  // connection fit for the next hop.
  if (t->redirect) return len;  // the body of a redirect is dropped
  if (t->stopped) return 0;
  if (t->body && *t->body) {
    net::Error e = (*t->body)(data, len);
    if (e) {
      // Kept so that stream() can return the callback's own error in place of libcurl's write
      // error.
      t->bodyErr = e;
      return 0;
    }
  }
  return len;
}

// Maps a libcurl failure to an error kind that callers can test. It must run before the handle is
// reset, since it still reads the system error number from it.
net::Error curlError(CURL* h, CURLcode rc, const std::string& method, const std::string& url,
                     const char* errbuf) {
  // libcurl may leave the buffer empty; the general text for the code is used then.
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(rc);
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  std::string prefix = methodWord(method) + " \"" + url + "\": ";
  net::ErrKind kind = net::ErrKind::Other;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: {
      UrlParts p = parseUrl(url);
      // The words "dial tcp: lookup" are among those isDNSError searches for, so the two must
      // change together.
      return {net::ErrKind::Dns, prefix + "dial tcp: lookup " + p.host + ": no such host"};
    }
    case CURLE_OPERATION_TIMEDOUT:
      return {net::ErrKind::Timeout, prefix + "i/o timeout (" + detail + ")"};
    case CURLE_COULDNT_CONNECT:
      // This code covers every failed connection; only the system error number tells a refusal
      // from, say, an unreachable host.
      kind = osErr == ECONNREFUSED ? net::ErrKind::Refused : net::ErrKind::Other;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      kind = (osErr == ECONNRESET || osErr == EPIPE) ? net::ErrKind::Reset : net::ErrKind::Other;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      // The peer closed the connection before sending a reply, or before the declared length was
      // complete.
      kind = net::ErrKind::Eof;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      kind = net::ErrKind::Tls;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = net::ErrKind::Invalid;
      break;
    default:
      break;
  }
  return {kind, prefix + detail};
}

}  // namespace

// Keeps finished handles so that later requests can reuse their open connections. take() hands a
// handle to one transfer, which owns it until give(), so the lock guards only the list.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Runs outside the lock, so creating a handle does not hold up other threads. It may return
    // null, which stream() checks.
    return curl_easy_init();
  }
  // A handle keeps its open connections across curl_easy_reset.
  void give(CURL* h) {
    // Clears the options first, because they still point at locals of the finished stream() call.
    // No lock is needed while the caller still owns the handle.
    curl_easy_reset(h);
    std::lock_guard<std::mutex> lk(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    // The pool is full, so the handle goes, and the connections it holds go with it.
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(Options opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  curlInit();
}

// Defined here because destroying the unique_ptr needs the full definition of Pool, which the
// header only declares.
HttpClient::~HttpClient() = default;

// Collects the reply through stream(). The head callback refuses a declared length over the limit,
// the body callback refuses an undeclared one as it grows, and both leave their mark in tooLarge.
HttpResponse HttpClient::send(const HttpRequest& req) {
  HttpResponse resp;
  const size_t limit = req.maxBody;
  bool tooLarge = false;
  HttpHeadFn head = [&](long status, int64_t length) {
    resp.status = status;
    resp.contentLength = length;
    // A declared length over the limit ends the exchange before any body byte (a
    // reply to HEAD declares a body it does not send).
    tooLarge = limit && req.method != "HEAD" && length > static_cast<int64_t>(limit);
    // Returning false makes stream() end without an error, so the flag alone turns this into a
    // failure below.
    return !tooLarge;
  };
  HttpBodyFn body = [&](const char* d, size_t n) {
    // body never holds more than limit, so the subtraction cannot wrap: with a limit of 10 and 8
    // bytes held, 2 more pass and 3 are refused.
    if (limit && n > limit - resp.body.size()) {
      tooLarge = true;
      return net::Error{net::ErrKind::Invalid, "reply too large"};
    }
    resp.body.append(d, n);
    return net::Error{};
  };
  resp.err = stream(req, head, body);
  if (tooLarge) {
    // Drops the part already read, so a caller cannot mistake a cut-off body for the whole reply.
    resp.body.clear();
    resp.err = {net::ErrKind::Invalid, methodWord(req.method.empty() ? "GET" : req.method) + " \"" +
                                           req.url + "\": reply too large (over " +
                                           std::to_string(limit) + " bytes)"};
  }
  return resp;
}

net::Error HttpClient::stream(const HttpRequest& req, const HttpHeadFn& head,
                              const HttpBodyFn& body, bool* headSeen) {
  if (headSeen) *headSeen = false;
  CURL* h = pool_->take();
  if (!h) return {net::ErrKind::Other, "http: cannot create a transfer"};

  using SteadyClock = std::chrono::steady_clock;
  const bool limited = req.timeout.count() > 0;
  const auto deadline = SteadyClock::now() + req.timeout;
  auto remainingMs = [&]() -> long {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return std::max<long>(1, static_cast<long>(left.count()));
  };

  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  bool sendBody = req.hasBody;
  Transfer t;
  t.h = h;
  t.head = &head;
  t.body = &body;
  if (req.cancelled) t.cancelled = &req.cancelled;
  net::Error result;

  while (true) {
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
    if (limited) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (!opts_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
    if (t.cancelled) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }
    if (req.stallLimit.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallLimit.count()));
    }
    if (opts_.httpsOnly) {
      // libcurl refuses other schemes too, should a check here ever be bypassed.
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
      if (!isHttpsUrl(url)) {
        result = {net::ErrKind::Invalid,
                  methodWord(method) + " \"" + url + "\": only https addresses are allowed"};
        break;
      }
    }
    if (t.cancelled && (*t.cancelled)()) {
      result = {net::ErrKind::Closed, methodWord(method) + " \"" + url + "\": canceled"};
      break;
    }

    UrlParts parts = parseUrl(url);
    if (!parts.ok) {
      result = {net::ErrKind::Invalid, methodWord(method) + " \"" + url + "\": invalid URL"};
      break;
    }

    // Proxy: only from the settings' proxyUrl or the environment, only for clients that allow it, never for
    // loopback hosts and never for clients with their own DNS server.
    bool noProxy =
        !opts_.dnsServer.empty() || !opts_.proxyFromEnvironment || isLoopbackHost(parts.host);
    if (noProxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    } else if (const std::string& proxyUrl = settings().proxyUrl; !proxyUrl.empty()) {
      // The broker link's proxy setting wins over the environment here too (libcurl
      // still honours no_proxy from the environment).
      curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
    }

    curl_slist* resolve = nullptr;
    if (!opts_.dnsServer.empty()) {
      std::string bare = parts.host;
      if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      auto dnsLimit = opts_.dnsTimeout;
      if (limited) dnsLimit = std::min(dnsLimit, std::chrono::milliseconds(remainingMs()));
      LookupResult lr = lookupHostVia(opts_.dnsServer, bare, dnsLimit);
      if (lr.err) {
        result = {net::ErrKind::Dns,
                  methodWord(method) + " \"" + url + "\": dial tcp: " + lr.err.text};
        break;
      }
      std::string entry = parts.host + ":" + std::to_string(parts.port) + ":";
      for (size_t i = 0; i < lr.addrs.size(); ++i) {
        if (i) entry += ",";
        entry += lr.addrs[i].find(':') != std::string::npos ? "[" + lr.addrs[i] + "]" : lr.addrs[i];
      }
      resolve = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }

    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

    if (method == "GET" && !sendBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (sendBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      }
    }

    t.redirect = false;
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    curl_slist_free_all(resolve);

    if (t.wasCancelled) {
      result = {net::ErrKind::Closed, methodWord(method) + " \"" + url + "\": canceled"};
      break;
    }
    if (t.bodyErr) {
      result = t.bodyErr;
      break;
    }
    if (t.stopped) break;  // head() ended the exchange: not an error
    if (rc != CURLE_OK) {
      result = curlError(h, rc, method, url, errbuf);
      break;
    }
    if (!t.redirect) break;

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    url = resolveReference(url, t.location);
    --t.redirectsLeft;
    // As browsers do: 301, 302 and 303 turn into a GET without body (HEAD stays HEAD).
    if ((status == 301 || status == 302 || status == 303) && method != "HEAD") {
      method = "GET";
      sendBody = false;
    }
  }
  if (headSeen) *headSeen = t.headSeen;
  pool_->give(h);
  return result;
}

HttpClientPtr createHTTPClientWithDNS(const std::string& dns) {
  HttpClient::Options o;
  o.caFile = settings().caFile;
  if (!dns.empty()) {
    o.dnsServer = dns.find(':') == std::string::npos ? dns + ":53" : dns;
    o.proxyFromEnvironment = false;
  }
  return std::make_shared<HttpClient>(o);
}

HttpClientPtr defaultHttpClient() {
  // Initialised once even when several threads call at the same time. Sharing one client lets its
  // callers reuse each other's connections.
  static HttpClientPtr client = std::make_shared<HttpClient>(HttpClient::Options{});
  return client;
}

bool isDNSError(const net::Error& err) {
  if (!err) return false;
  if (err.is(net::ErrKind::Dns)) return true;
  // Also recognises a lookup failure by its text when the error carries another kind.
  return err.text.find("dial tcp: lookup") != std::string::npos ||
         err.text.find("no such host") != std::string::npos;
}

}  // namespace support
