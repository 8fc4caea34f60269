#include "tests/testsupport/coturn.h"

#include "p2p/stun.h"
#include "tests/testsupport/fixtures.h"

namespace testsupport {

net::Error Coturn::start(const std::string& ip1, const std::string& ip2,
                         const std::vector<std::string>& prefix) {
  std::string dir = tempDir();
  log_ = dir + "/turnserver.log";
  std::vector<std::string> argv = prefix;
  for (const char* a :
       {"turnserver", "-n", "-S", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "-m", "1", "-p",
        "3478", "--alt-listening-port", "3479", "--no-stdout-log", "--simple-log"})
    argv.push_back(a);
  for (const std::string& v : {std::string("-L"), ip1, std::string("-L"), ip2,
                               std::string("--log-file"), log_, std::string("--pidfile"),
                               dir + "/turnserver.pid", std::string("--userdb"), dir + "/turndb"})
    argv.push_back(v);
  return proc_.start(argv);
}

bool waitStunReady(const std::string& addr, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  p2p::stun::Client c;
  c.serverAddr = addr;
  c.waits = {std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.Discover(true).mapped) return true;
  }
  return false;
}

}  // namespace testsupport
