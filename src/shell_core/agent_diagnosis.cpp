#include "shell_core/agent_diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "p2p/netcheck.h"
#include "p2p/path_report.h"
#include "support/logger.h"
#include "version/version.h"

namespace shell {

namespace {

// The log's copy in a bug report: the newest part of the current file and its backup.
constexpr size_t kLogTail = 4 * 1024 * 1024;
constexpr size_t kBackupTail = 1024 * 1024;

std::string pathName(const std::string& mode) {
  if (mode == "lan") return "LAN";
  if (mode == "p2p") return "P2P";
  return "relay";
}

std::vector<std::string> linesOf(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (j.contains("lines") && j["lines"].is_array())
    for (const auto& l : j["lines"]) out.push_back(l.get<std::string>());
  return out;
}

}  // namespace

std::string scrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  // Longer secrets first, so one that contains another is removed whole.
  std::vector<std::string> s = secrets;
  std::sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::string& secret : s) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 6))
      text.replace(at, secret.size(), "******");
  }
  return text;
}

std::string fileTail(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  std::streamoff from = size > static_cast<std::streamoff>(limit)
                            ? size - static_cast<std::streamoff>(limit)
                            : 0;
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (from > 0) {
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

bool AgentDiagnosis::hasDevice(const std::string& deviceId) {
  config::AgentConfigT cfg = deps_.config ? deps_.config() : config::AgentConfigT{};
  if (!cfg.ProxyList) return false;
  for (const auto& e : *cfg.ProxyList)
    if (e.DeviceId == deviceId) return true;
  return false;
}

nlohmann::json AgentDiagnosis::statusOf(const config::ProxyInfoT& entry) {
  nlohmann::json j;
  const std::string& id = entry.DeviceId;
  j["deviceId"] = id;
  j["connectPolicy"] = config::normalizePolicy(entry.ConnectPolicy);
  j["activeSessionCount"] = deps_.sessionCount ? deps_.sessionCount(id) : 0;
  std::shared_ptr<core::AgentDevice> dev = deps_.registry ? deps_.registry->Get(id) : nullptr;
  std::string mode;
  if (dev) {
    auto [run, state, msg] = dev->GetState();
    j["connState"] = run;
    j["deviceState"] = state;
    j["message"] = msg;
    mode = dev->getPath().mode;
    core::DeviceInfoT f = dev->DeviceInfo.Snapshot();
    j["totalTx"] = f.TotalTx;
    j["totalRx"] = f.TotalRx;
    j["periodTx"] = f.PeriodTx;
    j["periodRx"] = f.PeriodRx;
    j["txUncompressed"] = f.TxUncompressed;
    j["txCompressed"] = f.TxCompressed;
    // Bytes the box would have had to take per byte sent (1 when nothing was squeezed).
    j["compressionRatio"] = f.TxCompressed > 0 ? static_cast<double>(f.TxUncompressed) /
                                                     static_cast<double>(f.TxCompressed)
                                               : 0.0;
    j["activeConnections"] = dev->ActiveConnCount();
  } else {
    j["connState"] = "";
    j["deviceState"] = "";
  }
  j["path"] = pathName(mode);
  auto rep = p2p::pathReports().get(id);
  j["latencyMs"] = rep ? rep->latencyMs : -1;
  j["latencyAt"] = rep ? p2p::clockText(rep->latencyAt) : "never";
  j["pathSince"] = rep ? p2p::clockText(rep->modeSince) : "never";
  j["lastCheck"] = rep ? p2p::clockText(rep->checkedAt) : "never";
  j["relayReason"] = rep && mode.empty() ? p2p::relayReason(*rep) : "";
  return j;
}

nlohmann::json AgentDiagnosis::deviceStatus(const std::string& deviceId) {
  config::AgentConfigT cfg = deps_.config ? deps_.config() : config::AgentConfigT{};
  nlohmann::json all = nlohmann::json::array();
  if (cfg.ProxyList)
    for (const auto& e : *cfg.ProxyList)
      if (deviceId.empty() || e.DeviceId == deviceId) all.push_back(statusOf(e));
  if (!deviceId.empty() && all.size() == 1) return all[0];
  return nlohmann::json{{"devices", all}};
}

nlohmann::json AgentDiagnosis::deviceWhy(const std::string& deviceId) {
  auto rep = p2p::pathReports().get(deviceId);
  const auto now = std::chrono::system_clock::now();
  p2p::PathReport r = rep ? *rep : p2p::PathReport{};
  std::vector<std::string> lines;
  std::string mode;
  if (deps_.registry)
    if (auto dev = deps_.registry->Get(deviceId)) mode = dev->getPath().mode;
  lines.push_back("path in use: " + pathName(mode) +
                  (r.modeSince == p2p::ReportTime{} ? "" : " since " + p2p::clockText(r.modeSince)));
  // The forwarding may have dropped a path found dead after the check.
  if (r.finished && mode != r.outcome)
    lines.push_back("the path chosen by the last check (" + pathName(r.outcome) +
                    ") failed since; new connections use the " + pathName(mode));
  for (auto& l : p2p::whyLines(r, now)) lines.push_back(l);
  nlohmann::json report = nlohmann::json::parse(p2p::toJson(r).dump());
  return nlohmann::json{{"lines", lines}, {"report", report}, {"path", pathName(mode)}};
}

nlohmann::json AgentDiagnosis::netcheck() {
  p2p::NetCheckOptions o;
  o.stun.servers = deps_.settings.stunServers;
  o.link = deps_.link;
  config::AgentConfigT cfg = deps_.config ? deps_.config() : config::AgentConfigT{};
  if (cfg.ProxyList && !cfg.ProxyList->empty()) o.deviceId = cfg.ProxyList->front().DeviceId;
  p2p::NetCheckResult r = p2p::NetCheck(o);
  return nlohmann::json{{"lines", p2p::netcheckLines(r)},
                        {"result", nlohmann::json::parse(p2p::toJson(r).dump())}};
}

nlohmann::json AgentDiagnosis::bugReport() {
  config::AgentConfigT cfg = deps_.config ? deps_.config() : config::AgentConfigT{};
  std::vector<std::string> secrets = {deps_.settings.boxApiPassword};
  if (cfg.ProxyList)
    for (auto& e : *cfg.ProxyList) {
      secrets.push_back(e.DeviceKey);
      e.DeviceKey = e.DeviceKey.empty() ? "" : "******";
    }
  std::string out;
  out += "=== nordwick agent bug report, " + logx::timestampNow() + "\n";
  out += "version " + std::string(buildinfo::versionText()) + "\n\n";

  out += "=== devices (configuration, passwords removed)\n";
  out += config::encodeConfig(cfg) + "\n\n";

  out += "=== status\n";
  out += deviceStatus("").dump(2) + "\n\n";

  out += "=== direct path, per device\n";
  if (cfg.ProxyList)
    for (const auto& e : *cfg.ProxyList) {
      out += "--- " + e.DeviceId + "\n";
      for (const auto& l : linesOf(deviceWhy(e.DeviceId))) out += "  " + l + "\n";
    }
  out += "\n=== settings\n";
  const support::Settings& s = deps_.settings;
  nlohmann::ordered_json sj;
  sj["brokerZone"] = s.brokerZone;
  sj["caFile"] = s.caFile;
  sj["dohUrl"] = s.dohUrl;
  sj["publicResolvers"] = s.publicResolvers;
  sj["useSystemResolver"] = s.useSystemResolver;
  sj["brokerPort"] = s.brokerPort;
  sj["boxApiPassword"] = s.boxApiPassword.empty() ? "" : "******";
  sj["discoveryInterfaces"] = s.discoveryInterfaces;
  sj["stunServers"] = s.stunServers;
  sj["alpnToken"] = s.alpnToken.empty() ? "" : "(set)";
  sj["pipePrefix"] = s.pipePrefix;
  sj["updateUrl"] = s.updateUrl;
  sj["downloadUrl"] = s.downloadUrl;
  out += sj.dump(2) + "\n\n";

  const std::string file = logx::LogFile();
  out += "=== log " + file + " (newest part)\n";
  if (!file.empty()) {
    std::string bak = fileTail(file + ".bak", kBackupTail);
    if (!bak.empty()) out += "--- " + file + ".bak\n" + bak + "--- " + file + "\n";
    out += fileTail(file, kLogTail);
  }
  return nlohmann::json{{"text", scrubSecrets(std::move(out), secrets)}};
}

}  // namespace shell
