#pragma once
// The upkeep of a device's direct path. One check (tryP2P) decides whether a LAN or a
// peer-to-peer path replaces the broker for the device's new local connections: it
// pings the path in use, and when there is none or it died, prepares a new one
// (PrepareP2P), builds its client, pings it, and for the peer-to-peer path measures its
// speed. The outcome is the device's path pair, installed under the device's lock.
//
// A check of one device runs at most once per interval (300 s), counted on the
// device's clock from the start of the previous check; a check already running makes
// the next one return at once. After a change of the machine's network every started
// device is checked again at once (recheck).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/device.h"
#include "core/registry.h"
#include "net/sync.h"
#include "p2p/prepare.h"
#include "p2p/proxy.h"

namespace p2p {

// Builds the client of a punched peer-to-peer path: localAddr is the agent's UDP socket
// address ("0.0.0.0:port"), remoteAddr the box's public address.
using NewP2PClientFn = std::function<ProxyClient::NewResult(const std::string& localAddr,
                                                            const std::string& remoteAddr)>;
// Builds the client of a LAN path from the box's LAN IP address.
using NewLanClientFn = std::function<std::shared_ptr<ProxyClient>(const std::string& lanIp)>;
// One preparation: (device id, password, time limit, skip the peer-to-peer side).
using PrepareFn =
    std::function<PrepareResult(const std::string& deviceId, const std::string& password,
                                std::chrono::milliseconds limit, bool skipP2P)>;

// The client of the peer-to-peer path over the product's QUIC transport.
ProxyClient::NewResult newQuicProxyClient(const std::string& localAddr,
                                          const std::string& remoteAddr);

struct UpkeepConfig {
  PrepareEnv env;               // for the default preparation (PrepareP2P)
  PrepareFn prepare;            // empty: PrepareP2P(env, ...)
  NewP2PClientFn newP2PClient;  // empty: newQuicProxyClient
  NewLanClientFn newLanClient;  // empty: ProxyClient::NewLanProxyClient
  std::chrono::seconds interval{300};
  std::chrono::milliseconds prepareLimit{5000};
  int64_t speedTestBytes = 5242880;
  std::chrono::milliseconds speedTestLimit{2000};
  double minUploadMiBps = 0.3;  // the upload must be strictly faster
};

class PathUpkeep {
 public:
  explicit PathUpkeep(UpkeepConfig cfg);
  ~PathUpkeep();  // waits for the rechecks it started
  PathUpkeep(const PathUpkeep&) = delete;
  PathUpkeep& operator=(const PathUpkeep&) = delete;

  // The entry the agent core calls (CoreContext::directPath): tryP2P.
  std::function<void(core::AgentDevice&)> entry();

  // One check of the device in the caller's task; returns when it is over, or at once
  // when another check of the device runs or the last one began less than the interval
  // ago.
  void tryP2P(core::AgentDevice& dev);

  // A check after a change of the machine's network: it ignores the interval; when a
  // check of the device is running, that one runs once more as soon as it ends. A path
  // that fails its ping and that nothing replaces is cleared (new connections go to the
  // broker at once instead of finding it dead one by one).
  void recheck(core::AgentDevice& dev);

  // Rechecks every device of the registry whose run state is "started", one after
  // another (one LAN discovery runs in the process at a time), on a task of its own.
  void recheckAll(core::Registry& registry);

  // Waits for the rechecks started by recheckAll.
  void join();

 private:
  void check(core::AgentDevice& dev, bool forced);
  // Releases the device's check lock unless a recheck asked for another run, in which
  // case the lock stays held and true is returned.
  bool releaseOrRerun(core::AgentDevice& dev, std::unique_lock<std::mutex>& lk);
  // Installs the pair unless the path was dropped since `generation`; closes what the
  // pair replaced (a path whose ping failed) or, when refused, the new client.
  bool install(core::AgentDevice& dev, uint64_t generation, const std::string& mode,
               const std::shared_ptr<ProxyClient>& client);

  UpkeepConfig cfg_;
  std::mutex rerunMu_;
  std::set<core::AgentDevice*> rerun_;  // devices whose running check must run again
  net::TaskGroup tasks_;
};

}  // namespace p2p
