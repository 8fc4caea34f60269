#pragma once
// coturn, the STUN/TURN server from Debian, as an independent STUN peer: STUN only, on
// two IPs (ports 3478 and 3479) so that it has an alternate address for the
// CHANGE-REQUEST tests.
#include <string>
#include <vector>

#include "net/error.h"
#include "tests/testsupport/child_process.h"

namespace testsupport {

class Coturn {
 public:
  // prefix runs the server elsewhere, e.g. {"ip", "netns", "exec", name}. The server
  // logs to a file in a private folder; -n keeps Debian's configuration file out.
  net::Error start(const std::string& ip1, const std::string& ip2,
                   const std::vector<std::string>& prefix = {});
  void stop() { proc_.kill(); }
  static bool installed() { return !findProgram("turnserver").empty(); }
  std::string logFile() const { return log_; }

 private:
  ChildProcess proc_;
  std::string log_;
};

// Sends Binding requests to addr from the calling thread (and so from its network
// namespace) until one is answered; false after the limit.
bool waitStunReady(const std::string& addr, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace testsupport
