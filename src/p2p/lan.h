#pragma once
// The LAN search of the direct path: find the device's own box on the local network by
// the discovery broadcast, and confirm it by the cloud account name it reports.
#include <string>

#include "box/discovery.h"
#include "net/sync.h"

namespace p2p {

struct LanSearchOptions {
  box::DiscoverOptions discover;  // interfaces, port, password (from the settings)
  // Port of the box API asked when an answer carries no "username"; 0: the API's
  // default port 80 (the request goes to the bare box IP).
  int apiPort = 0;

  static LanSearchOptions fromSettings();
};

// The LAN IP of the box whose "username" (from its discovery answer, else from
// "/api/service/cloud/config" of its API) equals deviceId; empty when none answered
// before the discovery ended (cancel raised, or another discovery started).
std::string FindLanIp(const net::Event& cancel, const std::string& deviceId,
                      const LanSearchOptions& opts);
inline std::string FindLanIp(const net::Event& cancel, const std::string& deviceId) {
  return FindLanIp(cancel, deviceId, LanSearchOptions::fromSettings());
}

}  // namespace p2p
