// What the tray says about the devices as a whole: failing by the offline warning's rule,
// all stopped, or running.
#include "shell_core/tray_status.h"

#include <gtest/gtest.h>

using namespace shell;

TEST(TrayStatusTest, Table) {
  struct Case {
    const char* name;
    std::vector<DeviceRunT> devices;
    TrayStatusT want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no devices", {}, {TrayLevel::Stopped, 0, 0, 0}, "没有设备"},
      {"all stopped or unknown",
       {{"stopped", "ok"}, {"", ""}},
       {TrayLevel::Stopped, 0, 0, 2},
       "所有设备均已停止"},
      {"one connected", {{"started", "ok"}, {"stopped", "ok"}}, {TrayLevel::Running, 0, 1, 2},
       "1 / 2 台设备运行中"},
      {"sleeping and starting run", {{"sleeping", "ok"}, {"starting", "pending"}},
       {TrayLevel::Running, 0, 2, 2}, "2 / 2 台设备运行中"},
      {"box offline", {{"started", "boxOfflineNotExist"}, {"started", "ok"}},
       {TrayLevel::Failing, 1, 2, 2}, "1 台设备连接失败"},
      {"broker and box unreachable",
       {{"started", "connBrokerFail"}, {"started", "connBoxFail"}},
       {TrayLevel::Failing, 2, 2, 2}, "2 台设备连接失败"},
      // The offline warning's rule: a refused account or a stopped device is no outage.
      {"wrong password is not failing", {{"started", "boxPasswordErr"}},
       {TrayLevel::Running, 0, 1, 1}, "1 / 1 台设备运行中"},
      {"stopped after a failure", {{"stopped", "connBrokerFail"}}, {TrayLevel::Stopped, 0, 0, 1},
       "所有设备均已停止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayStatusT got = trayStatus(c.devices);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(trayToolTip("远程连接工具", got), std::string("远程连接工具\n") + c.line);
  }
}
