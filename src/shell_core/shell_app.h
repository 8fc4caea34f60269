#pragma once
// The agent's one start-up sequence, run by the window and by --headless alike:
//
//   1. the single-instance guard (a refused start ends here);
//   2. the session tables, the idle/keepalive watcher and the control pipe;
//   3. the registry's change hooks;
//   4. the configuration file;
//   -- the window, if any, is built from what step 4 loaded and becomes the view --
//   5. the update check;
//   6. start-all, unless -stop.
//
// The deployment settings, the agent core and its network watcher come before it
// (AgentCore): the guard's pipe name depends on the settings. Steps 5 and 6 run when the
// front end is up: at the window's first show, at once without a window. Between them
// the front end may run its own first-show steps (the window's -tray and -min, its
// message about a configuration file it could not use).
#include <functional>
#include <string>
#include <vector>

#include "shell_core/command_line.h"
#include "shell_core/controller.h"
#include "shell_core/shell_view.h"

namespace shell {

// What the window shows when it is built: it makes its widgets from this and starts
// nothing itself.
struct WindowStart {
  std::vector<RowT> rows;  // one per device entry, in the record's order
  bool autoStart = false;
  bool warnOffline = false;
  ConfigLoadStatus load;  // a file that is there but could not be used: said at first show
};

class ShellApp {
 public:
  ShellApp(Controller& controller, const CommandLine& cl);
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // Steps 1 to 4. exitRequest is what a control pipe "exit" does in this front end (run
  // on the UI thread). False when another instance runs: it has been asked to show
  // itself, and this process ends without starting anything. Call before the UI
  // thread's loop runs, or on it.
  bool start(std::function<void()> exitRequest);
  const ConfigLoadStatus& configLoad() const { return load_; }

  // The window's start: what it shows, then, once it is built, it becomes the view and
  // the start-at-login entry follows the stored choice (caption: the window's caption).
  WindowStart windowStart() const;
  void attachWindow(ShellView& view, const std::string& caption);

  // Steps 5 and 6, with the front end's own first-show steps between them. Once; UI
  // thread.
  void startDevices(const std::function<void()>& frontEndSteps = {});

 private:
  Controller& c_;
  CommandLine cl_;
  ConfigLoadStatus load_;
  bool devicesStarted_ = false;
};

}  // namespace shell
