#include "shell_core/session_control.h"

#include "config/agent_config.h"
#include "shell_core/controller.h"
#include "support/logger.h"

namespace shell {

SessionControl::SessionControl(Controller& c, std::function<void()> exitRequest)
    : c_(c),
      exitRequest_(std::move(exitRequest)),
      sessions_(std::make_unique<session::SessionManager>(*this, c.registry(),
                                                          *c.registry().context().clock)) {}

SessionControl::~SessionControl() {
  stop();
  guard_.reset();
}

bool SessionControl::claimSingleInstance(std::function<void()> onShow) {
  session::MutexAppResult r = session::CreateMutexApp(
      session::kMutexPipe, "show",
      [onShow = std::move(onShow)](const std::string& text) {
        logx::print("bring to front:", session::logPrefix(text));
        if (onShow) onShow();
      },
      1);
  if (r.otherInstance) {
    logx::print("agent has already running, exit now");
    return false;
  }
  if (r.err) logx::print("fail to init mutex app", r.err);
  guard_ = std::move(r.guard);
  return true;
}

void SessionControl::startWatcher() {
  if (!watcher_) watcher_ = std::make_unique<session::SessionWatcher>(*sessions_);
}

void SessionControl::stopWatcher() {
  if (watcher_) watcher_->stop();
}

void SessionControl::startControlPipe() {
  if (server_) return;
  server_ = std::make_unique<session::ControlServer>(*this, *sessions_);
  if (server_->initPipe()) server_.reset();
}

void SessionControl::stop() {
  // The pipe's workers may be waiting for the UI thread; the caller must not hold it in
  // a way that keeps them from finishing (the exit path closes the hand-off first).
  if (server_) server_->stop();
  stopWatcher();
}

std::vector<session::DeviceEntryView> SessionControl::deviceEntries() {
  std::vector<session::DeviceEntryView> out;
  config::AgentConfigT cfg = c_.config();
  if (!cfg.ProxyList) return out;
  int i = 0;
  for (const auto& e : *cfg.ProxyList)
    out.push_back({i++, e.DeviceId, config::normalizePolicy(e.ConnectPolicy), e.IdleDisconnectSec});
  return out;
}

void SessionControl::startDevice(const std::string& deviceId) {
  c_.setAndStartServer(deviceId);
}

void SessionControl::stopLatencyCheck(const std::string& deviceId) {
  c_.stopLatencyCheck(deviceId);
}

void SessionControl::waitReady() {
  if (!c_.waitFirstLoad(kFirstLoadWait))
    logx::print("control pipe: configuration still not loaded after", kFirstLoadWait.count(),
                "s, answering anyway");
}

void SessionControl::exitApp() {
  c_.ui().invoke([this] {
    if (exitRequest_) exitRequest_();
  });
}

void SessionControl::showWindow() {
  c_.ui().post([this] { c_.showFront(); });
}

// The pipe answers "stopped" only once it is true: the stop-all (and the start-all it
// cancelled) has finished.
void SessionControl::stopAll() {
  c_.ui().invoke([this] { c_.OnBtnStopClick(); });
  c_.waitStopAllFinished();
}

// A start-all clicked while a stop-all runs would be ignored: wait for the stop first.
void SessionControl::startAll() {
  c_.waitStopAllFinished();
  c_.ui().invoke([this] { c_.OnBtnStartClick(); });
}

// Answered once the file's devices are applied: removed ones no longer listen, the
// starts of added and changed ones are under way.
net::Error SessionControl::reload() {
  net::Error err{net::ErrKind::Closed, "the agent is shutting down"};
  uint64_t ticket = 0;
  c_.ui().invoke([&] {
    ConfigLoadStatus st = c_.reloadConfig();
    err = st.err;
    ticket = st.applyTicket;
  });
  if (ticket) c_.waitReloadApplied(ticket);
  return err;
}

session::PolicyChange SessionControl::setDevicePolicy(const std::string& deviceId,
                                                      const std::string& policy,
                                                      long long idleSec) {
  session::PolicyChange r;
  r.found = c_.setDevicePolicy(deviceId, policy, idleSec, r.idleAfter, r.saveErr);
  return r;
}

}  // namespace shell
