#include "support/settings.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace support {

namespace {
std::mutex g_mu;
std::shared_ptr<const Settings> g_settings = std::make_shared<Settings>();

template <typename T>
void pick(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}
}  // namespace

net::Error loadSettings(const std::string& path, Settings& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {net::ErrKind::Other, "settings: cannot open " + path};
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_object()) return {net::ErrKind::Invalid, "settings: " + path + " is not an object"};
    Settings s;
    pick(j, "brokerZone", s.brokerZone);
    pick(j, "caFile", s.caFile);
    pick(j, "dohUrl", s.dohUrl);
    pick(j, "publicResolvers", s.publicResolvers);
    pick(j, "useSystemResolver", s.useSystemResolver);
    pick(j, "brokerPort", s.brokerPort);
    pick(j, "tlsResumption", s.tlsResumption);
    pick(j, "boxApiPassword", s.boxApiPassword);
    pick(j, "discoveryInterfaces", s.discoveryInterfaces);
    pick(j, "stunServers", s.stunServers);
    pick(j, "alpnToken", s.alpnToken);
    pick(j, "alpnAnswerByte", s.alpnAnswerByte);
    pick(j, "pipePrefix", s.pipePrefix);
    pick(j, "updateUrl", s.updateUrl);
    pick(j, "downloadUrl", s.downloadUrl);
    pick(j, "updateCaFile", s.updateCaFile);
    pick(j, "downloadPageUrl", s.downloadPageUrl);
    pick(j, "helpUrl", s.helpUrl);
    pick(j, "legalUrl", s.legalUrl);
    pick(j, "privacyUrl", s.privacyUrl);
    pick(j, "publisherName", s.publisherName);
    out = std::move(s);
    return {};
  } catch (const std::exception& e) {
    return {net::ErrKind::Invalid, std::string("settings: ") + path + ": " + e.what()};
  }
}

std::string settingsPath(const std::string& exeDir) {
  if (const char* env = std::getenv("AGENT_SETTINGS"); env && *env) return env;
  return exeDir + "/agent-settings.json";
}

const Settings& settings() {
  // The pointer is replaced only at start-up or by tests between cases; readers keep
  // a reference to the current object, which stays alive in the retired list.
  std::lock_guard<std::mutex> lk(g_mu);
  return *g_settings;
}

void setSettings(const Settings& s) {
  static std::vector<std::shared_ptr<const Settings>> retired;
  std::lock_guard<std::mutex> lk(g_mu);
  retired.push_back(g_settings);  // keep references handed out earlier valid
  g_settings = std::make_shared<const Settings>(s);
}

}  // namespace support
