#include "shell_core/controller.h"

#include "core/broker.h"
#include "shell_core/address_pick.h"
#include "shell_core/desktop_actions.h"
#include "shell_core/session_control.h"
#include "support/logger.h"

namespace shell {

namespace {

// Fills only the hooks the caller left empty, so a caller can replace them one by one and later
// code can call them without a check.
ControllerOptions withDefaults(ControllerOptions opts) {
  if (!opts.pickIp) opts.pickIp = PickOneValidIP;
  if (!opts.pickPort) opts.pickPort = PickOneValidPort;
  if (!opts.listIfaces) opts.listIfaces = box::GetIfaceList;
  return opts;
}

}  // namespace

Controller::Controller(core::Registry& registry, UiDispatcher& ui, ControllerOptions opts)
    : opts_(withDefaults(std::move(opts))),
      devices_(opts_.configPath),
      ctx_(registry, ui, devices_, opts_, opts_.clock ? *opts_.clock : net::WallClock::system()),
      rows_(ctx_),
      orch_(ctx_, rows_),
      edits_(ctx_, orch_, rows_),
      reload_(ctx_, orch_, rows_) {}

Controller::~Controller() {
  rows_.detachHooks();
  orch_.close();
  {
    // A startUpdateCheck that stored its updater before this lock is cancelled here; one that
    // comes later sees closing_ and starts nothing.
    std::lock_guard<std::mutex> lk(updaterMu_);
    closing_ = true;
    if (updater_) updater_->cancel();
  }
  // No latency round begins from here on; the timer ends.
  rows_.latency().close();
  ctx_.ui.close();
  // Pipe workers waiting for the UI thread have been released by the close above.
  if (sessionControl_) sessionControl_->stop();
  // Tasks may still use the members, so they must end before any member is destroyed.
  ctx_.workers.join();
}

// ---- Start-up steps filled in by the session-control and updater modules -----------------

void Controller::ensureSessionControl() {
  if (sessionControl_) return;
  sessionControl_ = std::make_unique<SessionControl>(*this, [this] {
    if (exitRequest_) exitRequest_();
  });
  session::SessionManager& s = sessionControl_->sessions();
  reload_.setSessions({[&s](const std::string& id) { return s.activeSessionCount(id); },
                       [&s](const std::string& id) { s.forgetDevice(id); }});
}

void Controller::setDiagnosis(std::unique_ptr<session::DiagnosisSource> d) {
  ensureSessionControl();
  sessionControl_->setDiagnosis(d.get());
  diagnosis_ = std::move(d);
}

bool Controller::claimSingleInstance() {
  ensureSessionControl();
  // Posted rather than called directly, because showFront must run on the UI thread.
  return sessionControl_->claimSingleInstance([this] { ctx_.ui.post([this] { showFront(); }); });
}

void Controller::startSessionWatcher() {
  ensureSessionControl();
  sessionControl_->startWatcher();
}

void Controller::stopSessionWatcher() {
  // Creates nothing, so gracefulShutdown can call it when no watcher was ever started.
  if (sessionControl_) sessionControl_->stopWatcher();
}

void Controller::startControlPipe() {
  ensureSessionControl();
  sessionControl_->startControlPipe();
}

void Controller::showFront() {
  if (ShellView* v = ctx_.display()) v->showFront();
}

void Controller::startUpdateCheck() {
  update::UpdaterConfig uc = opts_.update.updater ? *opts_.update.updater
                                                  : update::configFromSettings(support::settings());
  if (uc.serviceUrl.empty()) {
    logx::print("update check off: no update service address");
    return;
  }
  auto u = std::make_shared<update::Updater>(uc);
  {
    std::lock_guard<std::mutex> lk(updaterMu_);
    // updater_ is never reset, so a second call ends here.
    if (closing_ || updater_) return;
    updater_ = u;
  }
  // The task holds its own reference to the updater, and it is handed a way to ask for the display
  // instead of a stored pointer.
  spawn([this, u] {
    runUpdateFlow(
        *u, ctx_.ui, [this] { return ctx_.display(); },
        [this] {
          if (exitRequest_) exitRequest_();
        },
        opts_.headless, opts_.update);
  });
}

// ---- Configuration owner ----------------------------------------------------------------

ConfigLoadStatus Controller::reloadConfig() {
  config::AgentConfigT before = devices_.snapshot();
  config::ConfigLoad l = devices_.load();
  ConfigLoadStatus status{l.ok, l.fileKept, l.err};
  if (!firstLoad_.isSet()) {
    // The start: nothing runs yet, the rows are all new.
    rows_.resetRows(devices_.snapshot());
  } else if (l.ok) {
    status.applyTicket = reload_.apply(before, devices_.snapshot());
  }
  firstLoad_.set();
  if (l.ok && l.cfg.ConnTimeout > 0) {
    core::setBrokerConnTimeout(std::chrono::milliseconds(l.cfg.ConnTimeout));
    logx::print("SetConnTimeout", l.cfg.ConnTimeout);
  }
  return status;
}

void Controller::setAutoStart(bool on) {
  devices_.updateRecord([on](config::AgentConfigT& c) { c.AutoStart = on; });
}

void Controller::setWarnOffline(bool on) {
  devices_.updateRecord([on](config::AgentConfigT& c) { c.WarnOffline = on; });
  // With the warning on, the rounds go on while the window is in the background.
  rows_.latency().recheck();
}

bool Controller::isSleepCandidate(const std::string& deviceId) const {
  std::optional<config::ProxyInfoT> e = devices_.find(deviceId);
  return e && LatencyRounds::isSleepCandidate(*e);
}

// ---- Exit ---------------------------------------------------------------------------------------

void Controller::gracefulShutdown() {
  stopSessionWatcher();
  logx::print("graceful shutdown: stopping all agents...");
  orch_.shutdown();
}

// ---- Desktop integration (the window's start-at-login box and log folder) ----------------

void Controller::setStartAtLogin(bool on, const std::string& localizedName) {
  shell::setStartAtLogin(on, localizedName, opts_.startAtLoginArgs);
  setAutoStart(on);
}

void Controller::syncStartAtLogin(const std::string& localizedName) {
  bool want = config().AutoStart;
  if (startsAtLogin() != want) setStartAtLogin(want, localizedName);
}

net::Error Controller::openLogFolder(std::string& dir) { return shell::openLogFolder(dir); }

}  // namespace shell
