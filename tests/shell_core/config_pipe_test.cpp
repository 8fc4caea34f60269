// The configuration file behind the control pipe, with real files and the real pipe: a
// reload that loads nothing and a policy change that cannot be saved are answered as
// failures, and a file that could not be loaded is never written over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "session/pipe.h"
#include "shell_core/controller.h"
#include "support/settings.h"
#include "tests/shell_core/recording_view.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

class ConfigPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    support::Settings s;
    s.pipePrefix = "nordwick-cfgpipe-" + std::to_string(::getpid()) + "-";
    support::setSettings(s);
    path_ = testsupport::tempDir() + "/agentConfig.json";
    opts_.configPath = path_;
    opts_.pickIp = [](const std::vector<int>&, const std::vector<std::string>&) {
      return testsupport::loopbackHost(62);
    };
    opts_.pickPort = [](int first, int) { return first; };
  }
  void TearDown() override {
    ctl_.reset();
    ui_.reset();
  }

  static config::AgentConfigT oneDevice(const std::string& policy) {
    config::ProxyInfoT e;
    e.DeviceId = "box1";
    e.DeviceKey = "pw";
    e.ConnectPolicy = policy;
    e.LocalIp = "127.8.8.1";
    config::AgentConfigT cfg;
    cfg.ProxyList = std::vector<config::ProxyInfoT>{e};
    return cfg;
  }

  // The controller with its control pipe, and the first load as the window makes it.
  shell::ConfigLoadStatus open() {
    ui_ = std::make_unique<shell::ThreadDispatcher>();
    ctl_ = std::make_unique<shell::Controller>(registry_, *ui_, opts_);
    ctl_->startControlPipe();
    shell::ConfigLoadStatus st;
    EXPECT_TRUE(ui_->invoke([&] {
      ctl_->setView(&view_);
      st = ctl_->reloadConfig();
    }));
    return st;
  }

  // The "ret" object of the reply to a request.
  nlohmann::json ask(const std::string& request) {
    auto [reply, err] = session::pipeRequest(session::kControlPipe, request + "\n", 30s);
    EXPECT_FALSE(err) << err.text;
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    EXPECT_TRUE(j.is_object()) << reply;
    return j.is_object() ? j.value("ret", nlohmann::json::object()) : nlohmann::json::object();
  }

  std::string path_;
  core::Registry registry_{core::CoreContext{}};
  shell::ControllerOptions opts_;
  testsupport::RecordingView view_;
  std::unique_ptr<shell::ThreadDispatcher> ui_;
  std::unique_ptr<shell::Controller> ctl_;
};

}  // namespace

// A damaged file: the start says so, "reload" answers an error while it stays damaged,
// no save writes over it (the record in memory is empty, the file holds the user's
// devices), and once it is mended a reload takes it and saves work again.
TEST_F(ConfigPipe, DamagedFileIsReportedAndNeverWrittenOver) {
  const std::string damaged = R"({"proxyList":[{"deviceId":"box1","password":"pw",)";
  std::ofstream(path_, std::ios::binary) << damaged;
  shell::ConfigLoadStatus st = open();
  EXPECT_FALSE(st.ok);
  EXPECT_TRUE(st.fileKept);
  EXPECT_NE(st.err.text.find("not a valid configuration"), std::string::npos) << st.err.text;

  nlohmann::json ret = ask(R"({"cmd":"reload"})");
  EXPECT_EQ(ret.value("code", 0), 2001) << ret;
  EXPECT_EQ(ret.value("state", ""), "error");
  EXPECT_EQ(ret.value("msg", "").rfind("config not loaded: ", 0), 0u) << ret;

  // The check boxes and an added device save the record; none of it reaches the file.
  EXPECT_TRUE(ui_->invoke([&] {
    ctl_->setAutoStart(true);
    ctl_->setWarnOffline(true);
    EXPECT_EQ(ctl_->addServer("box2", "pw2", "keepalive"), shell::AddOutcome::Added);
  }));
  EXPECT_TRUE(ctl_->saveConfig());
  EXPECT_EQ(testsupport::readFile(path_), damaged);

  ASSERT_FALSE(config::saveConfig(path_, oneDevice("keepalive")));
  ret = ask(R"({"cmd":"reload"})");
  EXPECT_EQ(ret.value("code", -1), 0) << ret;
  ASSERT_EQ(ctl_->indexOf("box1"), 0);
  EXPECT_TRUE(ui_->invoke([&] { ctl_->setAutoStart(true); }));
  EXPECT_TRUE(config::loadConfig(path_).first.AutoStart);
}

// A reload with no file at all loads nothing either: an error, the list as it was.
TEST_F(ConfigPipe, ReloadWithoutAFileKeepsTheListAndSaysSo) {
  ASSERT_FALSE(config::saveConfig(path_, oneDevice("keepalive")));
  ASSERT_TRUE(open().ok);
  ASSERT_TRUE(std::filesystem::remove(path_));
  nlohmann::json ret = ask(R"({"cmd":"reload"})");
  EXPECT_EQ(ret.value("code", 0), 2001) << ret;
  EXPECT_EQ(ctl_->indexOf("box1"), 0);
}

// A policy change whose save fails (the file's place is taken by a folder, which stops
// the save for root too) is answered as a failure and not made; once the save can
// succeed the same change is made and is in the file.
TEST_F(ConfigPipe, PolicyChangeThatCannotBeSavedIsRefused) {
  ASSERT_FALSE(config::saveConfig(path_, oneDevice("keepalive")));
  ASSERT_TRUE(open().ok);
  ASSERT_TRUE(std::filesystem::remove(path_));
  ASSERT_TRUE(std::filesystem::create_directory(path_));

  const std::string change =
      R"({"cmd":"set_device_policy","params":{"deviceId":"box1","connectPolicy":"on_demand","idleDisconnectSec":600}})";
  nlohmann::json ret = ask(change);
  EXPECT_EQ(ret.value("code", 0), 2001) << ret;
  EXPECT_EQ(ret.value("state", ""), "error");
  EXPECT_EQ(ret.value("deviceId", ""), "box1");
  EXPECT_EQ(ret.value("msg", "").rfind("config not saved: ", 0), 0u) << ret;
  ret = ask(R"({"cmd":"query_device_state","params":{"deviceId":"box1"}})");
  EXPECT_EQ(ret["data"].value("connectPolicy", ""), "keepalive") << ret;
  EXPECT_EQ(ctl_->config().ProxyList->at(0).IdleDisconnectSec, 0);

  ASSERT_TRUE(std::filesystem::remove(path_));
  ret = ask(change);
  EXPECT_EQ(ret.value("code", -1), 0) << ret;
  EXPECT_EQ(ret["data"].value("idleDisconnectSec", 0), 600) << ret;
  auto [saved, ok] = config::loadConfig(path_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(saved.ProxyList->at(0).ConnectPolicy, "on_demand");
  EXPECT_EQ(saved.ProxyList->at(0).IdleDisconnectSec, 600);
}
