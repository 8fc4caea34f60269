/*
 * Runs the start-up in its fixed order. start claims the single instance before anything else and
 * fills load_, which configLoad and windowStart read afterwards; startDevices then acts once,
 * however often it is called.
 */
#include "shell_core/shell_app.h"

#include "shell_core/state_text.h"

namespace shell {

ShellApp::ShellApp(Controller& controller, const CommandLine& cl) : c_(controller), cl_(cl) {}

bool ShellApp::start(std::function<void()> exitRequest) {
  // The guard logs a refused start ("agent has already running, exit now").
  if (!c_.claimSingleInstance()) return false;
  c_.setExitRequest(std::move(exitRequest));
  c_.startSessionWatcher();
  c_.startControlPipe();
  c_.installHooks();
  // invoke waits for the UI thread, so load_ is filled before start returns.
  c_.ui().invoke([this] { load_ = c_.reloadConfig(); });
  return true;
}

WindowStart ShellApp::windowStart() const {
  WindowStart w;
  config::AgentConfigT cfg = c_.config();
  if (cfg.ProxyList)
    for (const auto& e : *cfg.ProxyList)
      w.rows.push_back(initialRow(e.DeviceId, e.Remark, e.LocalIp, e.ConnectPolicy));
  w.autoStart = cfg.AutoStart;
  w.warnOffline = cfg.WarnOffline;
  w.load = load_;
  return w;
}

void ShellApp::attachWindow(ShellView& view, const std::string& caption) {
  c_.setView(&view);
  c_.syncStartAtLogin(caption);
}

void ShellApp::startDevices(const std::function<void()>& frontEndSteps) {
  if (devicesStarted_) return;
  devicesStarted_ = true;
  c_.startUpdateCheck();
  if (frontEndSteps) frontEndSteps();
  // With -stop the update check and the front end's steps have still run; only start-all is left
  // out.
  if (cl_.stop) return;
  c_.OnBtnStartClick();
}

}  // namespace shell
