#include "core/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "support/logger.h"

namespace core {

// ---------------------------------------------------------------------------
// AddressCache

AddressCache::AddressCache(net::WallClock& clock, std::chrono::seconds ttl,
                           std::chrono::seconds purgeEvery)
    : clock_(clock), ttl_(ttl), purgeEvery_(purgeEvery), lastPurge_(clock.now()) {}

void AddressCache::purgeLocked(net::WallClock::time_point now) {
  if (now - lastPurge_ < purgeEvery_) return;
  lastPurge_ = now;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
}

std::string AddressCache::get(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = clock_.now();
  purgeLocked(now);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now) return "";
  return it->second.value;
}

void AddressCache::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lk(mu_);
  auto now = clock_.now();
  purgeLocked(now);
  entries_[key] = {value, now + ttl_};
}

size_t AddressCache::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

// ---------------------------------------------------------------------------
// Public resolvers over UDP (c-ares)

namespace {

void aresInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct AresQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string first;
};

void onAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<AresQuery*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN + 32] = {0};
      if (n->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof(buf));
      } else if (n->ai_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof(buf));
        if (v6->sin6_scope_id != 0) {
          std::strncat(buf, "%", sizeof(buf) - std::strlen(buf) - 1);
          std::strncat(buf, std::to_string(v6->sin6_scope_id).c_str(),
                       sizeof(buf) - std::strlen(buf) - 1);
        }
      }
      if (buf[0]) {
        q->first = buf;
        break;
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

}  // namespace

DnsResolver::DnsResolver(std::string server) : server_(std::move(server)) {
  if (server_.find(':') == std::string::npos) server_ += ":53";
}

std::unique_ptr<DnsResolver> newDnsResolver(const std::string& server) {
  return std::make_unique<DnsResolver>(server);
}

LookupResult DnsResolver::lookup(const std::string& name, net::TimePoint deadline) const {
  aresInitOnce();
  ares_channel channel = nullptr;
  ares_options opts{};
  char lookups[] = "b";  // DNS only: never the hosts file or the system configuration's servers
  opts.lookups = lookups;
  opts.timeout = 1000;
  opts.tries = 2;
  int mask = ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS)
    return {"", {net::ErrKind::Dns, "dns: cannot initialise resolver"}};
  // A server written "[v6]:port" or "v4:port" is understood by c-ares' CSV form.
  if (ares_set_servers_ports_csv(channel, server_.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return {"", {net::ErrKind::Invalid, "dns: bad server address " + server_}};
  }
  AresQuery q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, onAddrInfo, &q);
  while (!q.done) {
    if (net::expired(deadline)) {
      ares_cancel(channel);  // runs the callback with ARES_ECANCELLED
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds[n++] = {socks[i], ev, 0};
    }
    timeval tv{}, *tvp = ares_timeout(channel, nullptr, &tv);
    int waitMs = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) + 1 : 100;
    int left = net::pollTimeoutMs(deadline);
    if (left >= 0 && left < waitMs) waitMs = left;
    ::poll(pfds, static_cast<nfds_t>(n), waitMs);
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    for (int i = 0; i < n; ++i) {
      if (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) FD_SET(pfds[i].fd, &rd);
      if (pfds[i].revents & POLLOUT) FD_SET(pfds[i].fd, &wr);
    }
    ares_process(channel, &rd, &wr);
  }
  ares_destroy(channel);
  if (!q.done || q.status == ARES_ECANCELLED)
    return {"", {net::ErrKind::Timeout, "lookup " + name + " on " + server_ + ": i/o timeout"}};
  if (q.status != ARES_SUCCESS)
    return {"", {net::ErrKind::Dns, "lookup " + name + " on " + server_ + ": " +
                                        ares_strerror(q.status)}};
  if (q.first.empty())
    return {"", {net::ErrKind::Dns, "lookup " + name + " on " + server_ + ": no such host"}};
  return {q.first, {}};
}

// ---------------------------------------------------------------------------
// Operating system resolver

LookupResult systemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return {"", {net::ErrKind::Dns, "lookup " + name + ": " + gai_strerror(rc)}};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (res->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof(buf));
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof(buf));
  freeaddrinfo(res);
  return {buf, {}};
}

