#include "session/control_server.h"

#include <algorithm>

#include "config/agent_config.h"
#include "net/ready_loop.h"
#include "session/device_commands.h"
#include "support/logger.h"

namespace session {

namespace {
// A client that does not take its reply cannot hold up the agent's exit.
constexpr auto kReplyWriteLimit = std::chrono::seconds(2);
// What the log keeps of a request: its start is enough to tell the command.
constexpr size_t kLoggedRequestBytes = 200;
}  // namespace

std::string handleControlRequest(const std::string& text, ControlHost& host,
                                 SessionManager& sessions) {
  host.waitReady();
  PipeReq req;
  if (!decodePipeReq(text, req))
    return encodePipeResp(
        replyTo(req, {code::kBadRequest, "bad request", "error", "", "", std::nullopt}));
  const auto& p = req.Params;
  PipeRet ret;
  const std::string& cmd = req.Cmd;
  if (cmd == "exit") {
    host.exitApp();
    ret = {code::kOk, "ok", "stopped", "", "", std::nullopt};
  } else if (cmd == "show") {
    host.showWindow();
    ret = {code::kOk, "ok", "", "", "", std::nullopt};
  } else if (cmd == "stop") {
    host.stopAll();
    ret = {code::kOk, "ok", "stopped", "", "", std::nullopt};
  } else if (cmd == "start") {
    host.startAll();
    ret = {code::kOk, "ok", "running", "", "", std::nullopt};
  } else if (cmd == "reload") {
    if (net::Error e = host.reload())
      ret = {code::kDeviceError, "config not loaded: " + e.text, "error", "", "", std::nullopt};
    else
      ret = {code::kOk, "ok", "", "", "", std::nullopt};
  } else if (cmd == "connect_device") {
    ret = sessions.connectDeviceBySession(getParamString(p, "deviceId"),
                                          getParamString(p, "sessionId"));
  } else if (cmd == "disconnect_device") {
    ret = sessions.disconnectDeviceBySession(getParamString(p, "deviceId"),
                                             getParamString(p, "sessionId"),
                                             getParamBool(p, "force", false), "manual_disconnect");
  } else if (cmd == "set_device_policy") {
    std::string id = getParamString(p, "deviceId");
    std::string policy = config::normalizePolicy(getParamString(p, "connectPolicy"));
    long long idle = getParamInt(p, "idleDisconnectSec", 0);
    PolicyChange r = host.setDevicePolicy(id, policy, idle);
    if (!r.found) {
      ret = {code::kDeviceNotFound, "device not found", "error", id, "", std::nullopt};
    } else if (r.saveErr) {
      ret = {code::kDeviceError, "config not saved: " + r.saveErr.text, "error", id, "",
             std::nullopt};
    } else {
      ret = {
          code::kOk, "ok",
          "ok",      id,
          "",        nlohmann::json{{"connectPolicy", policy}, {"idleDisconnectSec", r.idleAfter}}};
    }
  } else if (cmd == "query_device_state") {
    ret = sessions.queryDeviceStateForPipe(getParamString(p, "deviceId"));
  } else if (auto dev = handleDeviceCommand(cmd, p, host.deviceAdmin())) {
    ret = std::move(*dev);
  } else if (auto diag = handleDiagnosisCommand(req, host.diagnosis())) {
    ret = std::move(*diag);
  } else {
    ret = {code::kUnknownCommand, "unknown command", "error", "", "", std::nullopt};
  }
  return encodePipeResp(replyTo(req, std::move(ret)));
}

net::Error ControlServer::initPipe() {
  PipeListenResult l = PipeListen(kControlPipe);
  if (!l.listener) {
    logx::print("fail to listen pipe", l.err);
    return l.err;
  }
  listener_ = l.listener;
  net::Error spawned = tasks_.spawn([this, listener = l.listener] {
    for (;;) {
      PipeConn r = listener->accept();
      if (r.err) {
        if (!r.err.is(net::ErrKind::Closed)) logx::print("pipe listen end", kControlPipe, r.err);
        return;
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        live_.push_back(r.conn);
      }
      await(r.conn, net::deadlineAfter(kPipeReadLimit));
    }
  });
  if (spawned) {
    logx::print("fail to listen pipe", spawned);
    listener_->close();
    listener_ = nullptr;
    return spawned;
  }
  return {};
}

void ControlServer::await(net::ConnPtr c, net::TimePoint deadline) {
  std::shared_ptr<void> waiting = waiting_.hold();
  // The request's time limit counts from the accept, as when a thread read it at once.
  net::Error err = net::ReadyLoop::process().watch(
      *c, deadline, [this, c, deadline, waiting](bool timedOut) mutable {
        // A client silent until its time was up gets "bad request" from here: nothing is
        // read and the host is not asked, and a short reply to a fresh connection never
        // waits. So silent clients never take a thread, however many come at once.
        if (timedOut)
          serve(c, deadline);
        else
          startServe(c, deadline);
        waiting.reset();  // after the worker took it, so that stop() waits for both
      });
  waiting.reset();
  if (!err) return;
  if (err.is(net::ErrKind::Invalid)) return startServe(c, deadline);  // read on a worker
  logx::print("localserver refused a client, cannot wait for its request:", err);
  drop(c);
}

void ControlServer::startServe(net::ConnPtr c, net::TimePoint deadline) {
  net::Error err = workers_.run([this, c, deadline] { serve(c, deadline); });
  if (!err) return;
  logx::print("localserver refused a client, no thread for it:", err);
  drop(c);
}

void ControlServer::drop(const net::ConnPtr& c) {
  c->close();
  std::lock_guard<std::mutex> lk(mu_);
  live_.erase(std::remove(live_.begin(), live_.end(), c), live_.end());
}

void ControlServer::serve(net::ConnPtr c, net::TimePoint deadline) {
  logx::print("localserver accept client", c->remoteAddr());
  PipeMessage m = ReadAll(*c, deadline);
  {
    // The request is in: stop() no longer cuts this connection, so a reply (to "exit"
    // too, whose handling starts the shutdown) still goes out; stop() waits for it.
    std::lock_guard<std::mutex> lk(mu_);
    live_.erase(std::remove(live_.begin(), live_.end(), c), live_.end());
  }
  if (m.err) {
    logx::print("localserver read fail", m.err);
    c->close();
    return;
  }
  std::string reply;
  if (m.tooLong) {
    logx::print("localserver recv: a request longer than", kMaxPipeMessage, "bytes, refused");
    PipeRet bad{code::kBadRequest, "bad request", "error", "", "", std::nullopt};
    reply = encodePipeResp(replyTo(PipeReq{}, std::move(bad)));
  } else {
    logx::print("localserver recv:", logPrefix(maskRequestSecrets(m.bytes), kLoggedRequestBytes));
    reply = handleControlRequest(m.bytes, host_, sessions_);
  }
  c->setWriteDeadline(net::deadlineAfter(kReplyWriteLimit));
  (void)net::writeAll(*c, reply + "\n");  // a write failure is the client's loss
  c->close();
}

void ControlServer::stop() {
  if (listener_) listener_->close();
  tasks_.join();  // no new connection after this
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : live_) c->close();
  }
  waiting_.wait();  // closed, the waiting ones are handed to workers at once
  workers_.join();
}

}  // namespace session
