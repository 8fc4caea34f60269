#include "core/resolver.h"

#include <curl/curl.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "net/inet.h"
#include "net/socket.h"
#include "support/json_text.h"
#include "support/logger.h"
#include "support/netutil.h"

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

size_t AddressCache::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = entries_.size();
  entries_.clear();
  return n;
}

// ---------------------------------------------------------------------------
// KeyedLocks

KeyedLocks::Hold::Hold(KeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  {
    std::lock_guard<std::mutex> lk(owner_.mu_);
    auto& slot = owner_.locks_[key_];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu_ = slot;
  }
  mu_->lock();
}

KeyedLocks::Hold::~Hold() {
  mu_->unlock();
  // References are taken and dropped only under owner_.mu_, so the count is exact here.
  std::lock_guard<std::mutex> lk(owner_.mu_);
  const bool last = mu_.use_count() == 2;  // the map's and ours: nobody waits for it
  mu_.reset();
  if (last) owner_.locks_.erase(key_);
}

size_t KeyedLocks::size() {
  std::lock_guard<std::mutex> lk(mu_);
  return locks_.size();
}

// ---------------------------------------------------------------------------
// Public resolvers over UDP (c-ares)

DnsResolver::DnsResolver(std::string server) : server_(std::move(server)) {
  if (server_.find(':') == std::string::npos) server_ += ":53";
}

std::unique_ptr<DnsResolver> newDnsResolver(const std::string& server) {
  return std::make_unique<DnsResolver>(server);
}

LookupResult DnsResolver::lookup(const std::string& name, net::TimePoint deadline) const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now());
  if (deadline != net::kNoDeadline && left.count() <= 0)
    return {"", {net::ErrKind::Timeout, "lookup " + name + " on " + server_ + ": i/o timeout"}};
  support::LookupResult r = support::lookupHostVia(
      server_, name, deadline == net::kNoDeadline ? std::chrono::milliseconds(3000) : left);
  if (r.err) return {"", r.err};
  return {r.addrs.front(), {}};
}

// ---------------------------------------------------------------------------
// Operating system resolver

LookupResult systemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res)
    return {"", {net::ErrKind::Dns, "lookup " + name + ": " + net::lookupErrorText(rc)}};
  char buf[INET6_ADDRSTRLEN] = {0};
  if (res->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof(buf));
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf,
              sizeof(buf));
  freeaddrinfo(res);
  return {buf, {}};
}

// ---------------------------------------------------------------------------
// BrokerResolver

bool isAddressLiteral(const std::string& text) { return net::isIpLiteral(text); }

BrokerResolver::BrokerResolver(ResolverConfig cfg, net::WallClock& clock)
    : cfg_(std::move(cfg)), clock_(clock), cache_(clock) {
  if (cfg_.useSystemResolver) systemLookup_ = systemLookup;
  // A name here would be handed to every dial as it is and fail each one: refuse it now.
  if (!cfg_.wrapperIpOverride.empty() && !isAddressLiteral(cfg_.wrapperIpOverride)) {
    logx::print("WRAPPER_IP", "\"" + cfg_.wrapperIpOverride + "\"",
                "is not an IP address: ignored, the broker is looked up by name");
    cfg_.wrapperIpOverride.clear();
  }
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

  // The common case, a device dialled again within the hour: one map lookup.
  if (std::string cached = cache_.get(deviceId); !cached.empty()) return {cached, state::kOk};
  KeyedLocks::Hold hold(resolving_, deviceId);
  // A dial of the same device that resolved while this one waited has left its answer.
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

LookupResult BrokerResolver::dnsLookup(const std::string& name, std::string* answeredBy) {
  auto answered = [&](const std::string& by) {
    if (answeredBy) *answeredBy = by;
  };
  // 1. DNS over HTTPS
  {
    LookupResult r = DoH(name, "a");
    if (!r.addr.empty()) {
      answered("DNS over HTTPS");
      return r;
    }
    logx::print("doh fail:", name, r.err);
  }
  // 2. The operating system's resolver
  LookupResult sys{"", {net::ErrKind::Dns, "lookup " + name + ": system resolver disabled"}};
  if (systemLookup_) {
    sys = systemLookup_(name);
    if (!sys.err && !sys.addr.empty()) {
      answered("system resolver");
      return sys;
    }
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
    if (!r.addr.empty()) {
      answered("public resolver " + server);
      return r;
    }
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
  if (!support::jsonNestingWithin(body, support::kMaxPeerJsonDepth))
    return {"", {net::ErrKind::Invalid, "doh: answer nested too deep"}};
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_array()) return {"", {net::ErrKind::Invalid, "doh: answer is not a list"}};
    for (const auto& v : j)
      if (!v.is_string())
        return {"", {net::ErrKind::Invalid, "doh: answer is not a list of texts"}};
    if (j.empty()) return {"", {}};
    // A resolver may put the CNAME chain before the addresses; only a literal is taken.
    for (const auto& v : j)
      if (std::string text = v.get<std::string>(); isAddressLiteral(text)) return {text, {}};
    return {"", {net::ErrKind::Invalid, "doh: no address among the answer's " +
                                            std::to_string(j.size()) + " entries"}};
  } catch (const std::exception& e) {
    return {"", {net::ErrKind::Invalid, std::string("doh: ") + e.what()}};
  }
}

}  // namespace core
