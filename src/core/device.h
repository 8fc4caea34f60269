#pragma once
// Device records: one AgentDevice per print box, its port mappings (ProxyInfoT) and
// its flow record (DeviceInfoT). Setters write under the record's lock and notify
// after releasing it, so a callback may read the state back without deadlock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "core/state.h"
#include "net/backoff.h"
#include "net/socket.h"
#include "net/sync.h"
#include "net/worker_pool.h"

namespace core {

using SysTime = std::chrono::system_clock::time_point;

// The box's flow record as the broker reports it, plus local compression counters.
struct DeviceInfoT {
  int64_t TotalTx = 0;
  int64_t TotalRx = 0;
  int64_t PeriodTx = 0;
  int64_t PeriodRx = 0;
  int64_t TxUncompressed = 0;  // local only
  int64_t TxCompressed = 0;    // local only
  int64_t TotalMaxRx = 0;
  int64_t TotalMaxTx = 0;
  int64_t PeriodMaxRx = 0;
  int64_t PeriodMaxTx = 0;
  int64_t NextPeriod = 0;
  int64_t SpeedLimit = 0;
  int64_t MaxConn = 0;
  std::string CloudVersion;
  std::string VersionType;
  std::string PremiumVersion;
  SysTime PremiumTime{};  // zero when absent
  bool P2PEnable = false;

  DeviceInfoT() = default;
  DeviceInfoT(const DeviceInfoT& o) { copyAll(o); }
  DeviceInfoT& operator=(const DeviceInfoT& o) {
    if (this != &o) copyAll(o);
    return *this;
  }

  void AddFlow(int64_t tx, int64_t rx);
  void AddCompressedFlow(int64_t txCompressed, int64_t rxCompressed, int64_t txRaw, int64_t rxRaw);
  // Copies every field the broker reports; the local compression counters stay, and
  // the traffic counters never go below what they hold (the period's only within the
  // same accounting period, told by NextPeriod).
  void Set(const DeviceInfoT& other);
  // A consistent copy of every field, taken under the read lock.
  DeviceInfoT Snapshot() const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }

 private:
  void copyAll(const DeviceInfoT& o);
  mutable std::shared_mutex mu_;
};

class AgentDevice;
class ProxyClient;
class BrokerLink;
struct DialResult;

// What every device needs from the rest of the core: the broker link, a wall clock
// (tests move it), and the entry of the direct-path upkeep. Owned by the registry.
struct CoreContext {
  BrokerLink* link = nullptr;
  net::WallClock* clock = &net::WallClock::system();
  // The direct-path upkeep for a device; absent until that path exists.
  std::function<void(AgentDevice&)> directPath;
};

// A port mapping of the agent core: one local listening address forwarded to one port
// of the box. Its identity and place in memory stay fixed for the life of its device.
class ProxyInfoT {
 public:
  ProxyInfoT(AgentDevice* dev, std::string localIp, int localPort, int remotePort)
      : LocalIp(std::move(localIp)), LocalPort(localPort), RemotePort(remotePort), device(dev) {}

  const std::string LocalIp;
  const int LocalPort;
  std::atomic<int> RemotePort;
  AgentDevice* const device;  // owner; not owning
  // Dropped from the device's set of mappings (ClearMappings): no longer listened on,
  // probed or reported, until a Set for its address brings it back.
  std::atomic<bool> retired{false};

  std::tuple<StateT, std::string> GetState() const;
  void setState(const StateT& s, const std::string& msg);

  // The listener while the mapping is started (guarded by poolMu).
  net::ListenerPtr listener;
  // Accepted local connections that have not finished.
  std::list<net::ConnPtr> connPool;
  std::mutex poolMu;

 private:
  mutable std::shared_mutex stateLock_;
  StateT state_ = state::kPending;
  std::string msg_;
};

using ConnChangeCB = std::function<void(const StateT&)>;
using DeviceChangeCB = std::function<void(const StateT&, const std::string&)>;
using ProxyChangeCB =
    std::function<void(const std::string& ip, int port, const StateT&, const std::string&)>;

