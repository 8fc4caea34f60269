#include "shell_core/tray_status.h"

namespace shell {

namespace st = core::state;

TrayStatusT trayStatus(const std::vector<DeviceRunT>& devices) {
  TrayStatusT s;
  s.total = static_cast<int>(devices.size());
  for (const DeviceRunT& d : devices) {
    if (d.run.empty() || d.run == st::kStopped) continue;
    ++s.running;
    if (d.run == st::kStarted &&
        (d.device == st::kBoxOfflineNotExist || d.device == st::kConnBoxFail ||
         d.device == st::kConnBrokerFail))
      ++s.failing;
  }
  s.level = s.failing > 0 ? TrayLevel::Failing
            : s.running > 0 ? TrayLevel::Running
                            : TrayLevel::Stopped;
  return s;
}

std::string trayToolTip(const std::string& caption, const TrayStatusT& s) {
  std::string line;
  switch (s.level) {
    case TrayLevel::Failing:
      line = std::to_string(s.failing) + " 台设备连接失败";
      break;
    case TrayLevel::Running:
      line = std::to_string(s.running) + " / " + std::to_string(s.total) + " 台设备运行中";
      break;
    case TrayLevel::Stopped:
      line = s.total == 0 ? "没有设备" : "所有设备均已停止";
      break;
  }
  return caption + "\n" + line;
}

}  // namespace shell
