#pragma once
// The latency, traffic and connection cells of every running device, kept by ONE timer
// task on the controller's clock (ShellContext::clock) instead of a thread per device.
//
// Per device, as the rows show it:
//   - a refresh (a probe through the device, then latency, traffic, cloud version and
//     connection count) when the device starts, when it wakes from sleep, and then once
//     per latencyRefresh while the application is active or the offline warning is on
//     (the warning follows the probe, and a hidden window is when it matters). Sleep
//     candidates are probed too: the probe's connection neither counts as active nor
//     ends an idle period.
//   - while sleeping: latency "-" and no connections, written once.
//   - a connection that began or ended (the flow hook): its traffic and the count, without
//     a probe; changes that come while the timer is busy are written once.
// The timer wakes only when a refresh is due (LatencySchedule, refreshes due close
// together coalesced) or when a hook, a start or the active state asks it to look at a
// device; with nothing due and nothing changing it waits without a deadline. The probes
// run in worker tasks (at most kProbeTasks at once, none while nothing is due), so a slow
// device does not hold up the timer or more than one probe task.
//
// Threads: every method may be called from any thread; hooks call stateChanged and
// flowChanged from agent-core threads. No lock of this class is held while the registry,
// the device list or the UI hand-off is called.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell_core/latency_schedule.h"
#include "shell_core/shell_context.h"

namespace shell {

class LatencyRounds {
 public:
  explicit LatencyRounds(ShellContext& ctx);
  ~LatencyRounds();  // after close() and the join of the context's workers
  LatencyRounds(const LatencyRounds&) = delete;
  LatencyRounds& operator=(const LatencyRounds&) = delete;

  // The device's rounds begin with a refresh at once; a device that has them already
  // keeps its own ("latency already started"). Nothing once closed.
  void start(const std::string& deviceId);
  // Its rounds end; a refresh in flight writes nothing more.
  void stop(const std::string& deviceId);
  void stopAll();
  bool running(const std::string& deviceId) const;

  // A state change of the device (it may have gone to sleep or woken up).
  void stateChanged(const std::string& deviceId);
  // A connection of the device began or ended.
  void flowChanged(const std::string& deviceId);
  // The application has the input focus (refreshes follow latencyRefresh only then,
  // or with the offline warning on).
  void setActive(bool active);
  // The offline warning was switched: the refresh times are looked at again.
  void recheck();

  // Ends the timer and every device's rounds for good (the controller is going).
  void close();

  // A "keepalive" entry with an idle limit other than 0: its probes must not keep it awake.
  static bool isSleepCandidate(const config::ProxyInfoT& e);

 private:
  struct Device {
    net::TimePoint lastRefresh{};
    bool refreshed = false;
    bool wasSleeping = false;
    bool probing = false;      // a refresh task runs for it
    bool flowChanged = false;  // a connection began or ended since the last write
    bool look = true;          // the timer looks at it in its next pass
  };
  using Cells = std::vector<std::pair<int, std::string>>;

  // Refreshes run side by side at most; the rest wait for a free task.
  static constexpr int kProbeTasks = 16;
  struct Probe {
    std::string deviceId;
    std::shared_ptr<Device> d;
    bool flowUpdate = false;
    bool candidate = false;
  };

  void timerLoop();
  void probeTask();
  // One device in one pass of the timer (called without mu_).
  void visit(const std::string& deviceId, net::TimePoint now);
  void refresh(const std::string& deviceId, const std::shared_ptr<Device>& d, bool flowUpdate,
               bool candidate);
  // The device's rounds end by themselves (its entry is gone, or its probe cannot retry).
  void quit(const std::string& deviceId, const std::shared_ptr<Device>& d);
  bool current(const std::string& deviceId, const std::shared_ptr<Device>& d) const;  // mu_ held
  net::TimePoint refreshAt(const Device& d) const;
  // Whether refreshes follow the period now (active, or the offline warning on).
  bool periodic() const;
  void wakeLocked();  // mu_ held: the timer looks again (started when not running)
  // Writes cells of the device's row, found by id on the UI thread; nothing once the
  // device's rounds have ended. wait: the caller waits for the write (a refresh task);
  // the timer does not.
  void writeCells(const std::string& deviceId, const std::shared_ptr<Device>& d, Cells cells,
                  bool wait);

  ShellContext& ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  LatencySchedule schedule_;
  bool active_;  // the window is in front
  bool closing_ = false;
  bool timerRunning_ = false;
  std::deque<Probe> probes_;                      // refreshes waiting for a probe task
  int probeTasks_ = 0;                            // probe tasks running
  bool timerWaiting_ = false;                     // the timer waits (else it is in a pass)
  net::TimePoint timerUntil_ = net::kNoDeadline;  // until when it waits (kNoDeadline: no limit)
};

}  // namespace shell
