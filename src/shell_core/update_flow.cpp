#include "shell_core/update_flow.h"

#include "support/logger.h"
#include "support/settings.h"
#include "support/sysutil.h"

namespace shell {

namespace {

constexpr int64_t kUnknownSizeStep = 256 * 1024;  // label refresh without a known size

}  // namespace

void runUpdateFlow(update::Updater& updater, UiDispatcher& ui,
                   const std::function<ShellView*()>& view,
                   const std::function<void()>& exitRequest, bool headless,
                   const UpdateOptions& opts) {
  auto onView = [&](const std::function<void(ShellView&)>& fn) {
    ui.invoke([&] {
      if (ShellView* v = view()) fn(*v);
    });
  };

  update::CheckResult r = updater.CheckUpdate(update::kUpdateType);
  if (r.err) logx::print("updater.CheckUpdate err", r.err);
  if (!r.found) return;

  net::Error exeErr;
  std::string exe = updater.exePath(exeErr);
  if (opts.packaged ? opts.packaged(exe) : update::installedByPackageManager(exe)) {
    // The package manager owns this file: tell, do not replace.
    logx::print("new version available through the package manager:", r.current, "->",
                r.chosen.Version);
    if (!headless)
      onView([&](ShellView& v) {
        v.showMessage("提示",
                      logx::format("检测到新版本 %s，请通过系统的软件包管理器更新。\n\n%s",
                                   {r.chosen.Version, r.description}),
                      MsgIcon::Information);
      });
    return;
  }
  if (headless && !r.forced) {
    logx::print("new version available, not installed without a person:", r.current, "->",
                r.chosen.Version);
    return;
  }
  if (!r.forced) {
    bool ok = false;
    onView([&](ShellView& v) {
      ok = v.askOkCancel("提示", logx::format("检测到新版本, 是否更新？\n\n%s", {r.description}));
    });
    if (!ok) return;
  }

  onView([](ShellView& v) { v.openProgress(); });
  int lastStep = -2;
  int64_t lastWritten = 0;
  update::ProgressFn progress = [&](int64_t total, int64_t written) {
    int percent = update::progressPercent(total, written);
    bool known = percent >= 0;
    // A display gets every percent, the headless log every tenth; without a known size,
    // every 256 KiB.
    int step = headless && known ? percent / 10 : percent;
    if (known ? step == lastStep : written - lastWritten < kUnknownSizeStep) return;
    lastStep = step;
    lastWritten = written;
    std::string label = update::progressLabel(percent, written);
    if (headless) {
      logx::print("update download", label);
      return;
    }
    // Not waited for: the download never waits for the display.
    ui.post([&view, percent, label] {
      if (ShellView* v = view()) v->setProgress(percent, label);
    });
  };
  update::StartResult s = updater.StartUpdate(r.chosen, progress, opts.restartArgs);
  // Closed after the download in every case, also when it ended before the dialog
  // was drawn: the close is queued behind the open.
  onView([](ShellView& v) { v.closeProgress(); });

  if (s.exitNeeded) {
    if (s.err) logx::print("start new version err", s.err);
    logx::print("update quitting");
    ui.invoke([&] {
      if (exitRequest) exitRequest();
    });
    return;
  }
  if (!s.err) return;
  logx::print("download err", s.err);
  if (headless || updater.cancelled()) return;
  onView([](ShellView& v) {
    v.showMessage("错误", "更新失败，请稍后重试，或进入下载站重新下载", MsgIcon::Error);
  });
  std::string page = opts.downloadPage ? *opts.downloadPage : support::settings().downloadPageUrl;
  if (page.empty()) return;
  if (opts.openUrl) {
    opts.openUrl(page);
  } else if (net::Error e = support::OpenBrowser(page)) {
    logx::print("open download page err", e);
  }
}

}  // namespace shell
