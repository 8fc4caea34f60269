#include "p2p/netcheck.h"

#include <chrono>
#include <thread>

#include "core/resolver.h"
#include "net/socket.h"
#include "net/tls.h"
#include "net/udp.h"
#include "p2p/prepare.h"

namespace p2p {

namespace {

constexpr auto kTlsLimit = std::chrono::seconds(10);

StunServerReport classifyWith(const std::string& server, const StunOptions& opts) {
  StunServerReport a;
  a.server = server;
  a.asked = true;
  net::Error err;
  net::UdpSocketPtr sock = net::UdpSocket::listen("0.0.0.0:0", err, true);
  if (!sock) {
    a.error = err.text;
    return a;
  }
  stun::Client client = stun::NewClientWithConnection(sock);
  client.resolve = opts.resolve;
  client.waits = opts.waits;
  client.cancel = opts.cancel;
  client.SetServerAddr(server);
  stun::DiscoverResult d = client.Discover(false);
  sock->close();
  a.natType = d.natType;
  if (d.mapped) a.mapped = d.mapped->TransportAddr();
  if (d.err) a.error = d.err.text;
  else if (!d.mapped) a.error = "no answer";
  return a;
}

void brokerStep(const NetCheckOptions& opts, NetCheckResult& r) {
  core::BrokerResolver& res = opts.link->resolver();
  const core::ResolverConfig& rc = res.config();
  if (!rc.wrapperIpOverride.empty() && core::isAddressLiteral(rc.wrapperIpOverride)) {
    r.brokerName = "(WRAPPER_IP)";
    r.brokerAddr = rc.wrapperIpOverride;
    r.resolvedBy = "WRAPPER_IP";
  } else {
    r.brokerName = opts.deviceId.empty() ? res.tlsServerName() : res.brokerName(opts.deviceId, 0);
    core::LookupResult l = res.dnsLookup(r.brokerName, &r.resolvedBy);
    if (l.addr.empty()) {
      r.resolveError = l.err ? l.err.text : "no address";
      return;
    }
    r.brokerAddr = l.addr;
  }
  const auto start = std::chrono::steady_clock::now();
  const net::TimePoint deadline = net::deadlineAfter(kTlsLimit);
  net::DialResult d =
      net::dialTcp(net::joinHostPort(r.brokerAddr, opts.link->config().port), deadline);
  if (d.err) {
    r.tlsError = d.err.text;
    return;
  }
  net::TlsClientConfig tc;
  tc.serverName = res.tlsServerName();
  tc.caFile = opts.link->config().caFile;
  net::Error err;
  auto tls = net::TlsConn::client(d.conn, tc, deadline, err);
  if (!tls) {
    r.tlsError = err.text;
    return;
  }
  r.tlsTime = durationText(std::chrono::steady_clock::now() - start);
  tls->close();
}

}  // namespace

NetCheckResult NetCheck(const NetCheckOptions& opts) {
  NetCheckResult r;
  r.stun.resize(opts.stun.servers.size());
  // The servers at once: a NAT that drops a test costs a full request's waits.
  std::vector<std::thread> runs;
  for (size_t i = 0; i < opts.stun.servers.size(); ++i)
    runs.emplace_back([&, i] { r.stun[i] = classifyWith(opts.stun.servers[i], opts.stun); });
  if (opts.link) brokerStep(opts, r);
  for (auto& t : runs) t.join();
  for (const StunServerReport& a : r.stun) {
    if (a.natType > NATError && a.error.empty()) {
      r.natType = a.natType;
      r.publicAddr = a.mapped;
      break;
    }
  }
  return r;
}

std::vector<std::string> netcheckLines(const NetCheckResult& r) {
  std::vector<std::string> out;
  if (r.stun.empty()) out.push_back("STUN: no server configured");
  for (const StunServerReport& a : r.stun) {
    std::string l = "STUN " + a.server + ": ";
    if (!a.error.empty())
      l += "failed (" + a.error + ")";
    else
      l += natTypeName(a.natType) + ", public address " + a.mapped;
    out.push_back(l);
  }
  out.push_back("NAT type: " + (r.natType < 0 ? std::string("unknown (no STUN server answered)")
                                              : natTypeName(r.natType)));
  if (!r.publicAddr.empty()) out.push_back("public address: " + r.publicAddr);
  if (r.brokerName.empty()) return out;
  if (!r.brokerAddr.empty())
    out.push_back("broker: " + r.brokerName + " -> " + r.brokerAddr + " (answered by " +
                  r.resolvedBy + ")");
  else
    out.push_back("broker: " + r.brokerName + " did not resolve (" + r.resolveError + ")");
  if (!r.tlsTime.empty()) out.push_back("broker TLS handshake: " + r.tlsTime);
  if (!r.tlsError.empty()) out.push_back("broker TLS handshake: failed (" + r.tlsError + ")");
  return out;
}

nlohmann::ordered_json toJson(const NetCheckResult& r) {
  nlohmann::ordered_json j;
  nlohmann::ordered_json stun = nlohmann::ordered_json::array();
  for (const StunServerReport& a : r.stun)
    stun.push_back({{"server", a.server},
                    {"natType", a.natType},
                    {"natName", natTypeName(a.natType)},
                    {"mapped", a.mapped},
                    {"error", a.error}});
  j["stun"] = stun;
  j["natType"] = r.natType;
  j["natName"] = r.natType < 0 ? "" : natTypeName(r.natType);
  j["publicAddr"] = r.publicAddr;
  j["brokerName"] = r.brokerName;
  j["brokerAddr"] = r.brokerAddr;
  j["resolvedBy"] = r.resolvedBy;
  j["resolveError"] = r.resolveError;
  j["tlsHandshake"] = r.tlsTime;
  j["tlsError"] = r.tlsError;
  return j;
}

}  // namespace p2p
