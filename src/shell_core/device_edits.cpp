#include "shell_core/device_edits.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <optional>

#include "shell_core/edit_rules.h"
#include "support/logger.h"

namespace shell {

namespace st = core::state;

namespace {

// Default port map of a new entry: USB-over-IP, 17979, IPP, four raw printing ports.
const std::map<int, int> kDefaultPortMap = {{17625, 17625}, {17979, 17979}, {631, 631},
                                            {9100, 9100},   {9101, 9101},   {9102, 9102},
                                            {9103, 9103}};
// Handed to pickIp, and tried one by one when it finds no address. Each is also a key of
// kDefaultPortMap, so the two must be changed together.
const std::vector<int> kRawPorts = {9100, 9101, 9102, 9103};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

DeviceEdits::DeviceEdits(ShellContext& ctx, Orchestrator& orch, RowPresenter& rows)
    : ctx_(ctx), orch_(orch), rows_(rows) {}

int DeviceEdits::rowOf(const std::string& deviceId) const {
  return ctx_.display() ? ctx_.devices.indexOf(deviceId) : -1;
}

// A device the registry does not know counts as not running; any state other than kStopped counts
// as running.
bool DeviceEdits::running(const std::string& deviceId) const {
  auto s = ctx_.registry.State(deviceId);
  return s.found && s.run != st::kStopped;
}

// The id is compared exactly as given, so both callers in this class lower-case it first. The scan
// for a duplicate also gathers the addresses that pickIp is given as used.
AddOutcome DeviceEdits::addNewServer(const std::string& deviceId, const std::string& deviceKey,
                                     const std::string& policy, int* index) {
  std::vector<std::string> used;
  {
    config::AgentConfigT cfg = ctx_.devices.snapshot();
    if (cfg.ProxyList)
      for (const auto& e : *cfg.ProxyList) {
        if (e.DeviceId == deviceId) return AddOutcome::Duplicate;
        used.push_back(e.LocalIp);
      }
  }
  std::string ip = ctx_.opts.pickIp(kRawPorts, used);
  if (ip.empty()) {
    logx::print("NO valid IP!", kRawPorts);
    std::string busy;
    // Asks pickPort for a range of one port; a result of 0 names that port in the message. With 0
    // for 9100 and 9102, busy becomes "9100,9102".
    for (int p : kRawPorts)
      if (ctx_.opts.pickPort(p, p) == 0) busy += (busy.empty() ? "" : ",") + std::to_string(p);
    if (ShellView* v = ctx_.display())
      v->showMsgBox("错误", "端口占用，请检查是否有进程占用该端口：" + busy);
    return AddOutcome::NoAddress;
  }
  int webPort = ctx_.opts.pickPort(28000, 29000);
  config::ProxyInfoT e;
  e.DeviceId = deviceId;
  e.DeviceKey = deviceKey;
  e.ConnectPolicy = config::normalizePolicy(policy);
  e.IdleDisconnectSec = config::kDefaultIdleDisconnectSec;
  e.LocalIp = ip;
  e.WebPort = webPort;
  e.PortMap = kDefaultPortMap;
  // Added only when no entry took the id while the address was picked.
  int at = ctx_.devices.add(std::move(e));
  if (at < 0) return AddOutcome::Duplicate;
  if (index) *index = at;
  return AddOutcome::Added;
}

AddOutcome DeviceEdits::addServer(const std::string& deviceId, const std::string& deviceKey,
                                  const std::string& policy) {
  std::string id = lower(deviceId);
  int index = -1;
  AddOutcome out = addNewServer(id, deviceKey, policy, &index);
  if (out == AddOutcome::Duplicate) {
    ctx_.showMessage("提示", kDuplicateDeviceText, MsgIcon::Information);
    return out;
  }
  if (out == AddOutcome::NoAddress) return out;
  std::optional<config::ProxyInfoT> e = ctx_.devices.find(id);
  if (!e) return out;
  if (ShellView* v = ctx_.display())
    v->insertRow(index, initialRow(e->DeviceId, "", e->LocalIp, e->ConnectPolicy));
  // An on-demand device is not started here even with start-all on; its row keeps the state
  // initialRow gave it.
  if (orch_.isAgentStart() && e->ConnectPolicy != config::kPolicyOnDemand) orch_.restart(id);
  ctx_.devices.save();
  return out;
}

std::vector<AddOutcome> DeviceEdits::addServersBulk(
    const std::vector<std::pair<std::string, std::string>>& idKeys) {
  std::vector<AddOutcome> outcomes;
  for (const auto& [rawId, key] : idKeys) {
    std::string id = lower(rawId);
    int index = -1;
    outcomes.push_back(addNewServer(id, key, config::kPolicyKeepalive, &index));
    // A refused pair does not end the batch. Each added entry is in the list before the next pair
    // is looked at, so an id given twice yields Added, then Duplicate.
    if (outcomes.back() != AddOutcome::Added) continue;
    std::optional<config::ProxyInfoT> e = ctx_.devices.find(id);
    if (!e) continue;
    if (ShellView* v = ctx_.display())
      v->insertRow(index, initialRow(id, "", e->LocalIp, config::kPolicyKeepalive));
    if (orch_.isAgentStart()) orch_.restart(id);
  }
  // One save for the whole batch, instead of one per device.
  ctx_.devices.save();
  return outcomes;
}

// The device's own entry is left out, so its current address is not reported as taken by itself.
AddressCheckT DeviceEdits::checkNewLocalIp(const std::string& deviceId,
                                           const std::string& ip) const {
  std::vector<std::string> others;
  config::AgentConfigT cfg = ctx_.devices.snapshot();
  if (cfg.ProxyList)
    for (const auto& o : *cfg.ProxyList)
      if (o.DeviceId != deviceId) others.push_back(o.LocalIp);
  return checkNewAddress(ip, others, ctx_.opts.listIfaces());
}

bool DeviceEdits::editAccount(const std::string& oldId, const std::string& deviceId,
                              const std::string& deviceKey, const std::string& policy) {
  std::string newPolicy = config::normalizePolicy(policy);
  // Ids change only here and in adds, both on the UI thread: the check below and the
  // update after it see the same list of ids.
  config::AgentConfigT cfg = ctx_.devices.snapshot();
  if (!cfg.ProxyList) return false;
  std::vector<std::string> others;
  std::optional<config::ProxyInfoT> old;
  for (const auto& e : *cfg.ProxyList) {
    if (e.DeviceId == oldId)
      old = e;
    else
      others.push_back(e.DeviceId);
  }
  if (!old) return false;
  const std::string oldPolicy = config::normalizePolicy(old->ConnectPolicy);
  if (isTakenDeviceId(deviceId, others)) {
    // Two entries with one id would share one device of the agent core.
    logx::print("edit refused: device id already in the list", deviceId);
    ctx_.showMessage("提示", kDuplicateDeviceText, MsgIcon::Information);
    return false;
  }
  auto r = ctx_.devices.update(oldId, [&](config::ProxyInfoT& e) {
    e.DeviceId = deviceId;
    e.DeviceKey = deviceKey;
    e.ConnectPolicy = newPolicy;
  });
  if (!r.found) return false;
  // The list already holds the new id, so the row is found under deviceId, while the registry is
  // still asked and stopped under oldId.
  const int row = rowOf(deviceId);
  if (row >= 0) ctx_.display()->setCells(row, kColDeviceId, {deviceId});
  // The old device goes down whenever it runs (a double click starts one without
  // start-all), so that its listeners are closed before the entry starts again.
  if (orch_.isAgentStart() || running(oldId)) {
    ctx_.spawn([this, oldId, deviceId, newPolicy] {
      rows_.latency().stop(oldId);
      // Another id: the old record's direct path goes too.
      ctx_.registry.Stop(oldId, oldId != deviceId);
      if (newPolicy == config::kPolicyOnDemand) {
        // invoke waits until the UI thread has run this. The row is looked up again there, since
        // rows may have moved or gone since the task was spawned.
        ctx_.ui.invoke([this, deviceId] {
          int at = rowOf(deviceId);
          if (at < 0) return;
          ctx_.display()->setCells(at, kColState, {"等待打印"});
          ctx_.display()->setCells(at, kColLatency, {"-"});
        });
      } else {
        orch_.setAndStartServer(deviceId);
      }
    });
  } else if (oldPolicy != newPolicy && row >= 0) {
    // No stop or start follows in this branch, so the state cell is set directly to the text that
    // belongs to the new policy.
    ctx_.display()->setCells(row, kColState, {initialStateText(newPolicy)});
  }
  return true;
}

bool DeviceEdits::deleteDevice(const std::string& deviceId) {
  // remove hands back the index the entry had, which is the row to take out; the id can no longer
  // be looked up afterwards.
  int index = ctx_.devices.remove(deviceId);
  if (index < 0) return false;
  ctx_.spawn([this, deviceId] {
    ctx_.registry.Stop(deviceId, true);
    rows_.latency().stop(deviceId);
  });
  if (ShellView* v = ctx_.display()) v->removeRow(index);
  ctx_.devices.save();
  return true;
}

void DeviceEdits::setRemark(const std::string& deviceId, const std::string& remark) {
  auto r =
      ctx_.devices.update(deviceId, [&remark](config::ProxyInfoT& cur) { cur.Remark = remark; });
  if (!r.found) return;
  if (int row = rowOf(deviceId); row >= 0) ctx_.display()->setCells(row, kColRemark, {remark});
}

bool DeviceEdits::applyDeviceSettings(const std::string& deviceId, const std::string& localIp,
                                      int idleSec, bool idleSecSet) {
  std::optional<config::ProxyInfoT> found = ctx_.devices.find(deviceId);
  if (!found) return false;
  const config::ProxyInfoT& e = *found;
  const std::string ip = trimField(localIp);
  // Compared with a copy of the entry. Input equal to what is stored returns true at once, with no
  // check, save or restart; the idle time counts only when idleSecSet is true.
  bool ipChanged = ip != e.LocalIp;
  bool idleChanged = idleSecSet && idleSec != e.IdleDisconnectSec;
  if (!ipChanged && !idleChanged) return true;
  if (ipChanged) {
    AddressCheckT c = checkNewLocalIp(deviceId, ip);
    if (!c.message.empty()) {
      ctx_.showMessage(c.title, c.message, c.isError ? MsgIcon::Error : MsgIcon::None);
      return false;
    }
  }
  // Only changed fields are written. A new idle time alone does not restart the device.
  auto r = ctx_.devices.update(deviceId, [&](config::ProxyInfoT& entry) {
    if (ipChanged) entry.LocalIp = ip;
    if (idleChanged) {
      logx::printf("device %s idleDisconnectSec changed: %d -> %d", deviceId,
                   entry.IdleDisconnectSec, idleSec);
      entry.IdleDisconnectSec = idleSec;
    }
  });
  if (!r.found) return false;
  if (int row = rowOf(deviceId); ipChanged && row >= 0) ctx_.display()->setCells(row, kColIp, {ip});
  // The old address's listeners close with the stop; the start opens the new address
  // only. Also for a device started by a double click while start-all is off.
  if (ipChanged && (orch_.isAgentStart() || running(deviceId))) orch_.restart(deviceId);
  return true;
}

namespace {

session::DeviceEditResult refused(int code, std::string msg) { return {code, std::move(msg)}; }

std::vector<PortAskT> portAsks(const std::vector<session::PortAsk>& in) {
  std::vector<PortAskT> out;
  for (const auto& a : in) out.push_back({a.box, a.local});
  return out;
}

// The command line names the two policies exactly; the dialogs offer only these two.
bool validPolicy(const std::string& p) {
  std::string t = lower(trimField(p));
  return t == config::kPolicyKeepalive || t == config::kPolicyOnDemand;
}

}  // namespace

CommandEdit DeviceEdits::addFromCommand(const session::DeviceChange& ch) {
  CommandEdit out;
  // Stored lower-cased, as the add dialog does.
  const std::string id = lower(trimField(ch.deviceId));
  if (!isDeviceIdText(id)) {
    out.result =
        refused(session::code::kBadRequest,
                "\"" + ch.deviceId + "\" is not a device id (letters, digits, '-', '_' and '.')");
    return out;
  }
  if (ch.policy && !validPolicy(*ch.policy)) {
    out.result =
        refused(session::code::kBadRequest,
                "the connect policy is keepalive or on_demand, not \"" + *ch.policy + "\"");
    return out;
  }
  std::vector<std::string> ids;
  {
    config::AgentConfigT cfg = ctx_.devices.snapshot();
    if (cfg.ProxyList)
      for (const auto& e : *cfg.ProxyList) ids.push_back(e.DeviceId);
  }
  if (isTakenDeviceId(id, ids)) {
    out.result = refused(session::code::kDeviceError, "device " + id + " is already in the list");
    return out;
  }
  std::string ip;
  if (ch.localIp) {
    ip = trimField(*ch.localIp);
    AddressCheckT c = checkNewLocalIp(id, ip);
    if (!c.message.empty()) {
      out.result = refused(session::code::kDeviceError, c.plain);
      return out;
    }
  }
  const std::string policy = config::normalizePolicy(ch.policy.value_or(""));
  int index = -1;
  if (ip.empty()) {
    AddOutcome added = addNewServer(id, ch.password.value_or(""), policy, &index);
    if (added == AddOutcome::NoAddress) {
      out.result = refused(session::code::kDeviceError,
                           "no free local address: the raw printing ports 9100 to 9103 are in "
                           "use on every address tried (give one with --local-ip)");
      return out;
    }
  } else {
    // The address given needs no pick: the entry is made as addNewServer makes one.
    config::ProxyInfoT e;
    e.DeviceId = id;
    e.DeviceKey = ch.password.value_or("");
    e.ConnectPolicy = policy;
    e.IdleDisconnectSec = config::kDefaultIdleDisconnectSec;
    e.LocalIp = ip;
    e.WebPort = ctx_.opts.pickPort(28000, 29000);
    e.PortMap = kDefaultPortMap;
    index = ctx_.devices.add(std::move(e));
  }
  if (index < 0) {
    out.result = refused(session::code::kDeviceError, "device " + id + " is already in the list");
    return out;
  }
  std::string why;
  ctx_.devices.update(id, [&](config::ProxyInfoT& e) {
    if (ch.remark) e.Remark = *ch.remark;
    if (ch.useCompress) e.UseCompress = *ch.useCompress;
    if (ch.disableP2P) e.DisableP2P = *ch.disableP2P;
    if (ch.ports) {
      if (!e.PortMap) e.PortMap.emplace();
      why = applyPortAsks(portAsks(*ch.ports), true, e.WebPort, *e.PortMap);
    }
  });
  if (!why.empty()) {
    // Refused as a whole: the entry made above goes again.
    ctx_.devices.remove(id);
    ctx_.devices.save();
    out.result = refused(session::code::kBadRequest, why);
    return out;
  }
  std::optional<config::ProxyInfoT> e = ctx_.devices.find(id);
  if (!e) {
    out.result = refused(session::code::kDeviceNotFound, "device not found");
    return out;
  }
  if (ShellView* v = ctx_.display())
    v->insertRow(index, initialRow(e->DeviceId, e->Remark, e->LocalIp, e->ConnectPolicy));
  if (net::Error err = ctx_.devices.save()) {
    out.result = refused(session::code::kDeviceError,
                         "added, but the device list was not saved: " + err.text);
  }
  logx::print("device added from the control pipe:", id, "at", e->LocalIp);
  if (orch_.isAgentStart() && e->ConnectPolicy != config::kPolicyOnDemand) out.startId = id;
  return out;
}

CommandEdit DeviceEdits::setFromCommand(const session::DeviceChange& ch) {
  CommandEdit out;
  const std::string& id = ch.deviceId;
  std::optional<config::ProxyInfoT> old = ctx_.devices.find(id);
  if (!old) {
    out.result = refused(session::code::kDeviceNotFound, "device not found");
    return out;
  }
  if (ch.policy && !validPolicy(*ch.policy)) {
    out.result =
        refused(session::code::kBadRequest,
                "the connect policy is keepalive or on_demand, not \"" + *ch.policy + "\"");
    return out;
  }
  std::string ip = old->LocalIp;
  if (ch.localIp && trimField(*ch.localIp) != old->LocalIp) {
    ip = trimField(*ch.localIp);
    AddressCheckT c = checkNewLocalIp(id, ip);
    if (!c.message.empty()) {
      out.result = refused(session::code::kDeviceError, c.plain);
      return out;
    }
  }
  config::ProxyInfoT next = *old;
  next.LocalIp = ip;
  if (ch.password) next.DeviceKey = *ch.password;
  if (ch.remark) next.Remark = *ch.remark;
  if (ch.policy) next.ConnectPolicy = config::normalizePolicy(*ch.policy);
  if (ch.useCompress) next.UseCompress = *ch.useCompress;
  if (ch.disableP2P) next.DisableP2P = *ch.disableP2P;
  if (ch.ports) {
    if (!next.PortMap) next.PortMap.emplace();
    if (std::string why = applyPortAsks(portAsks(*ch.ports), false, next.WebPort, *next.PortMap);
        !why.empty()) {
      out.result = refused(session::code::kBadRequest, why);
      return out;
    }
  }
  auto r = ctx_.devices.update(
      id, [&next](config::ProxyInfoT& e) { e = next; }, config::DeviceList::OnSaveError::Revert);
  if (!r.found) {
    out.result = refused(session::code::kDeviceNotFound, "device not found");
    return out;
  }
  if (r.saveErr) {
    out.result = refused(session::code::kDeviceError,
                         "not changed: the device list could not be saved: " + r.saveErr.text);
    return out;
  }
  const bool policyChanged =
      config::normalizePolicy(next.ConnectPolicy) != config::normalizePolicy(old->ConnectPolicy);
  if (int row = rowOf(id); row >= 0) {
    ctx_.display()->setCells(row, kColRemark, {next.Remark});
    ctx_.display()->setCells(row, kColIp, {next.LocalIp});
    if (policyChanged && !running(id))
      ctx_.display()->setCells(row, kColState, {initialStateText(next.ConnectPolicy)});
  }
  const bool matters = next.DeviceKey != old->DeviceKey || next.LocalIp != old->LocalIp ||
                       next.WebPort != old->WebPort || next.PortMap != old->PortMap ||
                       next.UseCompress != old->UseCompress || next.DisableP2P != old->DisableP2P ||
                       policyChanged;
  if (matters && (orch_.isAgentStart() || running(id))) {
    out.stopId = id;
    if (config::normalizePolicy(next.ConnectPolicy) != config::kPolicyOnDemand) out.startId = id;
  }
  logx::print("device changed from the control pipe:", id);
  return out;
}

CommandEdit DeviceEdits::removeFromCommand(const std::string& deviceId) {
  CommandEdit out;
  int index = ctx_.devices.remove(deviceId);
  if (index < 0) {
    out.result = refused(session::code::kDeviceNotFound, "device not found");
    return out;
  }
  if (ShellView* v = ctx_.display()) v->removeRow(index);
  if (net::Error err = ctx_.devices.save())
    out.result = refused(session::code::kDeviceError,
                         "removed, but the device list was not saved: " + err.text);
  logx::print("device removed from the control pipe:", deviceId);
  out.stopId = deviceId;
  out.dropDirect = true;
  return out;
}

void DeviceEdits::finishCommandEdit(const CommandEdit& edit) {
  if (!edit.stopId.empty()) orch_.stopForEdit(edit.stopId, edit.dropDirect);
  if (!edit.startId.empty()) orch_.setAndStartServer(edit.startId);
}

// True means only that the entry was found; the caller must still look at saveErr. An idleSec of 0
// or less keeps the stored time, and one too large for an int is capped: 3000000000 becomes
// 2147483647. The policy is stored as given, without normalizePolicy. For an unknown id, idleAfter
// and saveErr are left untouched.
bool DeviceEdits::setDevicePolicy(const std::string& deviceId, const std::string& policy,
                                  long long idleSec, int& idleAfter, net::Error& saveErr) {
  // A change the file does not hold would be gone at the next start: the caller is told,
  // and the entry stays as the file has it.
  auto r = ctx_.devices.update(
      deviceId,
      [&](config::ProxyInfoT& e) {
        e.ConnectPolicy = policy;
        if (idleSec > 0)
          e.IdleDisconnectSec = static_cast<int>(std::min<long long>(idleSec, INT32_MAX));
      },
      config::DeviceList::OnSaveError::Revert);
  if (!r.found) return false;
  idleAfter = r.entry.IdleDisconnectSec;
  saveErr = r.saveErr;
  return true;
}

}  // namespace shell
