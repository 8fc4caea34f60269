// The one start-up sequence without a window, with real files and the real guard: a
// second start is refused before it loads anything; the first hands the window the
// loaded record; the update check starts before the front end's own steps and start-all
// after them, and -stop leaves start-all out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "shell_core/handoff.h"
#include "shell_core/shell_app.h"
#include "config/agent_config.h"
#include "support/settings.h"
#include "tests/testsupport/fixtures.h"

namespace {

class ShellAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::Settings s;
    s.pipePrefix = "nordwick-shellapp-" + std::to_string(::getpid()) + "-";
    support::setSettings(s);
    opts_.configPath = testsupport::tempDir() + "/agentConfig.json";
    config::ProxyInfoT kept, onDemand;
    kept.DeviceId = "box1";
    kept.Remark = "front desk";
    kept.LocalIp = "127.8.8.1";
    kept.ConnectPolicy = "keepalive";
    onDemand = kept;
    onDemand.DeviceId = "box2";
    onDemand.Remark = "";
    onDemand.LocalIp = "127.8.8.2";
    onDemand.ConnectPolicy = "on_demand";
    cfg_.ProxyList = std::vector<config::ProxyInfoT>{kept, onDemand};
    cfg_.AutoStart = true;
    cfg_.WarnOffline = true;
    ASSERT_FALSE(config::saveConfig(opts_.configPath, cfg_));
  }
  void TearDown() override {
    for (auto& c : controllers_) c.reset();
    ui_.reset();
  }
  shell::Controller& controller() {
    controllers_.push_back(std::make_unique<shell::Controller>(registry_, *ui_, opts_));
    return *controllers_.back();
  }

  core::Registry registry_{core::CoreContext{}};
  std::unique_ptr<shell::ThreadDispatcher> ui_ = std::make_unique<shell::ThreadDispatcher>();
  shell::ControllerOptions opts_;
  config::AgentConfigT cfg_;
  std::vector<std::unique_ptr<shell::Controller>> controllers_;
};

TEST_F(ShellAppTest, SecondStartIsRefusedBeforeItLoadsAnything) {
  shell::CommandLine cl;
  cl.stop = true;
  shell::Controller& first = controller();
  shell::ShellApp firstApp(first, cl);
  ASSERT_TRUE(firstApp.start([] {}));
  EXPECT_TRUE(firstApp.configLoad().ok);

  shell::Controller& second = controller();
  shell::ShellApp secondApp(second, cl);
  EXPECT_FALSE(secondApp.start([] {}));
  EXPECT_FALSE(secondApp.configLoad().ok);
  EXPECT_FALSE(second.config().ProxyList.has_value());
}

TEST_F(ShellAppTest, TheWindowIsHandedTheLoadedRecord) {
  shell::CommandLine cl;
  shell::ShellApp app(controller(), cl);
  ASSERT_TRUE(app.start([] {}));
  shell::WindowStart w = app.windowStart();
  EXPECT_TRUE(w.load.ok);
  EXPECT_TRUE(w.autoStart);
  EXPECT_TRUE(w.warnOffline);
  ASSERT_EQ(w.rows.size(), 2u);
  EXPECT_EQ(w.rows[0], shell::initialRow("box1", "front desk", "127.8.8.1", "keepalive"));
  EXPECT_EQ(w.rows[1], shell::initialRow("box2", "", "127.8.8.2", "on_demand"));
}

TEST_F(ShellAppTest, UpdateCheckThenFrontEndStepsThenStartAll) {
  struct Case {
    bool stop;
    bool startAll;  // start-all has run once startDevices returns
  };
  // Nothing to dial: start-all runs through the list without starting a device.
  for (auto& e : *cfg_.ProxyList) e.ConnectPolicy = "on_demand";
  ASSERT_FALSE(config::saveConfig(opts_.configPath, cfg_));
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.stop ? "-stop" : "no -stop");
    support::Settings s = support::settings();
    s.pipePrefix += c.stop ? "stop-" : "run-";  // a guard of the case's own
    support::setSettings(s);
    shell::CommandLine cl;
    cl.stop = c.stop;
    shell::Controller& ctl = controller();
    shell::ShellApp app(ctl, cl);
    ASSERT_TRUE(app.start([] {}));
    testsupport::LogCapture log;
    int stepsRun = 0;
    bool updateBefore = false, startAllBefore = true;
    ASSERT_TRUE(ui_->invoke([&] {
      app.startDevices([&] {
        ++stepsRun;
        // No update service is set: the check says so as it starts.
        updateBefore = log.contains("update check off");
        startAllBefore = ctl.isAgentStart();
      });
      app.startDevices([&] { ++stepsRun; });  // once only
    }));
    EXPECT_EQ(stepsRun, 1);
    EXPECT_TRUE(updateBefore);
    EXPECT_FALSE(startAllBefore);
    EXPECT_EQ(ctl.isAgentStart(), c.startAll);
    if (c.startAll) {
      ASSERT_TRUE(ctl.waitButtons([](const shell::ButtonsT& b) { return b.stopEnabled; },
                                  std::chrono::seconds(60)));
      ASSERT_TRUE(ui_->invoke([&] { ctl.OnBtnStopClick(); }));
      ctl.waitStopAllFinished();
    }
  }
}

}  // namespace
