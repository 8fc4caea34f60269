#include "p2p/upkeep.h"

#include <cstdio>

#include "p2p/path_report.h"
#include "support/logger.h"

namespace p2p {

namespace {

// Runs a function when the scope ends, however it ends.
struct Finally {
  std::function<void()> fn;
  // fn must not be empty or throw: a destructor is noexcept, so an exception here ends the
  // process.
  ~Finally() { fn(); }
};

// The round trip of an installed client; clients of this module report it exactly.
net::Duration pingOf(core::ProxyClient& c, net::Error& err) {
  if (auto* pc = dynamic_cast<ProxyClient*>(&c)) return pc->PingDuration(err);
  return std::chrono::milliseconds(c.Ping(err));
}

}  // namespace

ProxyClient::NewResult newQuicProxyClient(const std::string& localAddr,
                                          const std::string& remoteAddr) {
  return ProxyClient::NewProxyClient(newQuicTransport(localAddr, remoteAddr));
}

PathUpkeep::PathUpkeep(UpkeepConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.prepare) {
    PrepareEnv env = cfg_.env;
    cfg_.prepare = [env](const std::string& id, const std::string& pw,
                         std::chrono::milliseconds limit,
                         bool skip) { return PrepareP2P(env, id, pw, limit, skip); };
  }
  if (!cfg_.newP2PClient) cfg_.newP2PClient = newQuicProxyClient;
  if (!cfg_.newLanClient) cfg_.newLanClient = ProxyClient::NewLanProxyClient;
}

// The tasks use this object through a bare this, so they must be over before its members go.
PathUpkeep::~PathUpkeep() { join(); }

void PathUpkeep::join() { tasks_.join(); }

std::function<void(core::AgentDevice&)> PathUpkeep::entry() {
  return [this](core::AgentDevice& dev) { tryP2P(dev); };
}

void PathUpkeep::tryP2P(core::AgentDevice& dev) { check(dev, false); }

void PathUpkeep::recheck(core::AgentDevice& dev) { check(dev, true); }

void PathUpkeep::recheckAll(core::Registry& registry) {
  // Shared pointers keep the devices alive until the task is done with them, even if the registry
  // drops them meanwhile.
  std::vector<std::shared_ptr<core::AgentDevice>> started;
  for (auto& t : registry.Iter())
    if (std::get<0>(t.Val->GetState()) == core::state::kStarted) started.push_back(t.Val);
  if (started.empty()) return;
  tasks_.spawn([this, started] {
    for (const auto& dev : started) {
      logx::print("[p2p] network changed, re-checking the direct path of", dev->DeviceId);
      recheck(*dev);
    }
  });
}

bool PathUpkeep::releaseOrRerun(core::AgentDevice& dev, std::unique_lock<std::mutex>& lk) {
  // Looking for a request and unlocking happen in one hold of rerunMu_. Otherwise a recheck could
  // find the lock still taken, insert its device after the look, and be forgotten. Several
  // rechecks during one run leave one entry, so they cause one further run.
  std::lock_guard<std::mutex> g(rerunMu_);
  if (rerun_.erase(&dev) > 0) return true;
  lk.unlock();
  return false;
}

