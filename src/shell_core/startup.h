#pragma once
// Process start-up shared by the window and the headless program: the working folder,
// the log, the start lines and the client label; then the agent core of the process
// (deployment settings, broker resolver and link, registry); and the headless run.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/broker.h"
#include "core/metrics.h"
#include "core/registry.h"
#include "core/resolver.h"
#include "p2p/upkeep.h"
#include "platform/net_watch.h"
#include "shell_core/command_line.h"
#include "shell_core/controller_options.h"
#include "support/settings.h"

namespace shell {

class Controller;

// The deployment settings of an installed package, used when the executable's folder
// holds none and AGENT_SETTINGS is not set.
inline constexpr char kSystemSettingsFile[] = "/etc/nordwick-agent/agent-settings.json";

// The working folder, where the configuration file lives: the executable's folder when
// this user may write to it and it is not a packaged install (under /usr), else the
// per-user folder <user config folder>/orvane/nordwick, created when missing and kept
// private to the user (0700).
std::string workFolder(const std::string& exeDir);

// Changes into the working folder (workFolder), sets up the log ("logs/agent.log") and writes
// the start lines. Returns the executable's folder; empty (after a fatal log line)
// when the executable's path is unknown.
std::string startProcess(const std::vector<std::string>& args);

// The update hand-over check of the start (a process started to finish an update does
// its work and ends). False: carry on with the start.
bool DoUpdateProcess(const std::vector<std::string>& args);

// The agent core of this process. Owns the registry and the direct-path upkeep of its
// devices, and watches the machine's network: after a change the cached broker
// addresses are dropped and every started device's direct path is checked again at
// once. Its destructor stops every device.
class AgentCore {
 public:
  // Settings from the file beside the executable (or $AGENT_SETTINGS), WRAPPER_IP from
  // the environment.
  explicit AgentCore(const std::string& exeDir);
  // Settings and broker address override as given (they become the process's settings).
  AgentCore(const support::Settings& settings, const std::string& wrapperIp);
  ~AgentCore();
  core::Registry& registry() { return *registry_; }
  const support::Settings& settings() const { return settings_; }
  core::BrokerLink& link() { return *link_; }
  const core::BrokerConfig& brokerConfig() const { return link_->config(); }
  // False behind a proxy unless the settings allow the direct path there.
  bool directPathOn() const { return directPathOn_; }
  // The metrics endpoint's bound address; empty when it is off or failed to start.
  std::string metricsAddress() const { return metrics_ ? metrics_->addr() : ""; }
  // What a change of the machine's network sets off (the watcher calls it).
  void networkChanged(const std::string& changes);
  // Called after each network change, after the core's own steps (the controller's
  // retries try at once); null to clear. The listener must not outlive the call that
  // clears it.
  void setNetworkListener(std::function<void()> fn);

 private:
  void init(const support::Settings& settings, const std::string& wrapperIp);
  support::Settings settings_;
  std::shared_ptr<core::BrokerResolver> resolver_;
  std::unique_ptr<core::BrokerLink> link_;
  std::unique_ptr<p2p::PathUpkeep> upkeep_;  // outlives the registry's device tasks
  bool directPathOn_ = true;  // false behind a proxy (unless directPathWithProxy)
  std::unique_ptr<core::MetricsServer> metrics_;  // reads the registry: stops before it
  std::unique_ptr<core::Registry> registry_;
  std::unique_ptr<platform::NetworkWatcher> netWatch_;
  std::mutex listenerMu_;
  std::function<void()> networkListener_;
};

// The controller's options of the window and of the headless program alike: the
// configuration file and restart arguments from the command line, the start retry's
// pauses from the deployment settings.
ControllerOptions controllerOptions(const AgentCore& agent, const CommandLine& cl);

// Connects the agent's network changes to a controller for the scope of this object.
class NetworkChangeLink {
 public:
  NetworkChangeLink(AgentCore& agent, std::function<void()> fn) : agent_(agent) {
    agent_.setNetworkListener(std::move(fn));
  }
  ~NetworkChangeLink() { agent_.setNetworkListener(nullptr); }
  NetworkChangeLink(const NetworkChangeLink&) = delete;
  NetworkChangeLink& operator=(const NetworkChangeLink&) = delete;

 private:
  AgentCore& agent_;
};

// Readies the stop and reload requests (blocks SIGINT, SIGTERM and SIGHUP in the calling
// thread and every thread started after on Linux); call
// first thing in main() for the headless program.
void blockStopSignals();

// The headless program: the controller without a view, started by the same sequence as
// the window (ShellApp): the guard, the control pipe and watcher, the hooks, the device
// list, the update check, then every device unless -stop (retrying devices whose broker
// or box cannot be reached). Logs the traffic of each device when it changes, and on
// SIGINT or SIGTERM stops all devices; SIGHUP reloads the configuration as the control
// pipe's "reload" does. Returns the exit code.
// The log level (the command line's, else the settings') and the size rotation.
void applyLogSettings(const support::Settings& s, const CommandLine& cl);

// Gives the controller's control pipe the diagnosis commands over this agent core.
void attachDiagnosis(AgentCore& agent, Controller& c);

int runHeadless(AgentCore& agent, const CommandLine& cl);

}  // namespace shell
