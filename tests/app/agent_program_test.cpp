// The agent program as users run it: its start lines in the log and the client label
// its broker dials carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "build_info.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

using testsupport::readFile;

}  // namespace

// The version is checked from two sides of one run: the client label the test broker recorded, and
// the start lines in the agent's own log.
TEST(AgentProgram, StartLinesAndClientLabelCarryTheVersionText) {
  auto env = testsupport::makeBrokerEnv();
  ASSERT_TRUE(env);
  env->addDevice("box1", "pw");
  std::string dir = env->dir;
  // The pipe prefix is this test's own folder with a trailing slash, which keeps the agent's pipes
  // apart from those of other agents.
  std::ofstream(dir + "/agent-settings.json")
      << R"({"brokerZone":"print.test","caFile":")" << env->pki.caFile
      << R"(","useSystemResolver":false,"dohUrl":"","publicResolvers":[],)"
      << R"("discoveryInterfaces":["lo"],"pipePrefix":")" << dir << R"(/"})";
  std::ofstream(dir + "/agentConfig.json")
      << R"({"proxyList":[{"deviceId":"box1","password":"pw","localIp":")"
      << testsupport::loopbackHost(60)
      << R"(","portChecked":true,"webPort":28000,"portMap":{"9100":9100},"disableP2P":true}]})";
  ::setenv("WRAPPER_IP", env->broker->addr().substr(0, env->broker->addr().rfind(':')).c_str(), 1);
  ::setenv("AGENT_SETTINGS", (dir + "/agent-settings.json").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/home").c_str(), 1);

  testsupport::ChildProcess agent;
  ASSERT_FALSE(
      agent.start({testsupport::agentExe(), "--headless", "--config", dir + "/agentConfig.json"}));
  // Starting the device dials the broker.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !env->broker->lines().empty(); }, 60s));
  // The wait above ended with at least one line recorded, so front() is valid here.
  EXPECT_EQ(env->broker->lines().front().client, std::string("zuduzev-") + AGENT_VERSION_TEXT);
  EXPECT_THAT(env->broker->lines().front().client,
              ::testing::MatchesRegex("zuduzev-v[0-9]+\\.[0-9]+\\.[0-9]+"));
  ::kill(agent.pid(), SIGTERM);
  // Waiting for the end before reading the log means the agent no longer writes to it. A wait that
  // runs out gives -1, which WIFEXITED rejects just as it does a death by signal.
  int status = agent.wait(60s);
  ASSERT_TRUE(WIFEXITED(status)) << status;

  std::string log = readFile(dir + "/home/orvane/nordwick/logs/agent.log");
  // Returns the text from the first occurrence of the label to the end of that line, without
  // whatever precedes it; a missing label gives an empty string, which fails the checks below.
  auto lineWith = [&](const std::string& label) {
    auto at = log.find(label);
    if (at == std::string::npos) return std::string();
    auto end = log.find('\n', at);
    return log.substr(at, end - at);
  };
  // The labels searched for are padded to 14 characters and the value follows one more space, at
  // offset 15.
  EXPECT_EQ(lineWith("VERSION       "), std::string("VERSION        ") + AGENT_VERSION_TEXT);
  EXPECT_THAT(lineWith("VERSION       "), ::testing::MatchesRegex("VERSION        v[0-9.]+"));
  EXPECT_THAT(lineWith("GIT_HASH      "), ::testing::MatchesRegex("GIT_HASH       [0-9a-z]+"));
  EXPECT_THAT(lineWith("BUILD_TIME    "),
              ::testing::MatchesRegex(
                  "BUILD_TIME     [0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

// Started without a display and without --headless (as over ssh): a message that names
// --headless and exit status 2, before the toolkit's platform plugin would abort.
TEST(AgentProgram, NoDisplayPointsToHeadless) {
  std::string home = testsupport::tempDir();
  testsupport::ChildProcess agent;
  // env -i drops any display variables of the test's session. The shell receives the agent's path
  // as $0, and exec puts the agent in the shell's place, so the status collected below is the
  // agent's own.
  ASSERT_FALSE(agent.start({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home,
                            "XDG_CONFIG_HOME=" + home, "sh", "-c", "exec \"$0\" 2>&1",
                            testsupport::agentExe()}));
  // Output is drained before the wait, as a child blocked on a full pipe would not exit.
  std::string out, line;
  while (agent.readLine(line, 30s)) out += line + "\n";
  int status = agent.wait(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("no display"), std::string::npos) << out;
  EXPECT_NE(out.find("--headless"), std::string::npos) << out;
}
