// What a reload changes, decided by tables: which devices go, come and restart, whether
// a device runs after the reload, and the row edits that keep the kept rows' cells.
#include "shell_core/reload_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace shell {
namespace {

config::ProxyInfoT entry(const std::string& id) {
  config::ProxyInfoT e;
  e.DeviceId = id;
  e.DeviceKey = "pw";
  e.ConnectPolicy = "keepalive";
  e.LocalIp = "127.8.8.1";
  e.WebPort = 28000;
  e.PortMap = std::map<int, int>{{9100, 9100}};
  return e;
}

config::AgentConfigT record(std::vector<config::ProxyInfoT> list) {
  config::AgentConfigT c;
  c.ProxyList = std::move(list);
  return c;
}

config::AgentConfigT ids(std::initializer_list<const char*> names) {
  std::vector<config::ProxyInfoT> list;
  for (const char* n : names) list.push_back(entry(n));
  return record(std::move(list));
}

TEST(ReloadPlanTest, FieldsThatMakeADeviceRestart) {
  struct Case {
    const char* name;
    void (*change)(config::ProxyInfoT&);
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"password", [](config::ProxyInfoT& e) { e.DeviceKey = "new"; }, true},
      {"local address", [](config::ProxyInfoT& e) { e.LocalIp = "127.8.8.2"; }, true},
      {"web port", [](config::ProxyInfoT& e) { e.WebPort = 28001; }, true},
      {"a port added", [](config::ProxyInfoT& e) { (*e.PortMap)[9101] = 9101; }, true},
      {"a box port changed", [](config::ProxyInfoT& e) { (*e.PortMap)[9100] = 9200; }, true},
      {"port map gone", [](config::ProxyInfoT& e) { e.PortMap.reset(); }, true},
      {"compression", [](config::ProxyInfoT& e) { e.UseCompress = true; }, true},
      {"direct path", [](config::ProxyInfoT& e) { e.DisableP2P = true; }, true},
      {"policy", [](config::ProxyInfoT& e) { e.ConnectPolicy = "on_demand"; }, true},
      {"policy spelt otherwise", [](config::ProxyInfoT& e) { e.ConnectPolicy = " KeepAlive "; },
       false},
      {"remark", [](config::ProxyInfoT& e) { e.Remark = "front desk"; }, false},
      {"idle limit", [](config::ProxyInfoT& e) { e.IdleDisconnectSec = 600; }, false},
      {"probe results", [](config::ProxyInfoT& e) {
         e.PortChecked = true;
         e.Mems = 1024;
         e.OverviewJson = "{}";
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ProxyInfoT after = entry("box1");
    c.change(after);
    EXPECT_EQ(runsDifferently(entry("box1"), after), c.restarts);
    DevicePlan p = planDevices(ids({"box1"}), record({after}));
    EXPECT_EQ(p.changed, c.restarts ? std::vector<std::string>{"box1"} : std::vector<std::string>{});
    EXPECT_TRUE(p.removed.empty());
    EXPECT_TRUE(p.added.empty());
  }
}

TEST(ReloadPlanTest, DevicesGoComeAndStay) {
  config::AgentConfigT after = ids({"c", "d", "a"});
  (*after.ProxyList)[2].LocalIp = "127.8.8.9";  // a changed, c kept as it was
  DevicePlan p = planDevices(ids({"a", "b", "c"}), after);
  EXPECT_EQ(p.removed, std::vector<std::string>{"b"});
  EXPECT_EQ(p.added, std::vector<std::string>{"d"});
  EXPECT_EQ(p.changed, std::vector<std::string>{"a"});

  // From nothing (a start whose file was missing), and to nothing.
  EXPECT_EQ(planDevices(config::AgentConfigT{}, ids({"a", "b"})).added,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(planDevices(ids({"a", "b"}), config::AgentConfigT{}).removed,
            (std::vector<std::string>{"a", "b"}));
  // An id written twice counts once, with its first entry.
  config::AgentConfigT twice = ids({"a", "a"});
  (*twice.ProxyList)[1].DeviceKey = "other";
  EXPECT_EQ(planDevices(ids({"a"}), twice), DevicePlan{});
}

TEST(ReloadPlanTest, WhoRunsAfterTheReload) {
  struct Case {
    const char* policy;
    bool agentStarted, wasRunning;
    int sessions;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"keepalive", true, false, 0, true},    // as start-all would have started it
      {"keepalive", false, false, 0, false},  // agent stopped: waits for start-all
      {"keepalive", false, true, 0, true},    // started by a double click: runs on
      {"", true, false, 0, true},             // no policy is keepalive
      {"on_demand", true, false, 0, false},   // waits for a session
      {"on_demand", true, true, 0, false},    // its sessions are over
      {"on_demand", false, false, 1, true},   // a session is open
      {" On_Demand", true, true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.agentStarted ? " started" : " stopped") +
                 (c.wasRunning ? " running" : "") + " sessions " + std::to_string(c.sessions));
    EXPECT_EQ(startsAfterReload(c.policy, c.agentStarted, c.wasRunning, c.sessions), c.runs);
  }
}

TEST(ReloadPlanTest, RowEditsKeepTheRowsOfKeptDevices) {
  using R = RowEdit;
  struct Case {
    const char* name;
    config::AgentConfigT before, after;
    std::optional<std::vector<RowEdit>> edits;
  };
  const std::vector<Case> cases = {
      {"nothing changed", ids({"a", "b"}), ids({"a", "b"}),
       std::vector<RowEdit>{{R::Update, 0, "a"}, {R::Update, 1, "b"}}},
      {"one removed, one added",
       ids({"a", "b", "c"}),
       ids({"a", "c", "d"}),
       std::vector<RowEdit>{
           {R::Remove, 1, "b"}, {R::Insert, 2, "d"}, {R::Update, 0, "a"}, {R::Update, 1, "c"}}},
      {"removed from the bottom up, added from the top down",
       ids({"a", "b", "c", "d"}),
       ids({"x", "b", "y", "d", "z"}),
       std::vector<RowEdit>{{R::Remove, 2, "c"},
                            {R::Remove, 0, "a"},
                            {R::Insert, 0, "x"},
                            {R::Insert, 2, "y"},
                            {R::Insert, 4, "z"},
                            {R::Update, 1, "b"},
                            {R::Update, 3, "d"}}},
      {"all new", config::AgentConfigT{}, ids({"a"}), std::vector<RowEdit>{{R::Insert, 0, "a"}}},
      {"all gone", ids({"a", "b"}), config::AgentConfigT{},
       std::vector<RowEdit>{{R::Remove, 1, "b"}, {R::Remove, 0, "a"}}},
      {"kept devices moved", ids({"a", "b"}), ids({"b", "a"}), std::nullopt},
      {"an id twice", ids({"a"}), ids({"a", "a"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planRowEdits(c.before, c.after), c.edits);
  }
}

}  // namespace
}  // namespace shell
