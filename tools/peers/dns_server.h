#pragma once
// A tiny DNS responder for tests: answers A and AAAA queries over UDP from a table,
// NXDOMAIN for names it does not know. It listens on one loopback address only.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/error.h"

namespace peers {

class DnsServer {
 public:
  // addr: "127.0.0.x:port"; port 0 picks a free port (see addr() after start()).
  explicit DnsServer(std::string addr) : addr_(std::move(addr)) {}
  ~DnsServer() { stop(); }
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Sets the addresses of a name (case-insensitive, trailing dot optional). IPv4
  // addresses answer A queries, IPv6 addresses AAAA queries. A known name without
  // addresses of the asked family gets an empty answer (NOERROR).
  void set(const std::string& name, std::vector<std::string> addrs);
  // Holds the answers to A queries until an AAAA query has been answered, so that a
  // resolver asking both at once gets the IPv6 addresses first (as a system resolver
  // that sorts IPv6 first gives them). A held answer goes out after a second at the
  // latest, for resolvers that ask for A only. Call before start().
  void answerIPv6First(bool on) { ipv6First_ = on; }

  net::Error start();
  void stop();

  std::string addr() const;  // the bound "ip:port"
  long queries() const { return queries_.load(); }

 private:
  void loop();
  std::string answer(const unsigned char* q, size_t len, bool& ok, uint16_t& qtype);

  std::string addr_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<long> queries_{0};
  bool ipv6First_ = false;
};

}  // namespace peers