// Forwarded local connections that have delivered data and not yet ended. Start, Stop
// and Pause set it back to 0 while older connections may still be ending; those do not
// count down afterwards, so the figure never drops below the connections it counted
// since, and never below 0. One atomic word: the reset's generation and the count.
class ActiveConnCounter {
 public:
  struct Ticket {
    uint32_t generation;
    int64_t count;  // the count right after the change
  };
  // A connection became active.
  Ticket add() {
    uint64_t s = state_.load();
    while (!state_.compare_exchange_weak(s, s + 1)) {
    }
    return {generation(s), count(s + 1)};
  }
  // That connection ended; the count after it, or nullopt when a reset came in between.
  std::optional<int64_t> remove(uint32_t gen) {
    uint64_t s = state_.load();
    do {
      if (generation(s) != gen) return std::nullopt;
    } while (!state_.compare_exchange_weak(s, s - 1));
    return count(s - 1);
  }
  void reset() {
    uint64_t s = state_.load();
    while (!state_.compare_exchange_weak(s, uint64_t{generation(s) + 1u} << 32)) {
    }
  }
  int64_t load() const { return count(state_.load()); }

 private:
  static uint32_t generation(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
  static int64_t count(uint64_t s) { return static_cast<uint32_t>(s); }
  std::atomic<uint64_t> state_{0};
};

class AgentDevice {
 public:
  AgentDevice(std::string id, std::string key, CoreContext* ctx = nullptr);
  ~AgentDevice();
  AgentDevice(const AgentDevice&) = delete;
  AgentDevice& operator=(const AgentDevice&) = delete;

  ActiveConnCounter activeConns;
  const std::string DeviceId;

  // The password may be replaced by a registry set call while dials read it.
  std::string deviceKey() const;
  void setDeviceKey(const std::string& key);

  DeviceInfoT DeviceInfo;

  // Mappings in the order added; never removed. A deque keeps element addresses
  // stable while it grows at the end.
  // findProxy also finds a retired mapping; proxies() lists the current ones only.
  ProxyInfoT* findProxy(const std::string& ip, int port);
  ProxyInfoT* addProxy(const std::string& ip, int port, int remotePort);
  std::vector<ProxyInfoT*> proxies() const;

  // (run state, device state, message) read together.
  std::tuple<StateT, StateT, std::string> GetState() const;
  void setDeviceState(const StateT& s, const std::string& msg);
  void setConnState(const StateT& s);
  void setConnDeviceState(const StateT& run, const StateT& dev, const std::string& msg);
  // Run generations: each Start and each Stop begins one, with its first states written
  // in the same step. A Start writes its later states only while its generation is
  // still the current one, so that a Stop that came while it waited on the broker is
  // not undone by the Start's end.
  uint64_t beginRun(const StateT& run, const StateT& dev, const std::string& msg);
  bool inRun(uint64_t gen) const;
  bool setDeviceStateIf(uint64_t gen, const StateT& s, const std::string& msg);
  bool setConnStateIf(uint64_t gen, const StateT& s);
  // Ends a wake whose dial succeeded: run state "started" and device state "ok", in one
  // step under the state lock and only while the run state is still "starting". False
  // (nothing written) when a Stop came in between: a late dial never undoes a Stop.
  bool finishWake();
  // Blocks until the run state is "started" or "stopped" and returns it (at once when it
  // already is). Woken by every write of the run state, so no polling.
  StateT waitStartFinished() const;
  // True while a Stop runs or after it (run state "stopping" or "stopped"): a dial that
  // finishes then must not write "ok" over the Stop's states.
  bool stopped() const {
    StateT run = std::get<0>(GetState());
    return run == state::kStopping || run == state::kStopped;
  }

  void SetConnChangeCallback(ConnChangeCB cb) { connChangeCB_ = std::move(cb); }
  void SetDeviceChangeCallback(DeviceChangeCB cb) { deviceChangeCB_ = std::move(cb); }
  void SetProxyChangeCallback(ProxyChangeCB cb) { proxyChangeCB_ = std::move(cb); }
  const ProxyChangeCB& proxyChangeCB() const { return proxyChangeCB_; }

  // The agent's own counts since the process started, for the metrics endpoint: bytes
  // each way as the local side sent and got them (raw) and as they crossed the link
  // (wire: compressed when compression is on), connections carried, the last latency
  // probe, and the direct-path checks by outcome.
  struct Counters {
    std::atomic<uint64_t> txRaw{0}, rxRaw{0}, txWire{0}, rxWire{0}, connsTotal{0};
    std::atomic<int64_t> lastLatencyMs{-1};
    std::atomic<uint64_t> directChecks{0}, directKept{0}, directNone{0}, directFound{0};
  };
  Counters counters;
  std::atomic<bool> UseCompress{false};
  std::atomic<bool> DisableP2P{false};

