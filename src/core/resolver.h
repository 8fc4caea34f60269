#pragma once
// Finds the broker that serves a box. Each box has a name under the broker zone
// ("<id>-<ms>.wp.<zone>"); it is looked up through a chain of resolvers (DNS over
// HTTPS, the operating system, public resolvers over UDP) and cached per device for
// an hour. When nothing resolves, a probe of the zone's web host tells an unknown box
// ("boxAccountErr") from a DNS that does not work ("boxDnsResolveFail").
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/state.h"
#include "net/error.h"
#include "net/sync.h"

namespace core {

struct LookupResult {
  std::string addr;
  net::Error err;
};

// Device id -> broker address with per-entry expiry; expired entries are purged on a
// fixed period. Safe for concurrent use.
class AddressCache {
 public:
  explicit AddressCache(net::WallClock& clock, std::chrono::seconds ttl = std::chrono::hours(1),
                        std::chrono::seconds purgeEvery = std::chrono::minutes(70));
  std::string get(const std::string& key);
  void set(const std::string& key, const std::string& value);
  size_t size();
  // Forgets every entry (the machine's network changed); returns how many there were.
  size_t clear();

 private:
  void purgeLocked(net::WallClock::time_point now);
  struct Entry {
    std::string value;
    net::WallClock::time_point expires;
  };
  net::WallClock& clock_;
  std::chrono::seconds ttl_, purgeEvery_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  net::WallClock::time_point lastPurge_;
};

// A stub resolver that sends its queries to one DNS server over UDP (c-ares).
class DnsResolver {
 public:
  explicit DnsResolver(std::string server);  // "addr" gets ":53" appended; "addr:port" as is
  // Addresses of both families; the first one in text form.
  LookupResult lookup(const std::string& name, net::TimePoint deadline) const;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
};
std::unique_ptr<DnsResolver> newDnsResolver(const std::string& server);

struct ResolverConfig {
  std::string zone;
  std::string dohUrl;                        // empty: skip DNS over HTTPS
  std::string caFile;                        // trust anchors for DoH; empty: system store
  std::vector<std::string> publicResolvers;  // in order
  bool useSystemResolver = true;
  // WRAPPER_IP: an IPv4 or IPv6 address literal. Anything else (a host name) is refused
  // with a log line when the resolver is made, and brokers are then found by name.
  std::string wrapperIpOverride;
};

// True for the address texts a broker dial takes: IPv4 dotted quads and IPv6 literals
// (with or without a zone suffix). Names, empty texts and anything else are false.
bool isAddressLiteral(const std::string& text);

// One lock per key, made while someone uses it and gone afterwards: lookups of one
// name wait for each other, lookups of different names do not.
class KeyedLocks {
 public:
  // Holds the key's lock for as long as it lives.
  class Hold {
   public:
    Hold(KeyedLocks& owner, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    KeyedLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> mu_;
  };
  // Keys with a lock now (held or waited for); for tests.
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // under mu_
};

class BrokerResolver {
 public:
  using SystemLookup = std::function<LookupResult(const std::string& name)>;

  explicit BrokerResolver(ResolverConfig cfg, net::WallClock& clock = net::WallClock::system());

  // (broker address, state): "ok" with an address, or an empty address with
  // "boxAccountErr" / "boxDnsResolveFail".
  std::pair<std::string, StateT> getWrapperIp(const std::string& deviceId);
  // answeredBy (when given) names the step that answered: "DNS over HTTPS", "system
  // resolver" or "public resolver <addr>".
  LookupResult dnsLookup(const std::string& name, std::string* answeredBy = nullptr);
  // The first address literal of the answer (CNAME targets and other texts are
  // skipped); an answer without one is an error.
  LookupResult DoH(const std::string& name, const std::string& type);
  std::string cacheDnsLookUp(const std::string& deviceId) { return cache_.get(deviceId); }
  // Forgets every cached broker address, so the next dial of each device resolves
  // again (after a change of the machine's addresses or routes); returns how many.
  size_t dropCachedAddresses() { return cache_.clear(); }

  // Replaces the operating system resolver step (tests).
  void setSystemLookup(SystemLookup fn) { systemLookup_ = std::move(fn); }
  const ResolverConfig& config() const { return cfg_; }
  std::string tlsServerName() const { return "wp." + cfg_.zone; }
  // The box's broker name for a given millisecond of the current second.
  std::string brokerName(const std::string& deviceId, int millis) const;

 private:
  ResolverConfig cfg_;
  net::WallClock& clock_;
  AddressCache cache_;
  // One resolution at a time per device: a second dial of the same device waits and
  // then takes the first one's answer from the cache. A cache hit waits for nobody.
  KeyedLocks resolving_;
  SystemLookup systemLookup_;
};

// The operating system's resolver (getaddrinfo, both families).
LookupResult systemLookup(const std::string& name);

}  // namespace core
