#pragma once
// The update flow of a running agent, on a worker task: ask the update service, then
// (with a person at the window) ask the user, download with the progress dialog and
// hand over to the new build, or tell why not. All display work goes through the UI
// hand-off. Without a display (headless) a found update is only logged, unless it is
// forced. A program installed by the package manager never replaces its own file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell_core/handoff.h"
#include "shell_core/shell_view.h"
#include "update/updater.h"

namespace shell {

struct UpdateOptions {
  // The updater's addresses and trust; unset: from the deployment settings.
  std::optional<update::UpdaterConfig> updater;
  // Opened after a failed update; unset: the deployment settings' download page.
  std::optional<std::string> downloadPage;
  // Opens a page in the browser; empty: support::OpenBrowser.
  std::function<void(const std::string&)> openUrl;
  // Options the restarted build is started with again (restartArgs of the command line).
  std::vector<std::string> restartArgs;
  // Whether the system's package manager owns the executable; empty:
  // update::installedByPackageManager.
  std::function<bool(const std::string&)> packaged;
};

// Runs the whole flow in the calling worker. view() returns the display (null:
// headless) and is called on the UI thread only. exitRequest is this front end's real
// exit, run on the UI thread once the new build has been started.
void runUpdateFlow(update::Updater& updater, UiDispatcher& ui,
                   const std::function<ShellView*()>& view,
                   const std::function<void()>& exitRequest, bool headless,
                   const UpdateOptions& opts);

}  // namespace shell
