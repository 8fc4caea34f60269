#pragma once
// What the shell controller is built with: the configuration file, the start retry,
// the latency rounds' cadence, the pickers for new entries and the clock of every rule
// that waits.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "box/discovery.h"
#include "config/agent_config.h"
#include "net/backoff.h"
#include "net/clock.h"
#include "shell_core/update_flow.h"

namespace shell {

struct ControllerOptions {
  // The configuration file (absolute, or relative to the working folder).
  std::string configPath = config::kConfigFileName;
  // A "keepalive" device whose start failed because the broker or the box could not be
  // reached (or whose local port was busy) is tried again after a pause that doubles
  // from retryFirst to retryMax, until it works or is stopped (Orchestrator).
  // The pauses follow net::Backoff on clock (the rule's constants: net::backoff).
  std::chrono::milliseconds retryFirst =
      std::chrono::duration_cast<std::chrono::milliseconds>(net::backoff::kStartRetry.first);
  std::chrono::milliseconds retryMax =
      std::chrono::duration_cast<std::chrono::milliseconds>(net::backoff::kStartRetry.max);
  // Latency rounds: a refresh (probe included) of each running device at most once per
  // latencyRefresh while the application is active (or the offline warning is on), timed
  // by clock. Refreshes due within latencyCycle of each other run in one pass of the
  // rounds' one timer, so devices started together share their wake-ups.
  std::chrono::milliseconds latencyCycle{1000};
  std::chrono::milliseconds latencyRefresh{20000};
  std::chrono::milliseconds latencyProbeLimit{2000};
  // Two accepted double-click toggles of one device are at least this far apart.
  std::chrono::milliseconds toggleDebounce{1000};
  // Address and port pickers for new entries (PickOneValidIP, PickOneValidPort).
  std::function<std::string(const std::vector<int>&, const std::vector<std::string>&)> pickIp;
  std::function<int(int, int)> pickPort;
  // The PC's networks for the settings dialog's address check (GetIfaceList).
  std::function<std::vector<box::Iface>()> listIfaces;
  // Time of the toggle debounce, the latency rounds and the start retry's pauses;
  // the system clock when null. It must outlive the controller (its timer waits on it).
  net::WallClock* clock = nullptr;
  // The update check of the first show (addresses from the deployment settings unless
  // set here). headless: a found update is installed only when it is forced, and the
  // latency rounds run as for a window in the background.
  UpdateOptions update;
  bool headless = false;
  // The options of the start-at-login entry (startAtLoginArgs: "-tray" and --config).
  std::vector<std::string> startAtLoginArgs{"-tray"};
};

}  // namespace shell
