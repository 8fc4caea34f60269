#include "session/sessions.h"

#include "support/logger.h"

namespace session {

namespace {
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A started device whose port is invalid still counts as running, so a connect to it succeeds;
// queryDeviceStateForPipe applies the same rule.
bool runningState(const core::Registry::StateResult& s) {
  return s.found && s.run == "started" && (s.device == "ok" || s.device == "portInvalid");
}
}  // namespace

// Leading zero units are left out and later ones kept: 3725 s gives "1h2m5s", 1800 s "30m0s", 0
// "0s" and -90 s "-1m30s".
std::string formatDuration(seconds d) {
  long long s = d.count();
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  long long h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0)
    return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return sign + std::to_string(sec) + "s";
}

std::optional<DeviceEntryView> SessionManager::findEntry(const std::string& deviceId) {
  for (auto& e : host_.deviceEntries())
    if (e.id == deviceId) return e;
  return std::nullopt;
}

// Stores the limit that checkIdleTimeoutSessions compares against. 0 is stored as -1 ns, because
// that check skips limits below zero but reads a stored zero, like a missing entry, as the
// default.
void SessionManager::setDeviceIdleTimeout(const std::string& deviceId, int secs) {
  nanoseconds limit = secs > 0   ? nanoseconds(seconds(secs))
                      : secs < 0 ? nanoseconds(kDefaultIdleLimit)
                                 : nanoseconds(-1);  // never
  std::lock_guard<std::mutex> lk(sessionMu);
  deviceIdleTimeout[deviceId] = limit;
}

int SessionManager::activeSessionCount(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(sessionMu);
  auto it = deviceSessions.find(deviceId);
  return it == deviceSessions.end() ? 0 : static_cast<int>(it->second.size());
}

void SessionManager::forgetDevice(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(sessionMu);
  deviceSessions.erase(deviceId);
  deviceIdleTimeout.erase(deviceId);
  devicePendingStop.erase(deviceId);
}

PipeRet SessionManager::connectDeviceBySession(const std::string& deviceId,
                                               const std::string& sessionId) {
  if (deviceId.empty() || sessionId.empty())
    return {code::kBadRequest, "missing deviceId/sessionId", "error", deviceId, "", std::nullopt};
  auto entry = findEntry(deviceId);
  if (!entry)
    return {code::kDeviceNotFound, "device not found", "error", deviceId, "", std::nullopt};
  if (entry->policy != "on_demand")
    return {code::kNotOnDemand, "device policy is not on_demand", "error", deviceId, "",
            std::nullopt};
  setDeviceIdleTimeout(deviceId, entry->idleDisconnectSec < 0 ? 1800 : entry->idleDisconnectSec);

  int count = 0;
  {
    std::lock_guard<std::mutex> lk(sessionMu);
    if (devicePendingStop.erase(deviceId))
      logx::printf("connectDeviceBySession: cancel pending delayed stop, deviceId=%s", deviceId);
    auto& set = deviceSessions[deviceId];
    set.insert(sessionId);
    count = static_cast<int>(set.size());
  }

  // One start procedure per device: a second connect waits for the first one's start
  // and then reads the state it left.
  {
    std::unique_lock<std::mutex> lk(sessionMu);
    if (starting_.count(deviceId)) {
      startDone_.wait(lk, [&] { return !starting_.count(deviceId); });
    } else if (!registry_.Started(deviceId)) {
      starting_.insert(deviceId);
      lk.unlock();
      host_.startDevice(deviceId);
      lk.lock();
      // The sessions may have ended while the start ran (a forced disconnect, or a
      // delayed stop that came due before there was anything to stop). Nothing else
      // would stop the device then.
      if (!devicePendingStop.count(deviceId) && sessionCountLocked(deviceId) == 0) {
        logx::printf("connectDeviceBySession: sessions ended during the start, deviceId=%s",
                     deviceId);
        stopDeviceLocked(deviceId);
      }
      starting_.erase(deviceId);
      startDone_.notify_all();
    }
  }

  core::Registry::StateResult st = registry_.State(deviceId);
  nlohmann::json data{{"activeSessionCount", count}};
  if (runningState(st)) return {code::kOk, "ok", "running", deviceId, "", data};
  return {codeForDeviceState(st.device),
          st.msg.empty() ? "connect failed: " + deviceStateMessage(st.device) : st.msg,
          "error",
          deviceId,
          "",
          data};
}

