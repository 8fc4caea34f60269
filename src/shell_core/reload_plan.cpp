#include "shell_core/reload_plan.h"

#include <map>
#include <set>

namespace shell {

namespace {

using Entries = std::vector<config::ProxyInfoT>;

const Entries& entriesOf(const config::AgentConfigT& c) {
  static const Entries none;
  return c.ProxyList ? *c.ProxyList : none;
}

// Id -> first entry with it.
std::map<std::string, const config::ProxyInfoT*> byId(const Entries& list) {
  std::map<std::string, const config::ProxyInfoT*> out;
  for (const auto& e : list) out.emplace(e.DeviceId, &e);
  return out;
}

}  // namespace

bool runsDifferently(const config::ProxyInfoT& a, const config::ProxyInfoT& b) {
  return a.DeviceKey != b.DeviceKey || a.LocalIp != b.LocalIp || a.WebPort != b.WebPort ||
         a.PortMap != b.PortMap || a.UseCompress != b.UseCompress ||
         a.DisableP2P != b.DisableP2P ||
         config::normalizePolicy(a.ConnectPolicy) != config::normalizePolicy(b.ConnectPolicy);
}

DevicePlan planDevices(const config::AgentConfigT& before, const config::AgentConfigT& after) {
  DevicePlan p;
  const Entries& oldList = entriesOf(before);
  const Entries& newList = entriesOf(after);
  auto oldIds = byId(oldList), newIds = byId(newList);
  std::set<std::string> seen;
  for (const auto& e : oldList)
    if (seen.insert(e.DeviceId).second && !newIds.count(e.DeviceId)) p.removed.push_back(e.DeviceId);
  seen.clear();
  for (const auto& e : newList) {
    if (!seen.insert(e.DeviceId).second) continue;
    auto old = oldIds.find(e.DeviceId);
    if (old == oldIds.end())
      p.added.push_back(e.DeviceId);
    else if (runsDifferently(*old->second, *newIds[e.DeviceId]))
      p.changed.push_back(e.DeviceId);
  }
  return p;
}

bool startsAfterReload(const std::string& policy, bool agentStarted, bool wasRunning,
                       int sessions) {
  if (config::normalizePolicy(policy) == config::kPolicyOnDemand) return sessions > 0;
  return agentStarted || wasRunning;
}

std::optional<std::vector<RowEdit>> planRowEdits(const config::AgentConfigT& before,
                                                 const config::AgentConfigT& after) {
  const Entries& oldList = entriesOf(before);
  const Entries& newList = entriesOf(after);
  auto oldIds = byId(oldList), newIds = byId(newList);
  if (oldIds.size() != oldList.size() || newIds.size() != newList.size()) return std::nullopt;
  std::vector<std::string> keptOld, keptNew;
  for (const auto& e : oldList)
    if (newIds.count(e.DeviceId)) keptOld.push_back(e.DeviceId);
  for (const auto& e : newList)
    if (oldIds.count(e.DeviceId)) keptNew.push_back(e.DeviceId);
  if (keptOld != keptNew) return std::nullopt;

  std::vector<RowEdit> edits;
  for (int i = static_cast<int>(oldList.size()) - 1; i >= 0; --i) {
    const std::string& id = oldList[static_cast<size_t>(i)].DeviceId;
    if (!newIds.count(id)) edits.push_back({RowEdit::Remove, i, id});
  }
  for (size_t j = 0; j < newList.size(); ++j)
    if (!oldIds.count(newList[j].DeviceId))
      edits.push_back({RowEdit::Insert, static_cast<int>(j), newList[j].DeviceId});
  for (size_t j = 0; j < newList.size(); ++j)
    if (oldIds.count(newList[j].DeviceId))
      edits.push_back({RowEdit::Update, static_cast<int>(j), newList[j].DeviceId});
  return edits;
}

}  // namespace shell
