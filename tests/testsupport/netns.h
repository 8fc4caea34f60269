#pragma once
// Network namespaces that a test makes and removes itself. Names carry the process id
// ("nwk-<pid>-<name>"), so parallel test processes never meet, and namespaces left
// behind by a killed test process are removed by the next lab. Links are made inside
// the lab's namespaces only: nothing is added to or routed through the host's own
// interfaces.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/error.h"

namespace testsupport {

class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();  // removes every namespace the lab made
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Why namespaces cannot be made here ("" when they can): not root, ip or nft missing,
  // or the kernel refuses.
  static std::string unavailableReason();

  // Adds a namespace with its loopback interface up.
  net::Error add(const std::string& name);
  std::string fullName(const std::string& name) const;

  // Runs a program (no shell) and waits for it; a non-zero exit is an error with its
  // command line.
  net::Error run(const std::vector<std::string>& argv);
  // `ip -n <ns> args...`
  net::Error ip(const std::string& ns, const std::vector<std::string>& args);
  // `ip netns exec <ns> args...`
  net::Error exec(const std::string& ns, const std::vector<std::string>& args);
  // Loads an nftables ruleset inside the namespace.
  net::Error nft(const std::string& ns, const std::string& ruleset);
  // The prefix that runs a program inside the namespace.
  std::vector<std::string> execPrefix(const std::string& ns) const;

  // Runs fn on a new thread that has entered the namespace, and waits for it. Sockets
  // made there, and threads started there, stay in the namespace.
  net::Error runIn(const std::string& ns, const std::function<void()>& fn);

  // ---- The labs' common shape: routers on a namespace "wan" (made by the caller) ----

  // Joins router namespace r (already made) to the wan: "wan0" with rIp/30 in r, its
  // other end w with wanIp/30 on the wan. r routes by default to the wan and forwards;
  // NAT rules are the caller's (masqueradeRules).
  net::Error linkRouterToWan(const std::string& r, const std::string& w, const std::string& wanIp,
                             const std::string& rIp);
  // Makes host "h<x>" (10.0.<n>.2 on its "eth0") behind a new router "r<x>" (10.0.<n>.1 on
  // its "lan0"), whose wan link is 198.51.100.<4n-2>, with the wan's "w<x>"
  // 198.51.100.<4n-3> at the other end. NAT rules are the caller's.
  net::Error addHostBehindRouter(const std::string& x, int n);

 private:
  // `ip -n <ns> args...` for each pair in turn, up to the first failure.
  net::Error ipAll(const std::vector<std::pair<std::string, std::vector<std::string>>>& steps);

  std::string prefix_;
  std::vector<std::string> made_;
};

// nftables rules of a NAT router whose outside link is "wan0": masquerade out of it.
// flags follow the statement (" random": a new port per destination); pre holds more
// chains of the nat table.
std::string masqueradeRules(const std::string& flags = "", const std::string& pre = "");

// Rules that drop unsolicited packets from "wan0" to the router itself before conntrack
// keeps them, so a later outbound packet of the host keeps its port: with plain
// masquerade, a port-restricted cone.
std::string dropUnsolicitedRules();

}  // namespace testsupport
