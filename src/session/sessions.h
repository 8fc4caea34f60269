#pragma once
// Print sessions of "on_demand" devices and the idle watcher's checks. A companion
// process opens and closes sessions over the control pipe; a device starts with its
// first session and stops 180 s after its last one ends (at once when forced). Idle
// session devices have their sessions ended; idle "keepalive" devices are paused.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/registry.h"
#include "net/sync.h"
#include "session/control_protocol.h"

namespace session {

// A device entry of the configuration as session control sees it.
struct DeviceEntryView {
  int index = -1;
  std::string id;
  std::string policy;  // normalised: "keepalive" or "on_demand"
  int idleDisconnectSec = 0;
};

// What session control needs from the owner of the configuration and the device starts
// (the shell). Calls come from pipe workers, the watcher and timers.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The entries of the configuration, in list order (read under the owner's lock).
  virtual std::vector<DeviceEntryView> deviceEntries() = 0;
  // Runs the device start procedure for the entry with this id; returns when the start
  // has finished.
  virtual void startDevice(const std::string& deviceId) = 0;
  // Ends the device's latency task.
  virtual void stopLatencyCheck(const std::string& deviceId) = 0;
};

inline constexpr std::chrono::seconds kDelayedStop{180};
inline constexpr std::chrono::seconds kDefaultIdleLimit{1800};

class SessionManager {
 public:
  SessionManager(SessionHost& host, core::Registry& registry, net::WallClock& clock)
      : host_(host), registry_(registry), clock_(clock) {}

  PipeRet connectDeviceBySession(const std::string& deviceId, const std::string& sessionId);
  // A named session that was not open leaves the sessions as they are (an unforced
  // disconnect still schedules the stop of a device without sessions); the reply's data
  // then also carries "sessionOpen": false.
  PipeRet disconnectDeviceBySession(const std::string& deviceId, const std::string& sessionId,
                                    bool force, const std::string& reason);
  // Stops the device if it still has no sessions (the delayed stop's timer).
  void runDelayedStop(const std::string& deviceId, const std::string& reason);
  // seconds > 0: that limit; < 0: the default 1800 s; 0: never.
  void setDeviceIdleTimeout(const std::string& deviceId, int seconds);
  PipeRet queryDeviceStateForPipe(const std::string& deviceId);
  int activeSessionCount(const std::string& deviceId);
  // The device left the configuration (a reload): its sessions, idle limit and delayed
  // stop are dropped without stopping anything (the caller stops the device).
  void forgetDevice(const std::string& deviceId);

  // Runs the delayed stops whose time has come (by the clock); the watcher calls it.
  void runDueStops();
  // The watcher's two checks of one tick.
  void checkIdleTimeoutSessions();
  void checkKeepaliveSleep();

 private:
  std::optional<DeviceEntryView> findEntry(const std::string& deviceId);
  size_t sessionCountLocked(const std::string& deviceId) const;
  // Ends the device's latency task and stops it. Called with sessionMu held, so that the
  // decision to stop and the stop are one step: a connect that comes meanwhile waits and
  // then finds the device stopped (and starts it), instead of finding it running and
  // losing it to the stop right after.
  void stopDeviceLocked(const std::string& deviceId);

  struct PendingStop {
    net::WallClock::time_point due;
    std::string reason;
  };

  SessionHost& host_;
  core::Registry& registry_;
  net::WallClock& clock_;

  // Held across the registry's Stop (see stopDeviceLocked), never across a start.
  std::mutex sessionMu;
  std::condition_variable startDone_;
  std::map<std::string, std::set<std::string>> deviceSessions;
  std::map<std::string, std::chrono::nanoseconds> deviceIdleTimeout;  // < 0: never
  std::map<std::string, PendingStop> devicePendingStop;
  std::set<std::string> starting_;  // devices whose start procedure runs now
};

// "30m0s", "3m0s", "10s", "1h0m0s": durations as the log prints them.
std::string formatDuration(std::chrono::seconds d);

// The watcher: every `period` the two checks, and every second the due delayed stops,
// until stop() (or destruction).
class SessionWatcher {
 public:
  explicit SessionWatcher(SessionManager& m,
                          std::chrono::milliseconds period = std::chrono::seconds(10));
  ~SessionWatcher() { stop(); }
  void stop();

 private:
  SessionManager& m_;
  net::Event stop_;
  net::TaskGroup tasks_;
};

}  // namespace session
