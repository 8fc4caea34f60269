// nordwick-ctl against a control pipe server: readable and raw output, exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "session/control_server.h"
#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

struct Host : session::SessionHost, session::ControlHost {
  std::vector<session::DeviceEntryView> deviceEntries() override {
    return {{0, "box1", "on_demand", 600}};
  }
  void startDevice(int) override {}
  void stopLatencyCheck(const std::string&) override {}
  void exitApp() override {}
  void showWindow() override { ++shows; }
  void stopAll() override {}
  void startAll() override {}
  net::Error reload() override { return {}; }
  session::PolicyChange setDevicePolicy(const std::string&, const std::string&,
                                        long long) override {
    return {};
  }
  std::atomic<int> shows{0};
};

// Runs nordwick-ctl; returns its exit status and its first output lines.
int runCtl(const std::vector<std::string>& args, std::vector<std::string>& out) {
  std::vector<std::string> argv{testsupport::ctlExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess p;
  if (p.start(argv)) return -1;
  std::string line;
  while (p.readLine(line, 30s)) out.push_back(line);
  int st = p.wait(30s);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(Ctl, SendsRequestsAndReportsTheOutcome) {
  std::string dir = testsupport::tempDir();
  std::string prefix = "nordwick-ctltool-" + std::to_string(::getpid()) + "-";
  std::ofstream(dir + "/settings.json") << R"({"pipePrefix":")" << prefix << R"("})";
  ::setenv("AGENT_SETTINGS", (dir + "/settings.json").c_str(), 1);
  support::Settings s;
  s.pipePrefix = prefix;
  support::setSettings(s);

  std::vector<std::string> out;
  EXPECT_EQ(runCtl({"show"}, out), 3);  // no agent yet

  auto a = testsupport::makeAgentEnv();
  ASSERT_TRUE(a);
  Host host;
  session::SessionManager sessions(host, *a->registry, a->clock);
  session::ControlServer server(host, sessions);
  ASSERT_FALSE(server.initPipe());

  out.clear();
  EXPECT_EQ(runCtl({"show"}, out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "ok: ok");
  EXPECT_EQ(host.shows.load(), 1);

  out.clear();
  EXPECT_EQ(runCtl({"state", "box1"}, out), 0);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "ok: ok");
  EXPECT_EQ(out[1], "  activeSessionCount: 0");

  out.clear();
  EXPECT_EQ(runCtl({"--json", "state", "nope"}, out), 1);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(
      out[0],
      R"({"sender":"agent","receiver":"nordwick-ctl","cmd":"ack","id":")" +
          out[0].substr(out[0].find("\"id\":\"") + 6,
                        out[0].find("\",\"ret\"") - out[0].find("\"id\":\"") - 6) +
          R"(","ret":{"code":2101,"msg":"device not found","state":"error","deviceId":"nope"}})");

  out.clear();
  EXPECT_EQ(runCtl({"frobnicate"}, out), 2);
}
