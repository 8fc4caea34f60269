#pragma once
// Real outbound proxies from Debian for the broker link's tests: tinyproxy (HTTP
// CONNECT, optionally with Basic authentication) and Dante (danted, SOCKS5, without
// authentication or with the "username" method). Both listen on a loopback address of
// the test's own and make their outgoing connections from it, so the broker sees the
// proxy's address. Dante's "username" method checks system users: ProxyUser makes a
// temporary one (root only) and removes it again.
#include <string>
#include <vector>

#include "net/error.h"
#include "tests/testsupport/child_process.h"

namespace testsupport {

class TinyProxy {
 public:
  // user empty: no authentication. Only CONNECT to port 9999 is allowed.
  net::Error start(const std::string& ip, int port, const std::string& user = "",
                   const std::string& password = "", const std::vector<std::string>& prefix = {});
  void stop() { proc_.kill(); }
  static bool installed() { return !findProgram("tinyproxy").empty(); }
  std::string logFile() const { return log_; }

 private:
  ChildProcess proc_;
  std::string log_;
};

class Dante {
 public:
  // withUsername: the "username" method only (system users); otherwise "none".
  net::Error start(const std::string& ip, int port, bool withUsername,
                   const std::vector<std::string>& prefix = {});
  void stop() { proc_.kill(); }
  static bool installed() { return !findProgram("danted").empty(); }
  std::string logFile() const { return log_; }

 private:
  ChildProcess proc_;
  std::string log_;
};

// A system user with a password for the time of a test ("nwkpx<pid><n>", no home, no
// shell).
class ProxyUser {
 public:
  ProxyUser() = default;
  ~ProxyUser();
  ProxyUser(const ProxyUser&) = delete;
  ProxyUser& operator=(const ProxyUser&) = delete;
  net::Error create(const std::string& password);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Waits until a TCP listener answers at addr.
bool waitListening(const std::string& addr);

}  // namespace testsupport