void PathUpkeep::check(core::AgentDevice& dev, bool forced) {
  std::unique_lock<std::mutex> lk(dev.p2pPendingLock, std::defer_lock);
  if (forced) {
    // Taken or queued under rerunMu_, where the holder decides whether to run again.
    std::lock_guard<std::mutex> g(rerunMu_);
    if (!lk.try_lock()) {
      rerun_.insert(&dev);
      logx::print("[p2p] tryP2P in progress...");
      return;
    }
  } else if (!lk.try_lock()) {
    logx::print("[p2p] tryP2P in progress...");
    return;
  }

  bool rerun = false;
  do {
    const bool bypass = forced || rerun;
    const core::SysTime now = dev.context().clock->now();
    const core::SysTime last = dev.p2pLastCheck.load();
    if (bypass || last == core::SysTime{} || now - last >= cfg_.interval) {
      dev.p2pLastCheck.store(now);
      dev.counters.directChecks.fetch_add(1, std::memory_order_relaxed);
      logx::print("[p2p] start p2p checking...");
      Finally stopLine{[] { logx::print("[p2p] stop p2p check"); }};
      const uint64_t generation = dev.pathGeneration();
      // The check's record for the diagnosis; its outcome is the pair left installed.
      const ReportTarget report{dev.DeviceId,
                                pathReports().begin(dev.DeviceId, now, now + cfg_.interval)};
      Finally finishReport{[&] {
        const std::string mode = dev.getPath().mode;
        const core::SysTime end = dev.context().clock->now();
        report.update([&](PathReport& rec) {
          rec.outcome = mode;
          rec.finished = true;
          if (rec.modeSince == ReportTime{} || mode != rec.previousMode) rec.modeSince = end;
        });
      }};

      // 3: the path in use.
      core::AgentDevice::PathPair cur = dev.getPath();
      bool curDead = false;
      if (cur.client) {
        net::Error err;
        net::Duration rtt = pingOf(*cur.client, err);
        report.update([&](PathReport& rec) {
          rec.previousMode = cur.mode;
          rec.previousPing = err ? "failed (" + err.text + ")" : durationText(rtt);
        });
        if (!err) {
          logx::print("[p2p] current p2p conn still alive:", durationText(rtt));
          dev.counters.directKept.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        logx::print("[p2p] current p2p conn die, renew one:", err);
        curDead = true;
      }
      // After a network change a dead path that nothing replaces goes at once.
      Finally dropDead{[&] {
        if (!bypass || !curDead) return;
        if (dev.clearPathIf(cur.client)) {
          cur.client->Close();
          logx::print("[p2p] direct path dead after a network change, using the broker");
        }
      }};

      // 4-5: a new path.
      const bool skip = dev.DisableP2P.load();
      logx::print("m.DisableP2P", skip);
      report.update([&](PathReport& rec) { rec.disabled = skip; });
      PrepareResult r = cfg_.prepare(dev.DeviceId, dev.deviceKey(), cfg_.prepareLimit, skip);
      if (r.method != "lan" && r.method != "p2p") {
        dev.counters.directNone.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      logx::print("[p2p] p2p method:", r.method, r.localAddr, r.remoteAddr);

      // 6: its client.
      std::shared_ptr<ProxyClient> client;
      if (r.method == "lan") {
        client = cfg_.newLanClient(r.remoteAddr);
      } else {
        ProxyClient::NewResult nr = cfg_.newP2PClient(r.localAddr, r.remoteAddr);
        report.update([&](PathReport& rec) {
          rec.handshake = nr.err ? nr.err.text : (nr.client ? "ok" : "no client");
        });
        if (nr.err || !nr.client) {
          logx::print("[p2p] p2p new proxy client error:",
                      nr.err ? nr.err : net::Error{net::ErrKind::Other, "no client"});
          continue;
        }
        client = nr.client;
      }

      // 7: its ping.
      net::Error err;
      net::Duration rtt = client->PingDuration(err);
      report.update([&](PathReport& rec) {
        rec.ping = err ? "error (" + err.text + ")" : durationText(rtt);
      });
      if (err) {
        logx::print("[p2p] proxy ping error:", err);
        client->Close();
        continue;
      }
      logx::print("[p2p] proxy ping:", durationText(rtt));

      // 8: the LAN path needs nothing more.
      if (r.method == "lan") {
        if (install(dev, generation, "lan", client)) curDead = false;
        continue;
      }

      // 9: the peer-to-peer path must be fast enough.
      double up = 0, down = 0;
      if (net::Error e = client->SpeedTest(cfg_.speedTestBytes, cfg_.speedTestLimit, up, down)) {
        report.update([&](PathReport& rec) { rec.speed = "error (" + e.text + ")"; });
        logx::print("[p2p] proxy speed error:", e);
        client->Close();
        continue;
      }
      logx::print("[p2p] proxy speed:", up, down);
      report.update([&](PathReport& rec) {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "up %.2f MiB/s, down %.2f MiB/s", up, down);
        rec.speed = (up > cfg_.minUploadMiBps ? "ok: " : "too slow: ") + std::string(buf);
      });
      if (up > cfg_.minUploadMiBps) {
        if (install(dev, generation, "p2p", client)) {
          curDead = false;
          logx::print("[p2p] p2p ready");
        }
      } else {
        logx::print("[p2p] p2p speed not enough, disabled");
        client->Close();
      }
    }
  } while ((rerun = releaseOrRerun(dev, lk)));
}

bool PathUpkeep::install(core::AgentDevice& dev, uint64_t generation, const std::string& mode,
                         const std::shared_ptr<ProxyClient>& client) {
  std::optional<core::AgentDevice::PathPair> old = dev.installPath(generation, mode, client);
  if (!old) {
    // A Pause or a Stop that drops the path came while this check ran.
    logx::print("[p2p] path dropped during the check, not installed:", mode);
    client->Close();
    return false;
  }
  // What is replaced failed its ping at the start of this check.
  if (old->client && old->client != client) old->client->Close();
  dev.counters.directFound.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace p2p
