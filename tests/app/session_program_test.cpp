// Session control of the real program: one agent per machine (a second start hands
// "show" to the first and ends), and nordwick-ctl driving a headless agent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "config/agent_config.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

using testsupport::readFile;

// Starts the built agent twice and then the control tool, as child processes sharing one settings
// file, and follows them through exit statuses and log files. A process that did not exit normally
// counts as -1. The steps build on each other: the first agent must be ready before the second
// starts, the control commands need the first one alive, and the final show expects that exit has
// already ended it.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

TEST(AgentSessions, SecondStartHandsOverAndCtlControlsAHeadlessAgent) {
  std::string dir = testsupport::tempDir();
  config::AgentConfigT cfg;
  config::ProxyInfoT dev;
  dev.DeviceId = "box1";
  dev.DeviceKey = "pw";
  dev.ConnectPolicy = "on_demand";  // not started with the agent: nothing dials
  dev.LocalIp = testsupport::loopbackHost(61);
  dev.WebPort = 28000;
  cfg.ProxyList = std::vector<config::ProxyInfoT>{dev};
  ASSERT_FALSE(config::saveConfig(dir + "/agentConfig.json", cfg));
  // The prefix is the temporary directory with a slash, so the pipe names belong to this run
  // alone, yet both agents and the tool share them.
  std::ofstream(dir + "/settings.json")
      << R"({"useSystemResolver":false,"discoveryInterfaces":["lo"],"pipePrefix":")" << dir
      << R"(/"})";
  ::setenv("AGENT_SETTINGS", (dir + "/settings.json").c_str(), 1);
  const std::string agentExe = testsupport::agentExe();
  const std::string ctlExe = testsupport::ctlExe();
  const std::vector<std::string> agentArgs{agentExe, "--headless", "--config",
                                           dir + "/agentConfig.json"};

  ::setenv("XDG_CONFIG_HOME", (dir + "/a").c_str(), 1);
  testsupport::ChildProcess first;
  ASSERT_FALSE(first.start(agentArgs));
  const std::string firstLog = dir + "/a/orvane/nordwick/logs/agent.log";
  ASSERT_TRUE(
      waitUntil([&] { return readFile(firstLog).find("agent ready") != std::string::npos; }, 60s));
  EXPECT_NE(readFile(firstLog).find("mutex app listen success"), std::string::npos);

  ::setenv("XDG_CONFIG_HOME", (dir + "/b").c_str(), 1);
  // A separate XDG_CONFIG_HOME gives this agent its own log file, while the shared prefix still
  // makes it collide with the first.
  testsupport::ChildProcess second;
  ASSERT_FALSE(second.start(agentArgs));
  EXPECT_EQ(exitCode(second.wait(60s)), 0);
  std::string secondLog = readFile(dir + "/b/orvane/nordwick/logs/agent.log");
  EXPECT_NE(secondLog.find("mutex app listen error"), std::string::npos);
  EXPECT_NE(secondLog.find("agent has already running, exit now"), std::string::npos);
  // The first agent logs the handover in its own time, so the file is polled, not read once.
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(firstLog).find("bring to front: show") != std::string::npos; }));

  auto ctl = [&](const std::vector<std::string>& args, std::string* firstLine = nullptr) {
    std::vector<std::string> argv{ctlExe};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess p;
    if (p.start(argv)) return -1;
    std::string line;
    if (p.readLine(line, 60s) && firstLine) *firstLine = line;
    // Reads on to the end of the output so that the tool cannot block on a full pipe while being
    // waited for.
    while (p.readLine(line, 60s)) {
    }
    return exitCode(p.wait(60s));
  };
  std::string line;
  EXPECT_EQ(ctl({"state", "box1"}, &line), 0);
  EXPECT_EQ(line, "ok: ok");
  EXPECT_EQ(ctl({"connect", "nope", "s1"}, &line), 1);
  EXPECT_EQ(line, "error 2101: device not found (state error)");
  EXPECT_EQ(ctl({"exit"}, &line), 0);
  EXPECT_EQ(exitCode(first.wait(60s)), 0);
  EXPECT_NE(readFile(firstLog).find("graceful shutdown: stopping all agents..."),
            std::string::npos);
  EXPECT_EQ(ctl({"show"}), 3);  // nobody home any more
}
