#pragma once
// The agent's public UDP address for one local port, learnt from the STUN servers of
// the deployment settings (none built in).
#include <string>
#include <vector>

#include "p2p/path_report.h"
#include "p2p/stun.h"

namespace p2p {

struct StunOptions {
  std::vector<std::string> servers;  // "host:port", tried in order
  stun::ResolveFn resolve = stun::resolveWithSettings;
  std::vector<std::chrono::milliseconds> waits = stun::defaultWaits();
  std::chrono::milliseconds drain{500};  // late answers read and dropped before closing
  const net::Event* cancel = nullptr;    // ends a running request

  // The stunServers setting.
  static StunOptions fromSettings();
};

struct PublicIPResult {
  std::string localAddr;   // the socket's address text ("0.0.0.0:40000")
  std::string publicAddr;  // the mapped address text
  int natType = NATError;
  net::Error err;
  std::vector<StunServerReport> answers;  // every server of the list, in order (diagnosis)
};

// Opens an IPv4 UDP socket on 0.0.0.0:port, asks the servers in order until one gives
// a mapped address (classify: run the full NAT tests), drains late answers for 500 ms,
// closes the socket and returns. The socket is closed on return, so the caller can open
// the same port again and keep the NAT mapping that STUN saw.
PublicIPResult GetPublicIP(int port, bool classify, const StunOptions& opts);
inline PublicIPResult GetPublicIP(int port, bool classify) {
  return GetPublicIP(port, classify, StunOptions::fromSettings());
}

}  // namespace p2p
