#pragma once
// Network namespaces that a test makes and removes itself. Names carry the process id
// ("nwk-<pid>-<name>"), so parallel test processes never meet, and namespaces left
// behind by a killed test process are removed by the next lab. Links are made inside
// the lab's namespaces only: nothing is added to or routed through the host's own
// interfaces.
#include <functional>
#include <string>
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

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace testsupport
