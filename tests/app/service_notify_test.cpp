// The service manager's readiness protocol (NOTIFY_SOCKET), against a datagram socket of
// the test's own in place of systemd: the helper's addressing, and the real headless
// agent's READY, WATCHDOG, RELOADING and STOPPING messages.
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>

#include "config/agent_config.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

// A datagram socket bound to a path ("/...") or an abstract name ("@..."), as systemd
// binds its notification socket.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool ok() const { return ok_; }
  // The next datagram (empty after 30 s without one).
  std::string next() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Datagrams until one starts with prefix; false when none comes.
  bool waitFor(const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) {
      std::string m = next();
      if (m.empty()) return false;
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) {
    const char* v = std::getenv(n);
    had = v != nullptr;
    if (v) old = v;
  }
  ~EnvGuard() {
    if (had)
      ::setenv(name, old.c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  bool had = false;
  std::string old;
};

}  // namespace

TEST(ServiceNotify, AddressesAndTheWatchdogInterval) {
  EnvGuard sock("NOTIFY_SOCKET"), usec("WATCHDOG_USEC"), pid("WATCHDOG_PID");
  const std::string path = testsupport::tempDir() + "/notify";
  const std::string abstract = "@nordwick-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    NotifyListener l(name);
    ASSERT_TRUE(l.ok()) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(platform::serviceNotify("READY=1"));
    EXPECT_EQ(l.next(), "READY=1") << name;
  }
  struct Case {
    const char* socket;
    bool sent;
  };
  for (Case c : {Case{"", false}, Case{"relative/name", false}}) {
    ::setenv("NOTIFY_SOCKET", c.socket, 1);
    EXPECT_EQ(platform::serviceNotify("READY=1"), c.sent) << c.socket;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::serviceNotify("READY=1"));  // started by hand: nothing to tell

  struct Watch {
    const char* usec;
    std::string pid;
    long long wantUs;
  };
  const std::string self = std::to_string(::getpid());
  for (const Watch& w : {Watch{"", "", 0}, Watch{"60000000", "", 30000000},
                         Watch{"60000000", self, 30000000}, Watch{"60000000", "1", 0},
                         Watch{"junk", "", 0}}) {
    ::setenv("WATCHDOG_USEC", w.usec, 1);
    if (w.pid.empty())
      ::unsetenv("WATCHDOG_PID");
    else
      ::setenv("WATCHDOG_PID", w.pid.c_str(), 1);
    EXPECT_EQ(platform::serviceWatchdogInterval().count(), w.wantUs) << w.usec << " " << w.pid;
  }
}

// The headless agent as a Type=notify service with a watchdog: ready after its start,
// pings while it runs, reload and stop announced.
TEST(ServiceNotify, HeadlessAgentSpeaksTheProtocol) {
  const std::string dir = testsupport::tempDir();
  config::AgentConfigT cfg;
  cfg.ProxyList = std::vector<config::ProxyInfoT>{};
  ASSERT_FALSE(config::saveConfig(dir + "/agentConfig.json", cfg));
  std::ofstream(dir + "/settings.json")
      << R"({"useSystemResolver": false, "discoveryInterfaces": ["lo"], "pipePrefix": ")" << dir
      << R"(/", "updateUrl": "", "downloadUrl": ""})";
  const std::string sock = "@nordwick-notify-agent-" + std::to_string(::getpid());
  NotifyListener l(sock);
  ASSERT_TRUE(l.ok());
  testsupport::ChildProcess agent;
  ASSERT_FALSE(agent.start({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir,
                            "XDG_CONFIG_HOME=" + dir, "AGENT_SETTINGS=" + dir + "/settings.json",
                            "NOTIFY_SOCKET=" + sock, "WATCHDOG_USEC=400000",
                            testsupport::agentExe(), "--headless", "--config",
                            dir + "/agentConfig.json", "-stop"}));
  EXPECT_TRUE(l.waitFor("READY=1"));
  EXPECT_TRUE(l.waitFor("WATCHDOG=1"));
  EXPECT_TRUE(l.waitFor("WATCHDOG=1"));  // again: a ping per loop turn, not once
  ::kill(agent.pid(), SIGHUP);
  EXPECT_TRUE(l.waitFor("RELOADING=1"));
  EXPECT_TRUE(l.waitFor("READY=1"));
  ::kill(agent.pid(), SIGTERM);
  EXPECT_TRUE(l.waitFor("STOPPING=1"));
  int status = agent.wait(60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
