#pragma once
// Deployment settings: values that differ between a production deployment and a local
// test deployment. They live in one JSON file beside the executable
// ("agent-settings.json"), or at the path named by AGENT_SETTINGS. No built-in value
// names an outside host: an empty value disables what needs it.
#include <cstdint>
#include <string>
#include <vector>

#include "net/error.h"

namespace support {

struct Settings {
  // Broker link
  std::string brokerZone;  // e.g. "example.test": names are <id>-<n>.wp.<zone>
  std::string caFile;      // PEM trust anchors for broker and DoH; empty: system store
  std::string dohUrl;      // DNS-over-HTTPS base address ("https://host:port"); empty: off
  std::vector<std::string> publicResolvers;  // "addr" or "addr:port"; queried in order
  bool useSystemResolver = true;             // the operating system's resolver step of the chain
  int brokerPort = 9999;                     // TCP port of every broker
  // A fixed broker address (an IP literal) instead of the resolved names, as the
  // WRAPPER_IP environment variable gives it (which wins when both are set).
  std::string brokerAddress;
  bool tlsResumption = true;                 // resume broker TLS sessions (memory only)
  // The outbound proxy of the broker link and of the HTTP requests
  // ("http://user:pass@host:port", "socks5://..."); empty: https_proxy / all_proxy from
  // the environment, if set. With a proxy the direct path (LAN/P2P) is not tried
  // unless directPathWithProxy allows it.
  std::string proxyUrl;
  bool directPathWithProxy = false;
  // The metrics endpoint (Prometheus text format at /metrics), "IP:port"; empty: off.
  // Loopback addresses only unless metricsAllowNonLoopback.
  std::string metricsAddress;
  bool metricsAllowNonLoopback = false;
  // The retry of a start the broker or box did not let through: first and longest pause
  // in milliseconds (net::backoff::kStartRetry unless set; test deployments shorten it).
  int startRetryFirstMs = 5000;
  int startRetryMaxMs = 300000;

  // Box access
  std::string boxApiPassword;                    // password of the box HTTP API login
  std::vector<std::string> discoveryInterfaces;  // interface names probed; empty: all
  std::vector<std::string> stunServers;

  // Direct path
  std::string alpnToken;
  int alpnAnswerByte = 0;

  // Local pipes: a prefix for the pipe names, so that test runs use their own
  std::string pipePrefix;

  // Updates and pages. The update service and the download base must be https
  // addresses ("https://host[:port][/base]"); empty updateUrl: no update check.
  std::string updateUrl;
  std::string downloadUrl;
  std::string updateCaFile;     // PEM trust anchors of both; empty: the system store
  std::string downloadPageUrl;  // opened in the browser after a failed update
  // Limits of the download of a new build: its size (a larger announced or received
  // length ends it) and the whole download's time in seconds.
  int64_t updateMaxBytes = 200 * 1024 * 1024;
  int updateTimeLimit = 600;
  std::string helpUrl;
  std::string legalUrl;    // the user agreement page
  std::string privacyUrl;  // the privacy terms page
  std::string publisherName;
  // Logging: "error", "warn", "info" (the default) or "debug"; the size in bytes past
  // which the log file is moved to its backup while the agent runs (0: only at start).
  std::string logLevel = "info";
  int64_t logRotateBytes = 10485760;
};

// Reads the file; missing keys keep their defaults. A missing file is an error the
// caller may ignore (all defaults); a malformed one is an error too.
net::Error loadSettings(const std::string& path, Settings& out);

// The same for the file's text; path only names it in error texts.
net::Error parseSettings(const std::string& text, const std::string& path, Settings& out);

// Where the settings file is: $AGENT_SETTINGS, else agent-settings.json in exeDir.
std::string settingsPath(const std::string& exeDir);

// The process-wide settings, set once at start-up (tests set their own).
const Settings& settings();
void setSettings(const Settings& s);

}  // namespace support
