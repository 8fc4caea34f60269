#include "support/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/file_read.h"
#include "support/logger.h"

namespace support {

namespace {
std::mutex g_mu;
std::shared_ptr<const Settings> g_settings = std::make_shared<Settings>();

// A missing key and an explicit null both leave out as it was, which keeps the default. A value of
// the wrong type makes get() throw, and parseSettings() turns that into its error.
template <typename T>
void pick(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// An integer setting within [lo, hi]; anything else (a fraction, a huge number, text)
// is an error naming the key.
template <typename Int>
std::string pickInt(const nlohmann::json& j, const char* key, Int& out, Int lo, Int hi) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  bool fits = false;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // The upper bound is tested first, on the unsigned value: a number beyond int64_t fails there
    // and never reaches the cast.
    fits = u <= static_cast<uint64_t>(hi) && static_cast<int64_t>(u) >= lo;
  } else if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    fits = v >= lo && v <= hi;
  }
  if (!fits) {
    return std::string(key) + " must be an integer from " + std::to_string(lo) + " to " +
           std::to_string(hi);
  }
  out = static_cast<Int>(it->get<int64_t>());
  return {};
}
}  // namespace

net::Error loadSettings(const std::string& path, Settings& out) {
  std::string text;
  net::Error err;
  if (readWholeFile(path, text, err) != ReadResult::Ok)
    return {net::ErrKind::Other, "settings: " + err.text};
  return parseSettings(text, path, out);
}

net::Error parseSettings(const std::string& text, const std::string& path, Settings& out) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return {net::ErrKind::Invalid, "settings: " + path + " is not an object"};
    Settings s;
    pick(j, "brokerZone", s.brokerZone);
    pick(j, "caFile", s.caFile);
    pick(j, "dohUrl", s.dohUrl);
    pick(j, "publicResolvers", s.publicResolvers);
    pick(j, "useSystemResolver", s.useSystemResolver);
    std::string bad = pickInt(j, "brokerPort", s.brokerPort, 1, 65535);
    pick(j, "tlsResumption", s.tlsResumption);
    pick(j, "brokerAddress", s.brokerAddress);
    pick(j, "proxyUrl", s.proxyUrl);
    pick(j, "directPathWithProxy", s.directPathWithProxy);
    pick(j, "metricsAddress", s.metricsAddress);
    pick(j, "metricsAllowNonLoopback", s.metricsAllowNonLoopback);
    if (bad.empty())
      bad = pickInt(j, "startRetryFirstMs", s.startRetryFirstMs, 1, 24 * 3600 * 1000);
    if (bad.empty()) bad = pickInt(j, "startRetryMaxMs", s.startRetryMaxMs, 1, 24 * 3600 * 1000);
    pick(j, "boxApiPassword", s.boxApiPassword);
    pick(j, "discoveryInterfaces", s.discoveryInterfaces);
    pick(j, "stunServers", s.stunServers);
    pick(j, "alpnToken", s.alpnToken);
    if (bad.empty()) bad = pickInt(j, "alpnAnswerByte", s.alpnAnswerByte, 0, 255);
    pick(j, "pipePrefix", s.pipePrefix);
    pick(j, "updateUrl", s.updateUrl);
    pick(j, "downloadUrl", s.downloadUrl);
    pick(j, "updateCaFile", s.updateCaFile);
    pick(j, "downloadPageUrl", s.downloadPageUrl);
    if (bad.empty())
      bad = pickInt<int64_t>(j, "updateMaxBytes", s.updateMaxBytes, 1, int64_t{1} << 40);
    if (bad.empty()) bad = pickInt(j, "updateTimeLimit", s.updateTimeLimit, 1, 24 * 3600);
    pick(j, "helpUrl", s.helpUrl);
    pick(j, "legalUrl", s.legalUrl);
    pick(j, "privacyUrl", s.privacyUrl);
    pick(j, "publisherName", s.publisherName);
    pick(j, "logLevel", s.logLevel);
    if (logx::Level l; bad.empty() && !logx::parseLevel(s.logLevel, l))
      bad = "logLevel: error, warn, info or debug, not \"" + s.logLevel + "\"";
    if (bad.empty())
      bad = pickInt<int64_t>(j, "logRotateBytes", s.logRotateBytes, 0, int64_t{1} << 40);
    if (!bad.empty()) return {net::ErrKind::Invalid, "settings: " + path + ": " + bad};
    out = std::move(s);
    return {};
  } catch (const std::exception& e) {
    return {net::ErrKind::Invalid, std::string("settings: ") + path + ": " + e.what()};
  }
}

std::string settingsPath(const std::string& exeDir) {
  // A variable that is set but empty counts as not set.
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
