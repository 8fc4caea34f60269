#include "shell_core/config_reload.h"

#include "support/logger.h"

namespace shell {

ConfigReload::ConfigReload(ShellContext& ctx, Orchestrator& orch, RowPresenter& rows)
    : ctx_(ctx), orch_(orch), rows_(rows) {}

void ConfigReload::setSessions(ReloadSessions s) {
  std::lock_guard<std::mutex> lk(sessionsMu_);
  sessions_ = std::move(s);
}

int ConfigReload::sessionCount(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(sessionsMu_);
  return sessions_.count ? sessions_.count(deviceId) : 0;
}

uint64_t ConfigReload::apply(const config::AgentConfigT& before,
                             const config::AgentConfigT& after) {
  applyRows(before, after);
  DevicePlan plan = planDevices(before, after);
  if (!plan.removed.empty() || !plan.added.empty() || !plan.changed.empty())
    logx::print("reload:", plan.removed.size(), "devices removed,", plan.added.size(), "added,",
                plan.changed.size(), "changed");
  uint64_t ticket;
  bool spawnDrain;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ticket = ++issued_;
    pending_.push_back(std::move(plan));
    spawnDrain = !draining_;
    draining_ = true;
  }
  // One task does the work of the reloads in their order: a later file never loses to
  // an earlier one, and no task waits for another.
  if (spawnDrain) ctx_.spawn([this] { drain(); });
  return ticket;
}

void ConfigReload::drain() {
  for (;;) {
    DevicePlan plan;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
      plan = std::move(pending_.front());
      pending_.pop_front();
    }
    applyDevices(plan);
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++done_;
    }
    cv_.notify_all();
  }
}

void ConfigReload::waitApplied(uint64_t ticket) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return done_ >= ticket; });
}

void ConfigReload::applyRows(const config::AgentConfigT& before,
                             const config::AgentConfigT& after) {
  ShellView* v = ctx_.display();
  if (!v) return;
  std::optional<std::vector<RowEdit>> edits = planRowEdits(before, after);
  if (!edits) {
    // The kept devices moved (or an id is there twice): every row afresh, each showing
    // its device as it is; traffic and connections come back at once, latency with the
    // next probe.
    rows_.resetRows(after);
    if (after.ProxyList)
      for (const auto& e : *after.ProxyList) {
        rows_.showState(e.DeviceId);
        if (rows_.latency().running(e.DeviceId)) rows_.latency().flowChanged(e.DeviceId);
      }
    return;
  }
  for (const RowEdit& r : *edits) {
    std::optional<config::ProxyInfoT> e = ctx_.devices.find(r.deviceId);
    switch (r.kind) {
      case RowEdit::Remove:
        v->removeRow(r.row);
        break;
      case RowEdit::Insert:
        if (e) v->insertRow(r.row, initialRow(e->DeviceId, e->Remark, e->LocalIp, e->ConnectPolicy));
        rows_.showState(r.deviceId);
        break;
      case RowEdit::Update:
        if (e) {
          v->setCells(r.row, kColRemark, {e->Remark});
          v->setCells(r.row, kColIp, {e->LocalIp});
        }
        rows_.showState(r.deviceId);
        break;
    }
  }
}

void ConfigReload::applyDevices(const DevicePlan& plan) {
  for (const auto& id : plan.removed) {
    logx::print("reload: device removed, stopping", id);
    {
      std::lock_guard<std::mutex> lk(sessionsMu_);
      if (sessions_.forget) sessions_.forget(id);
    }
    orch_.stopForReload(id);
  }
  for (const auto& id : plan.changed) {
    logx::print("reload: device changed, restarting", id);
    bool wasRunning = orch_.stopForReload(id);
    startAfterReload(id, wasRunning);
  }
  for (const auto& id : plan.added) {
    logx::print("reload: device added", id);
    startAfterReload(id, false);
  }
}

void ConfigReload::startAfterReload(const std::string& deviceId, bool wasRunning) {
  std::optional<config::ProxyInfoT> e = ctx_.devices.find(deviceId);
  if (!e) return;  // gone again with a later reload
  bool agentStarted = orch_.isAgentStart();
  if (!startsAfterReload(e->ConnectPolicy, agentStarted, wasRunning, sessionCount(deviceId)))
    return;
  bool keepalive = config::normalizePolicy(e->ConnectPolicy) != config::kPolicyOnDemand;
  // A keepalive device joins the start-all in force, as if it had been in the file then.
  if (keepalive && agentStarted && orch_.startInStartAll(deviceId)) return;
  ctx_.spawn([this, deviceId] { orch_.setAndStartServer(deviceId); });
}

}  // namespace shell