  // The direct path: mode ("", "lan" or "p2p") and its client, read and replaced as a pair.
  // Every change of the mode is announced through the path callback, on a task.
  struct PathPair {
    std::string mode;
    std::shared_ptr<ProxyClient> client;
  };
  PathPair getPath() const;
  // Replaces the pair; an empty mode or no client clears it. Returns what it held (the
  // caller decides about closing that client).
  PathPair setPath(std::string mode, std::shared_ptr<ProxyClient> client);
  // Clears the pair and returns what it held (the caller closes the client).
  PathPair takePath();
  // Clears the pair only while it still holds this client (a newer path stays).
  bool clearPathIf(const std::shared_ptr<ProxyClient>& client);
  // Pause and Stop with its flag: clears the pair, resets p2pLastCheck and starts a new
  // path generation, so that a check that began before cannot install its outcome.
  PathPair dropPath();
  // The generation a check reads when it begins, and the install that honours it: the
  // pair is replaced only while no dropPath came in between. Returns the pair replaced,
  // or nothing when the install was refused.
  uint64_t pathGeneration() const;
  std::optional<PathPair> installPath(uint64_t generation, std::string mode,
                                      std::shared_ptr<ProxyClient> client);
  using PathChangeCB = std::function<void(const std::string& mode)>;
  void SetPathChangeCallback(PathChangeCB cb) { pathChangeCB_ = std::move(cb); }
  // A forwarded connection became active or ended (its traffic counted): the active count
  // and the flow record changed. Called in the connection's task; set once at creation.
  using FlowChangeCB = std::function<void()>;
  void SetFlowChangeCallback(FlowChangeCB cb) { flowChangeCB_ = std::move(cb); }

  std::mutex p2pPendingLock;
  std::atomic<SysTime> p2pLastCheck{SysTime{}};

  std::atomic<SysTime> lastIdleAt{SysTime{}};
  std::mutex sleepMu;

  // The latency probe's own connections, by the probe's local address ("ip:port"): they
  // are no job, so they neither count as active nor end an idle period.
  void addProbePeer(const std::string& addr);
  void removeProbePeer(const std::string& addr);
  bool isProbePeer(const std::string& addr) const;

  // Refusal breaker: the back-off rule (net::backoff::kRefusalBreaker) and the refusal
  // that opened it, under breakerMu.
  std::mutex breakerMu;
  net::Backoff breaker;
  StateT breakerState;
  std::string breakerMsg;

  // Tasks started on behalf of this device (notifications, listeners, stops); joined on
  // destruction.
  net::TaskGroup& tasks() { return tasks_; }
  // Waits for every task of the device: local connections still waiting for their first
  // data (a Stop has closed them, so they end now), connection workers and tasks. Not
  // from one of the device's own tasks.
  void joinTasks();
  CoreContext& context() { return *ctx_; }

  // --- Lifecycle ---------------------------------------------------------------
  // Adds or updates the mapping (localIp, localPort); false when it exists and the
  // device is not stopped.
  bool Set(const std::string& localIp, int localPort, int remotePort);
  // Retires every mapping, so that the next Set calls alone make up the device's set (an
  // entry whose address or port map changed must not keep listening on the old ones).
  // Only while stopped: false otherwise, and nothing changes.
  bool ClearMappings();
  // Probe dial, optional direct-path check, then every listener. Blocks.
  net::Error Start(bool checkP2P);
  // Closes listeners and local connections; with dropP2P also the direct path.
  net::Error Stop(bool dropP2P);
  // Puts a started device to sleep; listeners stay open.
  net::Error Pause();
  // Opens again the listeners of a started device whose address was busy ("portInUse")
  // at its start (also while it sleeps). Returns how many mappings are still busy; 0
  // also when the device is neither started nor sleeping (nothing to do then).
  int RelistenBusy();
  // True while a mapping of the device has its listener open.
  bool Listening() const;
  bool IsSleeping() const { return std::get<0>(GetState()) == state::kSleeping; }
  int64_t ActiveConnCount() const { return activeConns.load(); }
  SysTime LastIdleAt() const { return lastIdleAt.load(); }
  // One broker dial to port 80, leaving the connection to the caller.
  DialResult TryDial80();

