#pragma once
// This machine's view of the network, on demand (nordwick-ctl netcheck): its NAT type
// and public address as each configured STUN server sees them (the full classification
// tests, each server on a socket of its own), the broker's address from the resolver
// chain and which step of it answered, and the time of a TLS handshake with it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/broker.h"
#include "p2p/path_report.h"
#include "p2p/public_ip.h"

namespace p2p {

struct NetCheckOptions {
  StunOptions stun;
  core::BrokerLink* link = nullptr;  // null: no broker step
  std::string deviceId;              // whose broker name is looked up ("": the zone's web host)
};

struct NetCheckResult {
  std::vector<StunServerReport> stun;
  int natType = -1;  // the first server's classification that is not a failure
  std::string publicAddr;
  std::string brokerName, brokerAddr, resolvedBy, resolveError;
  std::string tlsTime, tlsError;
};

NetCheckResult NetCheck(const NetCheckOptions& opts);

std::vector<std::string> netcheckLines(const NetCheckResult& r);
nlohmann::ordered_json toJson(const NetCheckResult& r);

}  // namespace p2p
