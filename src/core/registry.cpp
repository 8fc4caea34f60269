#include "core/registry.h"

#include <thread>

namespace core {

namespace {
const net::Error kNotExist{net::ErrKind::Other, "not exist"};
}

Registry::~Registry() {
  // Close every listener and connection so that device tasks end before the records go.
  auto all = map_.Iter();
  for (auto& t : all) t.Val->Stop(true);
  // Wait for every device task (and its last notifications) while the hooks still exist.
  for (auto& t : all) t.Val->joinTasks();
}

void Registry::SetDeviceChangeHook(DeviceChangeHook h) {
  std::lock_guard<std::mutex> lk(hookMu_);
  deviceHook_ = std::make_shared<DeviceChangeHook>(std::move(h));
}
void Registry::SetConnChangeHook(ConnChangeHook h) {
  std::lock_guard<std::mutex> lk(hookMu_);
  connHook_ = std::make_shared<ConnChangeHook>(std::move(h));
}
void Registry::SetProxyChangeHook(ProxyChangeHook h) {
  std::lock_guard<std::mutex> lk(hookMu_);
  proxyHook_ = std::make_shared<ProxyChangeHook>(std::move(h));
}
void Registry::SetPathChangeHook(PathChangeHook h) {
  std::lock_guard<std::mutex> lk(hookMu_);
  pathHook_ = std::make_shared<PathChangeHook>(std::move(h));
}

void Registry::SetFlowChangeHook(FlowChangeHook h) {
  std::lock_guard<std::mutex> lk(hookMu_);
  flowHook_ = std::make_shared<FlowChangeHook>(std::move(h));
}

std::shared_ptr<AgentDevice> Registry::getOrCreate(const std::string& id,
                                                   const std::string& password) {
  auto dev = map_.GetOrCreate(id, [&] {
    auto d = std::make_shared<AgentDevice>(id, password, &ctx_);
    // Forwarders read the hook current at the moment of the call.
    d->SetDeviceChangeCallback([this, id](const StateT& s, const std::string& m) {
      std::shared_ptr<DeviceChangeHook> h;
      {
        std::lock_guard<std::mutex> lk(hookMu_);
        h = deviceHook_;
      }
      if (h && *h) (*h)(id, s, m);
    });
    d->SetConnChangeCallback([this, id](const StateT& s) {
      std::shared_ptr<ConnChangeHook> h;
      {
        std::lock_guard<std::mutex> lk(hookMu_);
        h = connHook_;
      }
      if (h && *h) (*h)(id, s);
    });
    d->SetProxyChangeCallback(
        [this, id](const std::string& ip, int port, const StateT& s, const std::string& m) {
          std::shared_ptr<ProxyChangeHook> h;
          {
            std::lock_guard<std::mutex> lk(hookMu_);
            h = proxyHook_;
          }
          if (h && *h) (*h)(id, ip, port, s, m);
        });
    d->SetPathChangeCallback([this, id](const std::string& mode) {
      std::shared_ptr<PathChangeHook> h;
      {
        std::lock_guard<std::mutex> lk(hookMu_);
        h = pathHook_;
      }
      if (h && *h) (*h)(id, mode);
    });
    d->SetFlowChangeCallback([this, id] {
      std::shared_ptr<FlowChangeHook> h;
      {
        std::lock_guard<std::mutex> lk(hookMu_);
        h = flowHook_;
      }
      if (h && *h) (*h)(id);
    });
    return d;
  });
  dev->setDeviceKey(password);
  return dev;
}

std::shared_ptr<AgentDevice> Registry::Get(const std::string& id) {
  auto [dev, found] = map_.Get(id);
  return found ? dev : nullptr;
}

bool Registry::Set(const std::string& id, const std::string& password, const std::string& localIp,
                   int localPort, int remotePort, bool compress) {
  auto dev = getOrCreate(id, password);
  dev->UseCompress.store(compress);
  return dev->Set(localIp, localPort, remotePort);
}

bool Registry::ClearMappings(const std::string& id) {
  auto dev = Get(id);
  return dev && dev->ClearMappings();
}

std::pair<bool, net::Error> Registry::Start(const std::string& id, bool checkP2P) {
  auto dev = Get(id);
  if (!dev) return {false, kNotExist};
  return {true, dev->Start(checkP2P)};
}

std::pair<bool, net::Error> Registry::Stop(const std::string& id, bool dropP2P) {
  auto dev = Get(id);
  if (!dev) return {false, kNotExist};
  return {true, dev->Stop(dropP2P)};
}

std::pair<bool, net::Error> Registry::Pause(const std::string& id) {
  auto dev = Get(id);
  if (!dev) return {false, kNotExist};
  return {true, dev->Pause()};
}

int Registry::RelistenBusy(const std::string& id) {
  auto dev = Get(id);
  return dev ? dev->RelistenBusy() : 0;
}

bool Registry::Listening(const std::string& id) {
  auto dev = Get(id);
  return dev && dev->Listening();
}

bool Registry::Started(const std::string& id) {
  auto dev = Get(id);
  return dev && std::get<0>(dev->GetState()) == state::kStarted;
}

bool Registry::IsSleeping(const std::string& id) {
  auto dev = Get(id);
  return dev && dev->IsSleeping();
}

int64_t Registry::ActiveConnCount(const std::string& id) {
  auto dev = Get(id);
  return dev ? dev->ActiveConnCount() : 0;
}

std::pair<bool, SysTime> Registry::IsLocalIdle(const std::string& id) {
  auto dev = Get(id);
  if (!dev || dev->ActiveConnCount() > 0) return {false, SysTime{}};
  return {true, dev->LastIdleAt()};
}

Registry::StateResult Registry::State(const std::string& id) {
  auto dev = Get(id);
  if (!dev) return {};
  auto [run, device, msg] = dev->GetState();
  return {true, run, device, msg};
}

std::pair<bool, std::map<std::string, StateT>> Registry::PortState(const std::string& id) {
  auto dev = Get(id);
  if (!dev) return {false, {}};
  std::map<std::string, StateT> out;
  for (ProxyInfoT* p : dev->proxies())
    out[p->LocalIp + ":" + std::to_string(p->LocalPort) + "@" +
        std::to_string(p->RemotePort.load())] = std::get<0>(p->GetState());
  return {true, out};
}

void Registry::StopAll() {
  for (auto& t : map_.Iter()) t.Val->Stop(true);
}

AgentDevice::LatencyResult Registry::Latency(const std::string& id, std::chrono::milliseconds limit,
                                             bool closeConn) {
  auto dev = Get(id);
  if (!dev) return {0, false, {}};
  return dev->Latency(limit, closeConn);
}

StateT Registry::WaitStartFinished(const std::string& id) {
  auto dev = Get(id);
  if (!dev) return state::kUnknownErr;
  return dev->waitStartFinished();
}

}  // namespace core