  // Refusal breaker: open for 60 seconds after a refusal that will not clear by itself.
  void tripBreaker(const StateT& s, const std::string& msg);
  std::tuple<StateT, std::string, bool> breakerTripped();
  void resetBreaker();

  // The direct-path check (CoreContext::directPath) in the caller's task; returns at
  // once when the context has none.
  void tryP2P();

  // --- Latency ----------------------------------------------------------------
  struct LatencyResult {
    int ms = 0;
    bool canRetry = false;
    net::Error err;
  };
  LatencyResult Latency(std::chrono::milliseconds limit, bool closeConn);
  std::string getLatencyCheckUrl();

  // --- Forwarding (used by the lifecycle) ---------------------------------------
  net::Error startLocalListener(ProxyInfoT& p);

 private:
  // startLocalListener for a run: the listener it opened is closed again (with the
  // connections it took) when the run has ended meanwhile. False when the mapping does
  // not listen afterwards.
  bool listenInRun(ProxyInfoT& p, uint64_t gen);
  // Closes the mapping's listener and its pooled connections; only the listener given
  // when one is given (a newer one stays).
  static void closeListener(ProxyInfoT& p, const net::ListenerPtr& only = nullptr);
  // A connection the accept loop took on p's listener: pooled, then handed to its task.
  void acceptConn(ProxyInfoT* p, const net::TcpListener* listener, net::ConnPtr local,
                  const std::string& key, int remotePort);
  // first: what the ready loop's first read took; empty when it found nothing after all
  // (the task then makes the first read itself).
  void connectionTask(ProxyInfoT* p, net::ConnPtr local, std::string key, int remotePort,
                      std::string first);
  // The first read, on the ready loop's thread once a read no longer waits: a connection
  // that ends without data ends there; one with data goes to a worker.
  void firstRead(ProxyInfoT* p, net::ConnPtr local, const std::string& key, int remotePort);
  // Closes a connection that ended before its first data and takes it out of the pool.
  void endSilent(ProxyInfoT* p, const net::ConnPtr& local, int remotePort, const net::Error& err);
  // Hands a pooled local connection to a worker; a connection no worker can take is
  // closed (and leaves the pool) with a log line.
  void startConnection(ProxyInfoT* p, net::ConnPtr local, const std::string& key, int remotePort,
                       std::string first);
  // Stop(false) on a task of the device; on the caller's thread when no thread can be had.
  void stopInTask();

  CoreContext* ctx_;
  void notifyConnState(const StateT& s);

  mutable std::mutex keyMu_;
  std::string deviceKey_;

  // Every mapping, retired ones too (Stop closes whatever is still open).
  std::vector<ProxyInfoT*> allProxies() const;

  mutable std::mutex proxyListMu_;
  std::deque<ProxyInfoT> proxyList_;

  mutable std::shared_mutex stateLock_;
  StateT deviceState_ = state::kPending;
  StateT connState_ = state::kStopped;
  std::string msg_;
  uint64_t runGen_ = 0;  // under stateLock_
  // Notified after every write of connState_ (waitStartFinished waits on it).
  mutable std::condition_variable_any runStateCv_;

  ConnChangeCB connChangeCB_;
  DeviceChangeCB deviceChangeCB_;
  ProxyChangeCB proxyChangeCB_;
  FlowChangeCB flowChangeCB_;
  mutable std::mutex probeMu_;
  std::set<std::string> probePeers_;

  // Swaps the pair under pathMu_ and announces a change of the mode after it.
  PathPair swapPath(PathPair next, bool newGeneration);
  void notifyPath(const std::string& mode);

  mutable std::mutex pathMu_;
  PathPair path_;
  uint64_t pathGeneration_ = 0;
  PathChangeCB pathChangeCB_;

  // Run-state notifications leave in the order they were written, on one task at a
  // time, so that a slow receiver never sees "started" before "starting".
  std::mutex notifyMu_;
  std::deque<StateT> notifyQueue_;
  bool notifierRunning_ = false;

  // Local connections waiting for their first data in the ready loop (no thread yet).
  net::WaitGroup waiting_;
  // Connection tasks run on reused threads: a stream of short jobs does not make (and
  // leave behind the per-thread state of) a thread per connection. Eight may wait, so
  // that as many clients sending jobs at once keep reusing the same threads.
  net::WorkerPool connWorkers_{{8, std::chrono::seconds(30)}};
  net::TaskGroup tasks_;
};

}  // namespace core
