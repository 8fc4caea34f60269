#pragma once
// One attempt to find a direct path to a device's box, bounded by a time limit: the LAN
// search runs at once; the punch side waits 2 seconds for it, then learns the agent's
// public UDP address by STUN, swaps addresses with the box through the broker ("p2p://"
// target) and punches a hole. The first path found wins; when both sides have ended
// without one, the attempt ends at once rather than at its time limit.
#include <chrono>
#include <string>

#include "core/broker.h"
#include "net/sync.h"
#include "p2p/lan.h"
#include "p2p/public_ip.h"

namespace p2p {

// ---- P2P information exchange ------------------------------------------------------

struct ExchangeResult {
  std::string pubAddr;  // the box's public UDP address text
  int natType = 0;      // the box's NAT type code (read, not used)
  net::Error err;
};

// Opens a broker connection with the "p2p://" target, sends {"pubAddr", "getNatType"}
// and reads the box's one-line answer ("pubAddr", "natType"; missing keys give "" and
// 0). The answer has no read limit of its own; a raised cancel closes the connection
// (nullptr: never).
ExchangeResult ExchangePrintBoxP2PInfo(core::BrokerLink& link, const std::string& deviceId,
                                       const std::string& devicePassword,
                                       const std::string& ownPubAddr, bool getNatType,
                                       const net::Event* cancel = nullptr);

// ---- Preparation ---------------------------------------------------------------------

struct PrepareEnv {
  core::BrokerLink* link = nullptr;  // must outlive every task of the preparation
  StunOptions stun;                  // servers from the settings
  LanSearchOptions lan;              // discovery from the settings
  std::chrono::milliseconds lanHeadStart{2000};
  // Where the two tasks run. Empty: the preparation joins them before it returns (they
  // end soon after the cancel signal, except a broker dial, which runs to its own
  // limit). Given: the tasks may still run when the preparation returns, and the
  // group's owner joins them.
  net::TaskGroup* background = nullptr;

  static PrepareEnv fromSettings(core::BrokerLink* link);
};

struct PrepareResult {
  std::string method;      // "lan", "p2p" or ""
  std::string localAddr;   // "p2p": the agent's UDP socket address ("0.0.0.0:port")
  std::string remoteAddr;  // "lan": the box's LAN IP; "p2p": the box's public address
};

PrepareResult PrepareP2P(const PrepareEnv& env, const std::string& deviceId,
                         const std::string& devicePassword, std::chrono::milliseconds timeLimit,
                         bool skipP2P);

// A duration as log lines show it: "1.5s", "250.5ms", "12µs".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace p2p