// ---------------------------------------------------------------------------
// BrokerResolver

BrokerResolver::BrokerResolver(ResolverConfig cfg, net::WallClock& clock)
    : cfg_(std::move(cfg)), clock_(clock), cache_(clock) {
  if (cfg_.useSystemResolver) systemLookup_ = systemLookup;
}

std::string BrokerResolver::brokerName(const std::string& deviceId, int millis) const {
  return deviceId + "-" + std::to_string(millis) + ".wp." + cfg_.zone;
}

std::pair<std::string, StateT> BrokerResolver::getWrapperIp(const std::string& deviceId) {
  if (!cfg_.wrapperIpOverride.empty()) return {cfg_.wrapperIpOverride, state::kOk};

  auto sinceEpoch = clock_.now().time_since_epoch();
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  std::string name = brokerName(deviceId, millis);
  logx::print("getWrapperIp:", name);

  std::lock_guard<std::mutex> lk(resolveMu_);
  if (std::string cached = cache_.get(deviceId); !cached.empty()) return {cached, state::kOk};

  LookupResult r = dnsLookup(name);
  if (!r.err && !r.addr.empty()) {
    cache_.set(deviceId, r.addr);
    logx::print("wrapper IP:", r.addr);
    return {r.addr, state::kOk};
  }
  logx::print("dnsLook up err:", r.err);
  LookupResult probe = dnsLookup("www." + cfg_.zone);
  if (!probe.addr.empty()) return {"", state::kBoxAccountErr};
  return {"", state::kBoxDnsResolveFail};
}

LookupResult BrokerResolver::dnsLookup(const std::string& name) {
  // 1. DNS over HTTPS
  {
    LookupResult r = DoH(name, "a");
    if (!r.addr.empty()) return r;
    logx::print("doh fail:", name, r.err);
  }
  // 2. The operating system's resolver
  LookupResult sys{"", {net::ErrKind::Dns, "lookup " + name + ": system resolver disabled"}};
  if (systemLookup_) {
    sys = systemLookup_(name);
    if (!sys.err && !sys.addr.empty()) return sys;
    if (!sys.err) sys.err = {net::ErrKind::Dns, "lookup " + name + ": no such host"};
    logx::print("dnsLookup fail:", name, sys.err);
  }
  // 3. Public resolvers, one shared deadline for all of them
  net::TimePoint deadline = net::deadlineAfter(std::chrono::seconds(3));
  for (const std::string& server : cfg_.publicResolvers) {
    auto resolver = newDnsResolver(server);
    LookupResult r = resolver->lookup(name, deadline);
    if (r.err) {
      logx::print("fail to lookup", name, "from dns", server, r.err);
      continue;
    }
    if (!r.addr.empty()) return r;
  }
  return {"", sys.err};
}

namespace {
size_t collectBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() > 1 << 20) return 0;  // a DNS answer is small; refuse floods
  body->append(data, size * nmemb);
  return size * nmemb;
}
}  // namespace

LookupResult BrokerResolver::DoH(const std::string& name, const std::string& type) {
  if (cfg_.dohUrl.empty()) return {"", {net::ErrKind::Invalid, "doh: no resolver configured"}};
  CURL* curl = curl_easy_init();
  if (!curl) return {"", {net::ErrKind::Other, "doh: cannot create request"}};
  char* escaped = curl_easy_escape(curl, name.c_str(), static_cast<int>(name.size()));
  std::string url = cfg_.dohUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/resolve?type=" + type + "&short=true&name=" + (escaped ? escaped : "");
  curl_free(escaped);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!cfg_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, cfg_.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK)
    return {"", {net::ErrKind::Other, std::string("doh: ") + curl_easy_strerror(rc)}};
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_array()) return {"", {net::ErrKind::Invalid, "doh: answer is not a list"}};
    for (const auto& v : j)
      if (!v.is_string()) return {"", {net::ErrKind::Invalid, "doh: answer is not a list of texts"}};
    if (j.empty()) return {"", {}};
    return {j[0].get<std::string>(), {}};
  } catch (const std::exception& e) {
    return {"", {net::ErrKind::Invalid, std::string("doh: ") + e.what()}};
  }
}

}  // namespace core
