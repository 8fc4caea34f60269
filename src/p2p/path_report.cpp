#include "p2p/path_report.h"

#include <ctime>

#include "p2p/stun.h"
#include "platform/system.h"

namespace p2p {

namespace {

std::string natText(int code) { return code < 0 ? "not classified" : natTypeName(code); }

std::string pathName(const std::string& mode) {
  if (mode == "lan") return "LAN";
  if (mode == "p2p") return "P2P";
  return "relay (broker)";
}

}  // namespace

std::string clockText(ReportTime t) {
  if (t == ReportTime{}) return "never";
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::localTime(tt);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string spanText(std::chrono::seconds s) {
  long long v = s.count();
  bool past = v < 0;
  if (past) v = -v;
  std::string t;
  if (v >= 3600) t += std::to_string(v / 3600) + "h ";
  if (v >= 60) t += std::to_string(v / 60 % 60) + "m ";
  t += std::to_string(v % 60) + "s";
  return past ? t + " ago" : "in " + t;
}

std::string relayReason(const PathReport& r) {
  if (r.outcome == "lan" || r.outcome == "p2p") return "";
  if (r.check == 0) return "no direct-path check has run yet";
  if (!r.finished) return "a direct-path check is running";
  if (r.proxyRequired) return "a proxy is required";
  if (r.disabled) return "the direct path is switched off for this device";
  if (r.method == "lan" || r.method == "p2p") {
    if (!r.handshake.empty() && r.handshake != "ok")
      return "the QUIC handshake with the box failed (" + r.handshake + ")";
    if (!r.ping.empty() && r.ping.rfind("error", 0) == 0)
      return "the direct path did not answer its ping (" + r.ping + ")";
    if (!r.speed.empty() && r.speed.rfind("ok", 0) != 0)
      return "the direct path is too slow (" + r.speed + ")";
    return "the direct path was dropped while the check ran";
  }
  if (r.stunRan && r.publicAddr.empty()) {
    if (r.stun.empty()) return "no STUN server is configured";
    bool anyAnswer = false;
    for (const StunServerReport& a : r.stun) anyAnswer = anyAnswer || (a.asked && a.error.empty());
    if (!anyAnswer) return "no STUN server answered";
    return "STUN gave no public address (" + r.stunError + ")";
  }
  if (!r.stunRan && r.punch.empty()) return "the check ended before STUN ran";
  for (const StunServerReport& a : r.stun)
    if (a.natType == NATSymmetric) return "this machine's NAT is symmetric";
  if (!r.exchangeError.empty())
    return "the box did not exchange addresses through the broker (" + r.exchangeError + ")";
  if (r.boxNatType == NATSymmetric) return "the box's NAT is symmetric";
  if (!r.punch.empty() && r.punch != "ok")
    return "the hole punch got no answer from the box (" + r.punch + ")";
  return "no direct path was found in time";
}

std::vector<std::string> whyLines(const PathReport& r, ReportTime now) {
  std::vector<std::string> out;
  auto since = [&](ReportTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t - now);
  };
  if (r.check == 0) {
    out.push_back("no direct-path check has run for this device yet");
    return out;
  }
  out.push_back("last check: " + clockText(r.checkedAt) + " (" + spanText(since(r.checkedAt)) +
                ")" + (r.finished ? "" : ", still running"));
  if (!r.previousMode.empty())
    out.push_back("path before the check: " + pathName(r.previousMode) + ", ping " +
                  r.previousPing);
  if (r.disabled) out.push_back("direct path: switched off for this device (LAN search only)");
  if (r.lanRan)
    out.push_back(r.lanIp.empty() ? "LAN search: no box of this device answered"
                                  : "LAN search: box found at " + r.lanIp);
  if (r.stunRan) {
    if (r.stun.empty()) out.push_back("STUN: no server configured");
    for (const StunServerReport& a : r.stun) {
      std::string l = "STUN " + a.server + ": ";
      if (!a.asked)
        l += "not asked (an earlier server answered)";
      else if (!a.error.empty())
        l += "no answer (" + a.error + ")";
      else
        l += "public address " + a.mapped + ", NAT type " + natText(a.natType);
      out.push_back(l);
    }
    if (!r.publicAddr.empty())
      out.push_back("this machine's public address: " + r.publicAddr + " (local " +
                    r.localAddr + ")");
  }
  if (!r.exchangeError.empty())
    out.push_back("address exchange through the broker: failed (" + r.exchangeError + ")");
  else if (!r.boxPublicAddr.empty())
    out.push_back("the box's public address: " + r.boxPublicAddr + ", its NAT type " +
                  natText(r.boxNatType));
  if (!r.punch.empty())
    out.push_back("hole punch: " + (r.punch == "ok" ? std::string("ok") : "failed (" + r.punch + ")"));
  if (!r.handshake.empty())
    out.push_back("QUIC handshake: " + (r.handshake == "ok" ? std::string("ok") : "failed (" + r.handshake + ")"));
  if (!r.ping.empty()) out.push_back("path ping: " + r.ping);
  if (!r.speed.empty()) out.push_back("speed test: " + r.speed);
  if (r.finished) {
    out.push_back("path chosen: " + pathName(r.outcome));
    std::string why = relayReason(r);
    if (!why.empty()) out.push_back("why the relay: " + why);
  }
  out.push_back("next check: " + (r.nextCheck <= now ? std::string("with the next connection")
                                                   : clockText(r.nextCheck) + " (" +
                                                         spanText(since(r.nextCheck)) + ")"));
  return out;
}

nlohmann::ordered_json toJson(const PathReport& r) {
  nlohmann::ordered_json j;
  j["checkedAt"] = clockText(r.checkedAt);
  j["nextCheck"] = clockText(r.nextCheck);
  j["finished"] = r.finished;
  j["disabled"] = r.disabled;
  j["lan"] = r.lanRan ? (r.lanIp.empty() ? "not found" : r.lanIp) : "";
  nlohmann::ordered_json stun = nlohmann::ordered_json::array();
  for (const StunServerReport& a : r.stun) {
    nlohmann::ordered_json s;
    s["server"] = a.server;
    s["asked"] = a.asked;
    s["error"] = a.error;
    s["mapped"] = a.mapped;
    s["natType"] = a.natType;
    if (a.natType >= 0) s["natName"] = natTypeName(a.natType);
    stun.push_back(s);
  }
  j["stun"] = stun;
  j["publicAddr"] = r.publicAddr;
  j["exchangeError"] = r.exchangeError;
  j["boxPublicAddr"] = r.boxPublicAddr;
  j["boxNatType"] = r.boxNatType;
  j["punch"] = r.punch;
  j["method"] = r.method;
  j["handshake"] = r.handshake;
  j["ping"] = r.ping;
  j["speed"] = r.speed;
  j["outcome"] = r.outcome;
  j["relayReason"] = relayReason(r);
  return j;
}

uint64_t PathReports::begin(const std::string& deviceId, ReportTime now, ReportTime next) {
  std::lock_guard<std::mutex> lk(mu_);
  PathReport& r = reports_[deviceId];
  PathReport kept = r;
  r = PathReport{};
  r.latencyMs = kept.latencyMs;
  r.latencyAt = kept.latencyAt;
  r.check = ++next_;
  r.checkedAt = now;
  r.nextCheck = next;
  r.modeSince = kept.modeSince;
  return r.check;
}

bool PathReports::update(const std::string& deviceId, uint64_t check,
                         const std::function<void(PathReport&)>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = reports_.find(deviceId);
  if (it == reports_.end() || it->second.check != check) return false;
  fn(it->second);
  return true;
}

void PathReports::touch(const std::string& deviceId, const std::function<void(PathReport&)>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  fn(reports_[deviceId]);
}

std::optional<PathReport> PathReports::get(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = reports_.find(deviceId);
  if (it == reports_.end()) return std::nullopt;
  return it->second;
}

void PathReports::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  reports_.clear();
}

PathReports& pathReports() {
  static PathReports store;
  return store;
}

}  // namespace p2p
