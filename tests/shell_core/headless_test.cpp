// The program in headless mode against the test deployment: a relative --config is
// taken from the folder the command ran in, the device starts and forwards a print
// job, SIGTERM stops every device and ends the program with 0.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "config/agent_config.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

TEST(Headless, RelativeConfigForwardAndStopOnSigterm) {
  auto env = testsupport::makeBrokerEnv(2);
  ASSERT_TRUE(env);
  ASSERT_FALSE(env->box->addWebPort(8080));
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env->box->host();
  d.portRemap[80] = 8080;
  env->broker->setDevice("box1", d);
  std::string dir = testsupport::tempDir();
  std::filesystem::create_directories(dir + "/conf");
  {
    // Pipes of its own: with the default names the single-instance guard is the one of
    // any other agent on the machine (another checkout's test run, say).
    std::ofstream s(dir + "/settings.json");
    s << R"({"brokerZone": "print.test", "caFile": ")" << env->pki.caFile
      << R"(", "useSystemResolver": false, "discoveryInterfaces": ["lo"], "pipePrefix": ")" << dir
      << R"(/"})";
  }
  config::AgentConfigT cfg;
  config::ProxyInfoT e;
  e.DeviceId = "box1";
  e.DeviceKey = "pw";
  e.LocalIp = testsupport::loopbackHost(70);
  e.WebPort = 28000;
  e.PortMap = std::map<int, int>{{9100, 9100}};
  e.PortChecked = true;
  e.Mems = 1024;
  e.OverviewJson = "{}";
  cfg.ProxyList = std::vector<config::ProxyInfoT>{e};
  ASSERT_FALSE(config::saveConfig(dir + "/conf/agentConfig.json", cfg));

  std::string broker = env->broker->addr();
  setenv("WRAPPER_IP", broker.substr(0, broker.rfind(':')).c_str(), 1);
  setenv("AGENT_SETTINGS", (dir + "/settings.json").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/home").c_str(), 1);
  ASSERT_EQ(::chdir(dir.c_str()), 0);  // the folder the command runs in

  testsupport::ChildProcess agent;
  ASSERT_FALSE(
      agent.start({testsupport::agentExe(), "--headless", "--config", "conf/agentConfig.json"}));
  std::string line, out;
  bool ready = false;
  while (!ready && agent.readLine(line, 60s)) {
    out += line + "\n";
    ready = line.find("agent ready; 1 devices") != std::string::npos;
  }
  ASSERT_TRUE(ready) << out;  // box1 came from conf/ under the run folder

  std::string job = testsupport::randomBytes(300000, 11);
  auto c = net::dialTcp(e.LocalIp + ":9100", net::deadlineAfter(10s));
  ASSERT_FALSE(c.err) << c.err.text << "\n" << out;
  ASSERT_FALSE(net::writeAll(*c.conn, job));
  c.conn->close();
  ASSERT_TRUE(env->box->waitEnded(9100, 1, 30s));
  auto got = env->box->received(9100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].crc, testsupport::crc32Of(job));

  ::kill(agent.pid(), SIGTERM);
  bool graceful = false;
  while (agent.readLine(line, 30s))
    graceful =
        graceful || line.find("graceful shutdown: stopping all agents...") != std::string::npos;
  EXPECT_TRUE(graceful);
  int status = agent.wait(30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
