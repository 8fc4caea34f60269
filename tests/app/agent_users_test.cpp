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
#include "tools/peers/sim_box.h"
#include "tools/peers/simbox_api.h"
#include "tools/peers/test_broker.h"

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

// A user without the capability for ports below 1024 (the program of this build has no
// file capability) is told that the port was refused for permission, not that it is in
// use; the mapping's state stays "portInUse".
TEST(AgentUsers, PortBelow1024WithoutTheCapabilityIsReportedAsPermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  if (testsupport::findProgram("setpriv").empty()) GTEST_SKIP() << "setpriv not installed";
  // The box's web port (probed at start) and its print port, as the broker relays them.
  // The box API outlives the box that serves it (declared first, destroyed last).
  peers::SimBoxApi api;
  auto env = testsupport::makeBrokerEnv();
  ASSERT_TRUE(env);
  ASSERT_FALSE(env->box->addWebPort(18080, [&api](const peers::HttpRequest& r) { return api.handle(r); }));
  ASSERT_FALSE(env->box->addRecordPort(19100));
  peers::BrokerDevice dev;
  dev.password = "pw";
  dev.boxHost = env->box->host();
  dev.portRemap = {{80, 18080}, {631, 19100}};
  env->broker->setDevice("box1", dev);
  const std::string dir = env->dir;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/pki").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env->pki.caFile.c_str(), 0644), 0);
  const std::string home = dir + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), kOtherUid, kOtherUid), 0);
  const std::string ip = testsupport::loopbackHost(72);
  std::ofstream(home + "/settings.json")
      << R"({"brokerZone":"print.test","caFile":")" << env->pki.caFile
      << R"(","useSystemResolver":false,"dohUrl":"","publicResolvers":[],)"
      << R"("discoveryInterfaces":["lo"],"updateUrl":"","downloadUrl":"","pipePrefix":")"
      << home << R"(/","brokerAddress":")"
      << env->broker->addr().substr(0, env->broker->addr().rfind(':')) << R"("})";
  std::ofstream(home + "/agentConfig.json")
      << R"({"proxyList":[{"deviceId":"box1","password":"pw","localIp":")" << ip
      << R"(","portChecked":true,"webPort":28000,"portMap":{"631":631},"disableP2P":true}]})";
  for (const char* f : {"/settings.json", "/agentConfig.json"})
    ASSERT_EQ(::chown((home + f).c_str(), kOtherUid, kOtherUid), 0);

  testsupport::ChildProcess agent;
  ASSERT_FALSE(agent.start(asUser(kOtherUid, home, home + "/",
                                  {testsupport::agentExe(), "--headless", "--config",
                                   home + "/agentConfig.json"})));
  const std::string logPath = home + "/orvane/nordwick/logs/agent.log";
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return testsupport::readFile(logPath).find("listen refused:") != std::string::npos; },
      60s))
      << testsupport::readFile(logPath);
  std::string log = testsupport::readFile(logPath);
  std::string line = log.substr(log.find("listen refused:"));
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find(ip + ":631"), std::string::npos) << line;
  EXPECT_NE(line.find("cap_net_bind_service"), std::string::npos) << line;
  EXPECT_NE(line.find("not a port in use"), std::string::npos) << line;
}
