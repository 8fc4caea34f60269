#pragma once
// dnsmasq from Debian as an independent DNS server: it answers A queries for whole
// domains from fixed rules (--address=/domain/ip), asks no upstream server, reads no
// configuration or hosts file, and listens on one loopback address only. pause() stops
// the process (queries pile up unanswered, as with a server that went silent) until
// resume().
#include <string>
#include <utility>
#include <vector>

#include "net/error.h"
#include "tests/testsupport/child_process.h"

namespace testsupport {

class Dnsmasq {
 public:
  // rules: {domain, IPv4 address}; the domain and every name under it get the address.
  net::Error start(const std::string& ip, int port,
                   const std::vector<std::pair<std::string, std::string>>& rules);
  void stop() { proc_.kill(); }
  net::Error pause();
  net::Error resume();
  std::string addr() const { return addr_; }
  static bool installed() { return !findProgram("dnsmasq").empty(); }

 private:
  ChildProcess proc_;
  std::string addr_;
};

// Sends an A query for name to the server at addr ("ip:port") until one is answered or
// the limit passes; the first answer's address, empty when none came.
std::string queryA(const std::string& addr, const std::string& name,
                   std::chrono::milliseconds limit);

}  // namespace testsupport
