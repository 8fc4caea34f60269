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

namespace {

// The path a started device's connections take: the direct path's mode, else the broker.
std::string pathOf(core::Registry& reg, const std::string& id, const std::string& run) {
  if (run.empty() || run == core::state::kStopped) return "";
  std::shared_ptr<core::AgentDevice> dev = reg.Get(id);
  if (!dev) return "";
  std::string mode = dev->getPath().mode;
  return mode.empty() ? "broker" : mode;
}

}  // namespace

nlohmann::json SessionControl::listDevices(const std::string& onlyId) {
  nlohmann::json list = nlohmann::json::array();
  config::AgentConfigT cfg = c_.config();
  if (!cfg.ProxyList) return list;
  core::Registry& reg = c_.registry();
  for (const auto& e : *cfg.ProxyList) {
    if (!onlyId.empty() && e.DeviceId != onlyId) continue;
    core::Registry::StateResult s = reg.State(e.DeviceId);
    nlohmann::json ports = nlohmann::json::array();
    ports.push_back({{"box", 80}, {"local", e.WebPort}});
    if (e.PortMap)
      for (const auto& [local, box] : *e.PortMap) ports.push_back({{"box", box}, {"local", local}});
    int64_t sent = 0, received = 0;
    if (auto dev = reg.Get(e.DeviceId)) {
      core::DeviceInfoT info = dev->DeviceInfo.Snapshot();
      sent = info.TotalTx;
      received = info.TotalRx;
    }
    // The password is never part of a listing.
    list.push_back({{"deviceId", e.DeviceId},
                    {"remark", e.Remark},
                    {"connectPolicy", config::normalizePolicy(e.ConnectPolicy)},
                    {"idleDisconnectSec", e.IdleDisconnectSec},
                    {"connState", s.run},
                    {"deviceState", s.device},
                    {"stateMsg", s.msg},
                    {"path", pathOf(reg, e.DeviceId, s.run)},
                    {"localIp", e.LocalIp},
                    {"ports", std::move(ports)},
                    {"useCompress", e.UseCompress},
                    {"disableP2P", e.DisableP2P},
                    {"activeConnections", s.found ? reg.ActiveConnCount(e.DeviceId) : 0},
                    {"trafficSent", sent},
                    {"trafficReceived", received}});
  }
  return list;
}

session::DeviceEditResult SessionControl::runEdit(const std::function<CommandEdit()>& edit) {
  CommandEdit done;
  done.result = {session::code::kDeviceError, "the agent is shutting down"};
  c_.ui().invoke([&] { done = edit(); });
  c_.finishCommandEdit(done);
  return done.result;
}

session::DeviceEditResult SessionControl::addDevice(const session::DeviceChange& change) {
  return runEdit([&] { return c_.addFromCommand(change); });
}

session::DeviceEditResult SessionControl::setDevice(const session::DeviceChange& change) {
  return runEdit([&] { return c_.setFromCommand(change); });
}

session::DeviceEditResult SessionControl::removeDevice(const std::string& deviceId) {
  return runEdit([&] { return c_.removeFromCommand(deviceId); });
}

}  // namespace shell
