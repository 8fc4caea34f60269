// The agent program with its window, started as at login (-tray) on a real X server: a
// device whose broker is away at the start is started again by the retry, without a
// click, once the broker is back. Runs under scripts/run-with-tray.sh (the
// agent_window_retry_xvfb test); skipped elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/agent_config.h"
#include "core/forward.h"
#include "net/socket.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::waitUntil;

namespace {

bool onXServer() {
  const char* display = std::getenv("DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return display && *display && platform && std::string(platform) == "xcb";
}

// Runs a program to its end; its exit status (-1 when it did not end) and its output.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  testsupport::ChildProcess p;
  if (p.start(argv)) return -1;
  std::string line;
  while (p.readLine(line, 30s))
    if (out) *out += line + "\n";
  int st = p.wait(30s);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(WindowProgram, StartRetriedUntilTheBrokerIsBackWithoutAClick) {
  if (!onXServer()) GTEST_SKIP() << "needs an X server (run under scripts/run-with-tray.sh)";
  auto env = testsupport::makeBrokerEnv();
  ASSERT_TRUE(env);
  const std::string dir = env->dir;
  const std::string brokerHost = env->broker->addr().substr(0, env->broker->addr().rfind(':'));
  const std::string localIp = testsupport::loopbackHost(60);
  // Short pauses for the test (the deployment's default is 5 s doubling up to 5 min).
  std::ofstream(dir + "/agent-settings.json")
      << R"({"brokerZone":"print.test","caFile":")" << env->pki.caFile
      << R"(","useSystemResolver":false,"dohUrl":"","publicResolvers":[],)"
      << R"("discoveryInterfaces":["lo"],"startRetryFirstMs":1000,"startRetryMaxMs":8000,)"
      << R"("pipePrefix":")" << dir << R"(/"})";
  config::ProxyInfoT dev;
  dev.DeviceId = "box1";
  dev.DeviceKey = "pw";
  dev.ConnectPolicy = "keepalive";
  dev.LocalIp = localIp;
  dev.WebPort = 28000;
  dev.PortMap = std::map<int, int>{{9100, 9100}};
  dev.PortChecked = true;  // probed before: the start goes straight to the listeners
  dev.Mems = 1024;
  dev.OverviewJson = "{}";
  dev.DisableP2P = true;
  config::AgentConfigT cfg;
  cfg.ProxyList = std::vector<config::ProxyInfoT>{dev};
  ASSERT_FALSE(config::saveConfig(dir + "/agentConfig.json", cfg));
  ::setenv("WRAPPER_IP", brokerHost.c_str(), 1);
  ::setenv("AGENT_SETTINGS", (dir + "/agent-settings.json").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/home").c_str(), 1);
  const std::string job = localIp + ":9100";

  ASSERT_FALSE(env->box->addWebPort(8080));
  env->broker->stop();  // the broker is away when the agent starts
  testsupport::ChildProcess agent;
  ASSERT_FALSE(
      agent.start({testsupport::agentExe(), "-tray", "--config", dir + "/agentConfig.json"}));
  // Its console output (the log lines), read so that it never fills the pipe, and kept
  // for the failure messages.
  std::mutex outMu;
  std::string out;
  std::thread drain([&] {
    std::string line;
    while (agent.readLine(line, 600s)) {
      std::lock_guard<std::mutex> lk(outMu);
      out += line + "\n";
    }
  });
  auto output = [&] {
    std::lock_guard<std::mutex> lk(outMu);
    return out;
  };
  struct Reap {
    testsupport::ChildProcess& p;
    std::thread& t;
    ~Reap() {
      if (p.pid() > 0) ::kill(p.pid(), SIGTERM);
      if (p.wait(30s) == -1) p.kill();
      t.join();
    }
  } reap{agent, drain};

  // The start failed and is tried again with the growing pause, several times over.
  ASSERT_TRUE(
      waitUntil([&] { return output().find("- retrying in 8000 ms") != std::string::npos; }, 60s))
      << output();
  EXPECT_GE(countOf(output(), "start of box1 failed: connBrokerFail"), 3u);
  EXPECT_FALSE(core::canConnectPort(job, 1s));
  std::string state;
  run({testsupport::ctlExe(), "state", "box1"}, &state);
  EXPECT_THAT(state, ::testing::HasSubstr("2204"));

  // The broker comes back: the next retry starts the device, and a print job goes through.
  env->broker = std::make_unique<peers::TestBroker>(
      brokerHost, net::TlsServerConfig{env->pki.certFile, env->pki.keyFile});
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env->box->host();
  d.portRemap[80] = 8080;  // the box's web port, which the start's probe dials
  env->broker->setDevice("box1", d);
  ASSERT_FALSE(env->broker->start());
  ASSERT_TRUE(waitUntil([&] { return core::canConnectPort(job, 1s); }, 60s)) << output();
  size_t jobsBefore = env->box->connections(9100);
  auto c = net::dialTcp(job, net::deadlineAfter(10s));
  ASSERT_FALSE(c.err) << c.err.text;
  ASSERT_FALSE(net::writeAll(*c.conn, "print job"));
  c.conn->close();
  ASSERT_TRUE(env->box->waitEnded(9100, jobsBefore + 1, 60s));
  EXPECT_EQ(env->box->received(9100).back().data, "print job");
  state.clear();
  EXPECT_EQ(run({testsupport::ctlExe(), "state", "box1"}, &state), 0) << state;
  EXPECT_THAT(state, ::testing::Not(::testing::HasSubstr("2204")));

  // The window, brought out of the tray, shows the device connected: a grab of the
  // screen for the record (AGENT_SCREENSHOT, else the build folder), taken once the
  // window is on it (the grab differs from the one of the empty screen).
  const std::string grabber = testsupport::binaryDir() + "/tests/shell_screens";
  const char* shotEnv = std::getenv("AGENT_SCREENSHOT");
  const std::string shot =
      shotEnv && *shotEnv ? shotEnv : testsupport::binaryDir() + "/window-retry-recovered.png";
  const std::string empty = dir + "/empty.png";
  ASSERT_EQ(run({grabber, "--grab-screen", empty}), 0);
  ASSERT_EQ(run({testsupport::ctlExe(), "show"}), 0);
  EXPECT_TRUE(waitUntil(
      [&] {
        return run({grabber, "--grab-screen", shot}) == 0 && readFile(shot) != readFile(empty);
      },
      30s));
  std::cout << "screenshot: " << shot << std::endl;
}
