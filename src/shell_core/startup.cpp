#include "shell_core/startup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "platform/platform.h"
#include "platform/service_notify.h"
#include "platform/system.h"
#include "shell_core/agent_diagnosis.h"
#include "shell_core/controller.h"
#include "shell_core/handoff.h"
#include "shell_core/session_control.h"
#include "shell_core/shell_app.h"
#include "shell_core/stop_request.h"
#include "support/logger.h"
#include "update/updater.h"
#include "version/version.h"

namespace shell {

std::string workFolder(const std::string& exeDir) {
  // A packaged program's folder (/usr/bin) is writable for root, yet no place for a
  // device list: every user, root included, keeps theirs in their own folder.
  if (!update::installedByPackageManager(exeDir + "/") && platform::folderWritable(exeDir))
    return exeDir;
  std::string dir = std::filesystem::path(logx::GetLogDir()).parent_path().string();
  std::string err;
  if (!platform::mkdirAll(dir, err)) return exeDir;
  // It holds the device passwords: the user's own (an older, open folder is tightened).
  platform::keepFolderPrivate(dir);
  return dir;
}

std::string startProcess(const std::vector<std::string>& args) {
  std::string exeErr;
  std::string exe = platform::executablePath(exeErr);
  if (exe.empty()) {
    logx::print("fail to get executable path: ", exeErr);
    return "";
  }
  std::string exeDir = std::filesystem::path(exe).parent_path().string();
  std::string workDir = workFolder(exeDir);
  std::string chdirErr;
  std::error_code ec;
  std::filesystem::current_path(workDir, ec);
  if (ec) chdirErr = ec.message();
  std::string wd = std::filesystem::current_path(ec).string();
  logx::InitLogger("logs/agent.log", true);
  logx::print("=== APP START ===");
  logx::print("Chdir         ", chdirErr, wd, "=>", workDir);
  logx::print("VERSION       ", buildinfo::versionText());
  logx::print("GIT_HASH      ", buildinfo::gitHash());
  logx::print("BUILD_TIME    ", buildinfo::buildTime());
  core::setClientVersion(buildinfo::versionText());
  logx::print("args", args);
  return exeDir;
}

bool DoUpdateProcess(const std::vector<std::string>& args) {
  update::HandOverResult r = update::DoUpdateProcess(args);
  if (r.err) logx::print("updater.DoUpdateProcess err", r.err);
  return r.done;
}

AgentCore::AgentCore(const std::string& exeDir) {
  std::string settingsFile = support::settingsPath(exeDir);
  std::error_code ec;
  if (!std::getenv("AGENT_SETTINGS") && !std::filesystem::exists(settingsFile, ec) &&
      std::filesystem::exists(kSystemSettingsFile, ec))
    settingsFile = kSystemSettingsFile;
  support::Settings settings;
  if (net::Error e = support::loadSettings(settingsFile, settings))
    logx::print("settings:", e, "(defaults in use)");
  // A service's unit sets the broker in its settings file; WRAPPER_IP still overrides.
  const char* w = std::getenv("WRAPPER_IP");
  init(settings, w && *w ? w : settings.brokerAddress);
}

AgentCore::AgentCore(const support::Settings& settings, const std::string& wrapperIp) {
  init(settings, wrapperIp);
}

void AgentCore::init(const support::Settings& settings, const std::string& wrapperIp) {
  settings_ = settings;
  support::setSettings(settings_);

  core::ResolverConfig rc;
  rc.zone = settings_.brokerZone;
  rc.dohUrl = settings_.dohUrl;
  rc.caFile = settings_.caFile;
  rc.publicResolvers = settings_.publicResolvers;
  rc.useSystemResolver = settings_.useSystemResolver;
  rc.wrapperIpOverride = wrapperIp;
  resolver_ = std::make_shared<core::BrokerResolver>(rc);
  core::BrokerConfig bc;
  bc.caFile = settings_.caFile;
  bc.port = settings_.brokerPort;
  bc.machineId = platform::machineGuid();
  bc.resumeSessions = settings_.tlsResumption;
  core::ProxyChoice proxy = core::chooseProxy(settings_.proxyUrl, [](const char* n) {
    return static_cast<const char*>(std::getenv(n));
  });
  bc.proxy = proxy.proxy;
  bc.noProxy = proxy.noProxy;
  bc.proxyError = proxy.err.text;
  if (proxy.err)
    logx::print("broker proxy:", proxy.err);
  else if (proxy.proxy)
    logx::print("broker proxy:", proxy.proxy.masked(), "from", proxy.source);
  link_ = std::make_unique<core::BrokerLink>(bc, resolver_);
  p2p::UpkeepConfig uc;
  uc.env = p2p::PrepareEnv::fromSettings(link_.get());
  upkeep_ = std::make_unique<p2p::PathUpkeep>(uc);
  core::CoreContext ctx;
  ctx.link = link_.get();
  // Behind a proxy the direct path would go around it: off unless allowed.
  const bool proxied = proxy.proxy || proxy.err;
  directPathOn_ = !proxied || settings_.directPathWithProxy;
  if (directPathOn_)
    ctx.directPath = upkeep_->entry();
  else
    logx::print("direct path (LAN/P2P) off: the broker link uses a proxy");
  registry_ = std::make_unique<core::Registry>(ctx);
  if (!settings_.metricsAddress.empty()) {
    metrics_ = std::make_unique<core::MetricsServer>(
        [this] { return core::renderMetrics(*registry_, link_.get()); });
    if (net::Error e =
            metrics_->start(settings_.metricsAddress, settings_.metricsAllowNonLoopback)) {
      logx::print("metrics endpoint not started:", e);
      metrics_.reset();
    } else {
      logx::print("metrics endpoint: http://" + metrics_->addr() + "/metrics");
    }
  }
  netWatch_ = std::make_unique<platform::NetworkWatcher>(
      [this](const std::string& changes) { networkChanged(changes); });
  std::string err;
  if (!netWatch_->start(err)) logx::print("network watch not available:", err);
}

AgentCore::~AgentCore() {
  metrics_.reset();
  netWatch_.reset();  // no new rechecks
  upkeep_->join();
  registry_.reset();  // stops every device before the upkeep and the link go
}

void AgentCore::networkChanged(const std::string& changes) {
  size_t dropped = resolver_->dropCachedAddresses();
  logx::print("network changed:", changes);
  logx::print("network changed: dropped", dropped,
              "cached broker addresses, re-checking the direct path of every started device");
  if (directPathOn_) upkeep_->recheckAll(*registry_);
  std::lock_guard<std::mutex> lk(listenerMu_);
  if (networkListener_) networkListener_();
}

void AgentCore::setNetworkListener(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(listenerMu_);
  networkListener_ = std::move(fn);
}

ControllerOptions controllerOptions(const AgentCore& agent, const CommandLine& cl) {
  static_assert(std::chrono::milliseconds(support::Settings{}.startRetryFirstMs) ==
                        net::backoff::kStartRetry.first &&
                    std::chrono::milliseconds(support::Settings{}.startRetryMaxMs) ==
                        net::backoff::kStartRetry.max,
                "the settings' default pauses are the retry rule's");
  ControllerOptions opts;
  if (!cl.configPath.empty()) opts.configPath = cl.configPath;
  opts.update.restartArgs = restartArgs(cl);
  opts.startAtLoginArgs = startAtLoginArgs(cl);
  opts.retryFirst = std::chrono::milliseconds(agent.settings().startRetryFirstMs);
  opts.retryMax = std::chrono::milliseconds(
      std::max(agent.settings().startRetryMaxMs, agent.settings().startRetryFirstMs));
  return opts;
}

void blockStopSignals() { prepareStopRequests(); }

void applyLogSettings(const support::Settings& s, const CommandLine& cl) {
  const std::string& text = cl.logLevel.empty() ? s.logLevel : cl.logLevel;
  logx::Level l = logx::Level::Info;
  if (!logx::parseLevel(text, l)) l = logx::Level::Info;  // the settings were checked on load
  logx::setRotateBytes(s.logRotateBytes);
  logx::setLevel(l);
  if (l != logx::Level::Info) logx::printAt(l, "log level", logx::levelName(l));
}

void attachDiagnosis(AgentCore& agent, Controller& c) {
  DiagnosisDeps d;
  d.registry = &agent.registry();
  d.link = &agent.link();
  d.settings = agent.settings();
  d.config = [&c] { return c.config(); };
  d.sessionCount = [&c](const std::string& id) {
    SessionControl* sc = c.sessionControl();
    return sc ? sc->sessions().activeSessionCount(id) : 0;
  };
  c.setDiagnosis(std::make_unique<AgentDiagnosis>(std::move(d)));
}

int runHeadless(AgentCore& agent, const CommandLine& cl) {
  ThreadDispatcher ui;
  ControllerOptions opts = controllerOptions(agent, cl);
  opts.headless = true;
  Controller c(agent.registry(), ui, opts);
  attachDiagnosis(agent, c);
  NetworkChangeLink netLink(agent, [&c] { c.networkChanged(); });
  // The window's start-up without the window: a pipe "exit" ends the loop below.
  ShellApp app(c, cl);
  if (!app.start([] { requestStop(); })) return 0;
  const ConfigLoadStatus& load = app.configLoad();
  if (load.fileKept)
    std::cerr << "nordwick-agent: configuration not loaded, running with no devices: "
              << load.err.text << " (the file is left as it is until it loads)" << std::endl;
  size_t devices = c.config().ProxyList ? c.config().ProxyList->size() : 0;
  // Without a window the front end is up at once: the update check, then start-all.
  ui.invoke([&] { app.startDevices(); });
  if (!cl.stop) {
    // Over when Stop is enabled, or when a pipe "stop" cancelled it and Start is again.
    c.waitButtons([](const ButtonsT& b) { return b.stopEnabled || b.startEnabled; },
                  std::chrono::hours(24));
  }
  logx::print("agent ready;", devices, "devices");
  // A system service of Type=notify is started once this line is sent; the watchdog
  // gets its ping from this loop, so a loop that hangs is restarted.
  platform::serviceNotify("READY=1\nSTATUS=" + std::to_string(devices) + " devices");
  const std::chrono::microseconds watchdog = platform::serviceWatchdogInterval();
  std::chrono::milliseconds tick{2000};
  if (watchdog.count() > 0 && watchdog < tick)
    tick = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog),
                    std::chrono::milliseconds(1));

  // Until a stop signal: log each device's traffic when it changes.
  std::map<std::string, std::string> lastTraffic;
  int sig = 0;
  for (;;) {
    if (watchdog.count() > 0) platform::serviceNotify("WATCHDOG=1");
    sig = waitStopRequest(tick);
    if (sig == kReloadRequest) {
      logx::print("signal SIGHUP: reloading", opts.configPath);
      platform::serviceNotify("RELOADING=1");
      ConfigLoadStatus st;
      ui.invoke([&] { st = c.reloadConfig(); });
      if (st.err) logx::print("reload on SIGHUP: configuration not loaded:", st.err);
      platform::serviceNotify("READY=1");
      continue;
    }
    if (sig != 0) break;
    for (auto& t : agent.registry().Iter()) {
      core::DeviceInfoT f = t.Val->DeviceInfo.Snapshot();
      std::string line = logx::format(
          "traffic device=%s totalTx=%d totalRx=%d periodTx=%d periodRx=%d txRaw=%d "
          "txCompressed=%d active=%d",
          {t.Key, f.TotalTx, f.TotalRx, f.PeriodTx, f.PeriodRx, f.TxUncompressed, f.TxCompressed,
           t.Val->ActiveConnCount()});
      if (lastTraffic[t.Key] != line) {
        lastTraffic[t.Key] = line;
        logx::writeLine(line);
      }
    }
  }
  logx::print("signal", sig);
  platform::serviceNotify("STOPPING=1");
  ui.invoke([&] { c.gracefulShutdown(); });
  logx::print("=== APP EXIT ===");
  stopFinished();
  return 0;
}

}  // namespace shell