// Force drops every session and stops the device before returning. Without force, an empty
// sessionId drops every session and a named one only itself, and the device stays up until the
// delayed stop once no session is left.
PipeRet SessionManager::disconnectDeviceBySession(const std::string& deviceId,
                                                  const std::string& sessionId, bool force,
                                                  const std::string& reason) {
  if (deviceId.empty())
    return {code::kBadRequest, "missing deviceId", "error", "", "", std::nullopt};
  logx::printf("disconnectDeviceBySession: deviceId=%s, sessionId=%s, force=%v, reason=%s",
               deviceId, sessionId, force, reason);
  int before = 0, after = 0;
  // A named session that was not open: the reply says so (data "sessionOpen": false),
  // so the companion can tell a typo from a disconnect that did something.
  bool namedNotOpen = false;
  {
    std::lock_guard<std::mutex> lk(sessionMu);
    auto& set = deviceSessions[deviceId];
    before = static_cast<int>(set.size());
    namedNotOpen = !sessionId.empty() && set.count(sessionId) == 0;
    if (force || sessionId.empty()) {
      set.clear();
    } else {
      set.erase(sessionId);
    }
    // Read before the forced branch erases the map entry, which leaves the reference dangling.
    after = static_cast<int>(set.size());
    if (force) {
      devicePendingStop.erase(deviceId);
      deviceSessions.erase(deviceId);
      deviceIdleTimeout.erase(deviceId);
      logx::printf("disconnectDeviceBySession: stopping device, deviceId=%s, sessions %d -> 0",
                   deviceId, before);
      stopDeviceLocked(deviceId);
    } else if (after == 0) {
      // A further disconnect with no session left replaces this entry, so the delay counts from
      // the latest one.
      devicePendingStop[deviceId] = {clock_.now() + kDelayedStop, reason};
    }
  }
  nlohmann::json data = {{"activeSessionCount", force ? 0 : after}};
  if (namedNotOpen) data["sessionOpen"] = false;
  if (force) return {code::kOk, "ok", "stopped", deviceId, reason, data};
  if (after == 0) {
    logx::printf(
        "disconnectDeviceBySession: schedule delayed stop, deviceId=%s, sessions %d -> 0, delay=%v",
        deviceId, before, formatDuration(kDelayedStop));
    data["pendingDisconnectSec"] = static_cast<int>(kDelayedStop.count());
    return {code::kOk, "ok", "running", deviceId, reason, data};
  }
  logx::printf("disconnectDeviceBySession: keep alive, deviceId=%s, sessions %d -> %d", deviceId,
               before, after);
  return {code::kOk, "ok", "running", deviceId, reason, data};
}

// The caller must hold sessionMu; activeSessionCount locks it itself and would deadlock there.
// Using find leaves no empty entry behind.
size_t SessionManager::sessionCountLocked(const std::string& deviceId) const {
  auto it = deviceSessions.find(deviceId);
  return it == deviceSessions.end() ? 0 : it->second.size();
}

// The caller holds sessionMu through both calls, so no session can be added between the decision
// to stop and the stop itself.
void SessionManager::stopDeviceLocked(const std::string& deviceId) {
  host_.stopLatencyCheck(deviceId);
  registry_.Stop(deviceId, false);
}

void SessionManager::runDelayedStop(const std::string& deviceId, const std::string& reason) {
  std::lock_guard<std::mutex> lk(sessionMu);
  devicePendingStop.erase(deviceId);
  size_t count = sessionCountLocked(deviceId);
  // A session may have connected after runDueStops released the lock, so the count taken here
  // decides, not the list of due stops.
  if (count != 0) {
    logx::printf("runDelayedStop: canceled, deviceId=%s, activeSessionCount=%d", deviceId, count);
    return;
  }
  deviceSessions.erase(deviceId);
  deviceIdleTimeout.erase(deviceId);
  logx::printf("runDelayedStop: stopping device %s, reason=%s", deviceId, reason);
  stopDeviceLocked(deviceId);
}

void SessionManager::runDueStops() {
  // Due stops are copied out first: runDelayedStop locks sessionMu and erases from
  // devicePendingStop, so calling it inside the loop would deadlock and break the iteration.
  std::vector<std::pair<std::string, std::string>> due;
  {
    std::lock_guard<std::mutex> lk(sessionMu);
    auto now = clock_.now();
    for (auto& [id, p] : devicePendingStop)
      if (now >= p.due) due.emplace_back(id, p.reason);
  }
  for (auto& [id, reason] : due) runDelayedStop(id, reason);
}

