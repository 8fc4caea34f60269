#include "shell_core/desktop_actions.h"

#include "platform/platform.h"
#include "platform/system.h"
#include "support/logger.h"
#include "support/sysutil.h"

namespace shell {

net::Error setStartAtLogin(bool on, const std::string& localizedName,
                           const std::vector<std::string>& args) {
  std::string err;
  std::string exe = platform::executablePath(err);
  if (exe.empty()) logx::print("ERR: fail to get exePath", err);
  support::AutoStartLabel label{kDisplayName, {}};
  if (!localizedName.empty()) label.localized.push_back({"zh_CN", localizedName});
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + platform::quoteExecArg(a);
  net::Error e = support::SetAutoStart(kAutoStartName, exe, line, on, label);
  logx::print("SetAutoStart", on, e ? e.text : "");
  return e;
}

bool startsAtLogin() {
  std::string err;
  return support::IsAutoStart(kAutoStartName, platform::executablePath(err)).enabled;
}

net::Error openLogFolder(std::string& dir) {
  dir = logx::LogFolder();
  if (dir.empty()) dir = logx::GetLogDir();
  std::string err;
  // A failed mkdir is only logged: the open is still tried, and its result alone decides what is
  // returned.
  if (!platform::mkdirAll(dir, err)) logx::print("onOpenLogDir MkdirAll err", err);
  std::string startErr;
  if (!platform::startDetached({"xdg-open", dir}, "", startErr)) {
    logx::print("onOpenLogDir", dir, startErr);
    return {net::ErrKind::Other, startErr};
  }
  return {};
}

}  // namespace shell
