// Agents of two users on one machine: each runs, and each user's nordwick-ctl reaches
// that user's own agent. Needs root (the second user is "nobody", 65534, via setpriv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "config/agent_config.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

constexpr int kOtherUid = 65534;

// The argv that runs a program as `uid` with a clean environment of its own.
std::vector<std::string> asUser(int uid, const std::string& home, const std::string& prefix,
                                std::vector<std::string> cmd) {
  std::vector<std::string> argv;
  if (uid != 0) {
    argv = {testsupport::findProgram("setpriv"), "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(uid), "--clear-groups"};
  }
  argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home,
                           "XDG_CONFIG_HOME=" + home, "AGENT_SETTINGS=" + prefix + "settings.json"});
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return argv;
}

// One user's folder with a device list of one device (named after the user) and
// settings whose pipe prefix is the same for both users.
struct UserAgent {
  UserAgent(int userId, const std::string& pipePrefix, const std::string& deviceId)
      : uid(userId), dir(testsupport::tempDir()), device(deviceId) {
    config::AgentConfigT cfg;
    config::ProxyInfoT dev;
    dev.DeviceId = device;
    dev.DeviceKey = "pw";
    dev.LocalIp = testsupport::loopbackHost(70 + (uid ? 1 : 0));
    dev.WebPort = 28000;
    dev.PortMap = std::map<int, int>{{9100, 9100}};
    cfg.ProxyList = std::vector<config::ProxyInfoT>{dev};
    EXPECT_FALSE(config::saveConfig(dir + "/agentConfig.json", cfg));
    std::ofstream(dir + "/settings.json")
        << R"({"useSystemResolver": false, "discoveryInterfaces": ["lo"], "pipePrefix": ")"
        << pipePrefix << R"(", "updateUrl": "", "downloadUrl": ""})";
    for (const char* f : {"", "/agentConfig.json", "/settings.json"})
      EXPECT_EQ(::chown((dir + f).c_str(), uid, uid), 0);
  }
  std::vector<std::string> run(std::vector<std::string> cmd) const {
    return asUser(uid, dir, dir + "/", std::move(cmd));
  }
  int ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> cmd{testsupport::ctlExe()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    testsupport::ChildProcess p;
    if (p.start(run(cmd))) return -1;
    std::string line;
    while (p.readLine(line, 30s)) {
    }
    int st = p.wait(30s);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int uid;
  std::string dir;
  std::string device;
  testsupport::ChildProcess agent;
};

}  // namespace

TEST(AgentUsers, TwoUsersEachReachTheirOwnAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second user's agent";
  if (testsupport::findProgram("setpriv").empty()) GTEST_SKIP() << "setpriv not installed";
  // The build folder must be reachable by the other user.
  if (::access(testsupport::agentExe().c_str(), X_OK) != 0) GTEST_SKIP();
  const std::string prefix = "nordwick-users-" + std::to_string(::getpid()) + "-";
  UserAgent root(0, prefix, "rootbox");
  UserAgent other(kOtherUid, prefix, "otherbox");
  for (UserAgent* u : {&root, &other}) {
    ASSERT_FALSE(u->agent.start(u->run({testsupport::agentExe(), "--headless", "--config",
                                        u->dir + "/agentConfig.json", "-stop"})));
  }
  // Both agents come up (the second is not turned away as "already running"), and each
  // user's ctl sees its own device list only.
  for (UserAgent* u : {&root, &other}) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return u->ctl({"state", u->device}) == 0; }, 60s))
        << "uid " << u->uid;
  }
  EXPECT_EQ(root.ctl({"state", other.device}), 1);  // device not found: not the other agent
  EXPECT_EQ(other.ctl({"state", root.device}), 1);
  EXPECT_EQ(other.agent.wait(0ms), -1);  // still running
  EXPECT_EQ(root.agent.wait(0ms), -1);
  for (UserAgent* u : {&root, &other}) EXPECT_EQ(u->ctl({"exit"}), 0);
}
