#include "p2p/lan.h"

#include "box/box_api.h"
#include "box/json_read.h"
#include "net/socket.h"
#include "support/logger.h"

namespace p2p {

LanSearchOptions LanSearchOptions::fromSettings() {
  LanSearchOptions o;
  o.discover = box::DiscoverOptions::fromSettings();
  return o;
}

std::string FindLanIp(const net::Event& cancel, const std::string& deviceId,
                      const LanSearchOptions& opts) {
  std::string result;
  box::StartUdpDiscover(
      cancel,
      [&](const std::string&, const std::string& remoteIp, const std::string& data,
          const std::string&, const std::string&) {
        std::string name = box::readText(box::parseOrNull(data), {"username"});
        if (name.empty()) {
          std::string addr = opts.apiPort ? net::joinHostPort(remoteIp, opts.apiPort) : remoteIp;
          box::ApiResult r = box::DeviceRequestWithToken("GET", addr, "/api/service/cloud/config");
          if (!r.err) name = box::readText(r.data, {"username"});
        }
        if (name.empty() || name != deviceId) return true;
        result = remoteIp;
        logx::print("MATCH!", remoteIp);
        return false;
      },
      opts.discover);
  // The line starts as it always has; the words after it are for the admin reading it.
  logx::print("RETURN", result,
              result.empty() ? "- LAN search: box " + deviceId + " not found on the local network"
                             : "- LAN search: box " + deviceId + " answers at this address");
  return result;
}

}  // namespace p2p
