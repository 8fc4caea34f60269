#pragma once
// The main window as the tests build it: a fresh registry and controller, the Qt
// dispatcher, the window and its dialogs, all on the Qt platform of the test run
// (offscreen by default), and taken down in the right order.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "config/agent_config.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/qt_dispatcher.h"
#include "shell/window_memory.h"
#include "shell_core/shell_app.h"
#include "tests/testsupport/fixtures.h"

namespace testsupport {

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    opts_.configPath = dir_ + "/agentConfig.json";
    shell::clearWindowMemory();  // every test starts as a first run
  }
  void TearDown() override {
    dialogs_.reset();
    window_.reset();
    app_.reset();
    controller_.reset();
    ui_.reset();
    registry_.reset();
  }

  // Saves cfg as the agent's configuration and builds the window over it with its
  // dialogs set; the caller sets the dialogs' hooks and shows the window.
  void makeWindow(const config::AgentConfigT& cfg, const shell::CommandLine& cl = stopLine()) {
    ASSERT_FALSE(config::saveConfig(opts_.configPath, cfg));
    makeWindowOverFile(cl);
  }
  // The same over whatever the configuration file holds (or its absence).
  void makeWindowOverFile(const shell::CommandLine& cl = stopLine()) {
    registry_ = std::make_unique<core::Registry>(coreCtx_);
    ui_ = std::make_unique<shell::QtDispatcher>(qApp);
    controller_ = std::make_unique<shell::Controller>(*registry_, *ui_, opts_);
    // The program's start-up sequence, then its window.
    app_ = std::make_unique<shell::ShellApp>(*controller_, cl);
    ASSERT_TRUE(app_->start([this] {
      if (window_) window_->exitApp();
    }));
    window_ = std::make_unique<shell::TForm1>(*controller_, cl, app_->windowStart());
    app_->attachWindow(*window_, shell::TForm1::loginEntryName());
    window_->firstShown = [this](const std::function<void()>& ownSteps) {
      app_->startDevices(ownSteps);
    };
    dialogs_ = std::make_unique<shell::Dialogs>(window_.get());
    window_->setDialogs(dialogs_.get());
  }

  // A command line that keeps the devices stopped.
  static shell::CommandLine stopLine() {
    shell::CommandLine cl;
    cl.stop = true;
    return cl;
  }

  // Made by makeWindow, taken down by TearDown.
  std::unique_ptr<core::Registry> registry_;
  std::unique_ptr<shell::QtDispatcher> ui_;
  std::unique_ptr<shell::Controller> controller_;
  std::unique_ptr<shell::ShellApp> app_;
  std::unique_ptr<shell::TForm1> window_;
  std::unique_ptr<shell::Dialogs> dialogs_;
  // A folder of the test's own, and the controller's options (set them before makeWindow).
  std::string dir_;
  shell::ControllerOptions opts_;
  // The registry's core (no broker link unless a test sets one before makeWindow).
  core::CoreContext coreCtx_;
};

}  // namespace testsupport
