#pragma once
// What a reload of the configuration file changes, decided without any I/O: which
// devices go (removed from the file), which come (added), which run differently now
// (an entry field that the running device uses changed: they restart), and how the
// device list's rows are edited so that the rows of kept devices, with their latency,
// traffic and state cells, stay as they are. The controller applies the plan
// (config_reload); these functions only decide it.
#include <optional>
#include <string>
#include <vector>

#include "config/agent_config.h"

namespace shell {

struct DevicePlan {
  std::vector<std::string> removed;  // in the old record only, in its order
  std::vector<std::string> added;    // in the new record only, in its order
  std::vector<std::string> changed;  // in both, and runsDifferently
  bool operator==(const DevicePlan&) const = default;
};

// Devices are matched by id (the first entry of an id counts, as DeviceList::find does).
DevicePlan planDevices(const config::AgentConfigT& before, const config::AgentConfigT& after);

// True when a running device of entry a would have to restart to run as entry b says:
// password, local address, web port, port map, compression, direct path or connect
// policy differ. The remark, the idle limit and what the box probe learnt (its port
// map aside) do not need a restart.
bool runsDifferently(const config::ProxyInfoT& a, const config::ProxyInfoT& b);

// Whether a device that was added (or restarted) by a reload runs afterwards, as at
// start-up: a "keepalive" device when the agent is started (or when it ran before the
// change, started by a double click), an "on_demand" one only while it has sessions.
bool startsAfterReload(const std::string& policy, bool agentStarted, bool wasRunning,
                       int sessions);

// One edit of the device list's rows, applied in order.
struct RowEdit {
  enum Kind { Remove, Insert, Update };
  Kind kind;
  int row;  // the row at the moment the edit is applied
  std::string deviceId;
  bool operator==(const RowEdit&) const = default;
};

// The edits that turn the rows of `before` into those of `after`: removals (from the
// bottom up), insertions (top down), then an update of every kept row. Nothing when the
// kept devices changed their order or an id appears twice: the rows are then rebuilt.
std::optional<std::vector<RowEdit>> planRowEdits(const config::AgentConfigT& before,
                                                 const config::AgentConfigT& after);

}  // namespace shell