PipeRet SessionManager::queryDeviceStateForPipe(const std::string& deviceId) {
  if (deviceId.empty())
    return {code::kBadRequest, "missing deviceId", "error", "", "", std::nullopt};
  auto entry = findEntry(deviceId);
  if (!entry)
    return {code::kDeviceNotFound, "device not found", "error", deviceId, "", std::nullopt};
  int count = activeSessionCount(deviceId);
  core::Registry::StateResult st = registry_.State(deviceId);  // all empty when unknown
  std::string state = st.run;
  if (st.run == "started" && st.device != "ok" && st.device != "portInvalid") state = "error";
  int c = state == "error" ? codeForDeviceState(st.device) : code::kOk;
  return {c,
          !st.msg.empty()  ? st.msg
          : c == code::kOk ? std::string("ok")
                           : deviceStateMessage(st.device),
          state,
          deviceId,
          "",
          nlohmann::json{{"activeSessionCount", count},
                         {"connectPolicy", entry->policy},
                         {"connState", st.run},
                         {"deviceState", st.device}}};
}

// Collects devices under the lock and disconnects them after its release, because
// disconnectDeviceBySession locks sessionMu itself. Devices without open sessions are skipped.
void SessionManager::checkIdleTimeoutSessions() {
  auto now = clock_.now();
  std::vector<std::string> expired;
  {
    std::lock_guard<std::mutex> lk(sessionMu);
    for (auto& [id, set] : deviceSessions) {
      if (set.empty()) continue;
      nanoseconds limit = nanoseconds(kDefaultIdleLimit);
      if (auto it = deviceIdleTimeout.find(id);
          it != deviceIdleTimeout.end() && it->second != nanoseconds(0))
        limit = it->second;
      if (limit < nanoseconds(0)) continue;
      auto [idle, since] = registry_.IsLocalIdle(id);  // never idle when unknown
      if (!idle || since == core::SysTime{}) continue;
      // With a limit of 1800 s, a device idle since 10:00:00 is taken by the first check at or
      // after 10:30:00.
      if (now - since >= limit) expired.push_back(id);
    }
  }
  for (const auto& id : expired) disconnectDeviceBySession(id, "", true, "idle_timeout");
}

// Pauses idle keepalive devices instead of stopping them, whether or not they have sessions. The
// limit comes straight from the entry, where 0 means never and a negative value the default. No
// session state is touched, so sessionMu is not taken.
void SessionManager::checkKeepaliveSleep() {
  auto now = clock_.now();
  struct Sleeper {
    std::string id;
    seconds limit;
  };
  std::vector<Sleeper> sleepers;
  for (const auto& e : host_.deviceEntries()) {
    if (e.id.empty() || e.policy != "keepalive" || e.idleDisconnectSec == 0) continue;
    if (!registry_.IsStarted(e.id)) continue;
    auto [idle, since] = registry_.IsLocalIdle(e.id);
    if (!idle || since == core::SysTime{}) continue;
    seconds limit = e.idleDisconnectSec > 0 ? seconds(e.idleDisconnectSec) : kDefaultIdleLimit;
    if (now - since >= limit) sleepers.push_back({e.id, limit});
  }
  for (const auto& s : sleepers) {
    logx::printf("checkKeepaliveSleep: pause device %s after %v idle", s.id,
                 formatDuration(s.limit));
    auto [found, err] = registry_.Pause(s.id);
    if (err) logx::printf("checkKeepaliveSleep: pause %s failed: %v", s.id, err);
  }
}

SessionWatcher::SessionWatcher(SessionManager& m, std::chrono::milliseconds period) : m_(m) {
  tasks_.spawn([this, period] {
    auto nextTick = net::Clock::now() + period;
    for (;;) {
      // Delayed stops are looked at every second; the checks run once a period.
      auto wake = std::min(nextTick, net::Clock::now() + std::chrono::seconds(1));
      if (stop_.waitUntil(wake)) return;
      m_.runDueStops();
      if (net::Clock::now() >= nextTick) {
        m_.checkIdleTimeoutSessions();
        m_.checkKeepaliveSleep();
        // Advances from the planned time, not from now, so slow checks do not shift later ticks:
        // with a period of 30 s and checks running from 30 s to 32 s, the next tick is still due
        // at 60 s.
        nextTick += period;
      }
    }
  });
}

// The flag must be set before the join, since the worker's loop has no other way out. The worker
// uses the manager until then, so the manager must outlive it.
void SessionWatcher::stop() {
  stop_.set();
  tasks_.join();
}

}  // namespace session
