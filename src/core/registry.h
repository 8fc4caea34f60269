#pragma once
// The device registry and its control operations by device id. Records are created on
// first use and live as long as the registry; unknown ids never fail loudly.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/cmap.h"
#include "core/device.h"

namespace core {

using DeviceChangeHook =
    std::function<void(const std::string& id, const StateT&, const std::string&)>;
using ConnChangeHook = std::function<void(const std::string& id, const StateT&)>;
using ProxyChangeHook = std::function<void(const std::string& id, const std::string& ip, int port,
                                           const StateT&, const std::string&)>;
// The device's direct path changed its mode ("", "lan" or "p2p").
using PathChangeHook = std::function<void(const std::string& id, const std::string& mode)>;
// A forwarded connection of the device became active or ended (AgentDevice's flow change).
using FlowChangeHook = std::function<void(const std::string& id)>;

class Registry {
 public:
  explicit Registry(CoreContext ctx) : ctx_(std::move(ctx)) {}
  ~Registry();

  // The three change hooks; replacing one affects devices created before.
  void SetDeviceChangeHook(DeviceChangeHook h);
  void SetConnChangeHook(ConnChangeHook h);
  void SetProxyChangeHook(ProxyChangeHook h);
  void SetPathChangeHook(PathChangeHook h);
  void SetFlowChangeHook(FlowChangeHook h);

  bool Set(const std::string& id, const std::string& password, const std::string& localIp,
           int localPort, int remotePort, bool compress);
  // Retires the device's mappings while it is stopped (AgentDevice::ClearMappings);
  // false for an unknown or a running device.
  bool ClearMappings(const std::string& id);
  std::pair<bool, net::Error> Start(const std::string& id, bool checkP2P);
  std::pair<bool, net::Error> Stop(const std::string& id, bool dropP2P);
  std::pair<bool, net::Error> Pause(const std::string& id);
  // AgentDevice::RelistenBusy and AgentDevice::Listening; 0 and false for an unknown id.
  int RelistenBusy(const std::string& id);
  bool Listening(const std::string& id);
  bool Started(const std::string& id);
  bool IsStarted(const std::string& id) { return Started(id); }
  bool IsSleeping(const std::string& id);
  int64_t ActiveConnCount(const std::string& id);
  std::pair<bool, SysTime> IsLocalIdle(const std::string& id);
  struct StateResult {
    bool found = false;
    StateT run, device;
    std::string msg;
  };
  StateResult State(const std::string& id);
  std::pair<bool, std::map<std::string, StateT>> PortState(const std::string& id);
  void StopAll();
  AgentDevice::LatencyResult Latency(const std::string& id, std::chrono::milliseconds limit,
                                     bool closeConn);
  // Waits until the device's run state is "started" or "stopped" and returns it;
  // "unknownErr" for an unknown id. Wakes on the state change itself, not by polling.
  StateT WaitStartFinished(const std::string& id);

  // The record, for the few callers that need it directly.
  std::shared_ptr<AgentDevice> Get(const std::string& id);
  std::vector<cmap::Tuple<std::shared_ptr<AgentDevice>>> Iter() const { return map_.Iter(); }
  CoreContext& context() { return ctx_; }

 private:
  std::shared_ptr<AgentDevice> getOrCreate(const std::string& id, const std::string& password);

  CoreContext ctx_;
  cmap::ConcurrentMap<std::shared_ptr<AgentDevice>> map_;
  mutable std::mutex hookMu_;
  std::shared_ptr<DeviceChangeHook> deviceHook_;
  std::shared_ptr<ConnChangeHook> connHook_;
  std::shared_ptr<ProxyChangeHook> proxyHook_;
  std::shared_ptr<PathChangeHook> pathHook_;
  std::shared_ptr<FlowChangeHook> flowHook_;
};

}  // namespace core
