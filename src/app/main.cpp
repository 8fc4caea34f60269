// The agent's program. Until the window exists it runs headless: it reads the
// deployment settings and the device list, starts every device, logs, and runs until
// SIGINT or SIGTERM, then stops all devices.
//
//   nordwick-agent [--headless] [--config PATH] [-stop]
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "build_info.h"
#include "core/broker.h"
#include "core/registry.h"
#include "core/resolver.h"
#include "platform/platform.h"
#include "support/agent_config.h"
#include "support/logger.h"
#include "support/settings.h"

namespace {

struct Options {
  bool noStart = false;
  std::string configPath = support::kConfigFileName;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-stop") o.noStart = true;
    if (a == "--config" && i + 1 < argc) o.configPath = argv[++i];
  }
  return o;
}

// Starts one configured device: the web mapping first, then the port map.
void configureDevice(core::Registry& reg, const support::ProxyInfoT& e) {
  if (e.WebPort > 0) reg.Set(e.DeviceId, e.DeviceKey, e.LocalIp, e.WebPort, 80, e.UseCompress);
  if (e.PortMap)
    for (const auto& [local, remote] : *e.PortMap)
      reg.Set(e.DeviceId, e.DeviceKey, e.LocalIp, local, remote, e.UseCompress);
  if (auto dev = reg.Get(e.DeviceId)) dev->DisableP2P.store(e.DisableP2P);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignoreBrokenPipes();
  std::string limitErr;
  platform::raiseOpenFileLimit(limitErr);
  std::string exeErr;
  std::string exe = platform::executablePath(exeErr);
  if (exe.empty()) {
    std::cerr << "fail to get executable path: " << exeErr << "\n";
    return 1;
  }
  std::string exeDir = std::filesystem::path(exe).parent_path().string();
  std::string chdirErr;
  if (::chdir(exeDir.c_str()) != 0) chdirErr = std::strerror(errno);
  logx::InitLogger("logs/agent.log", true);
  logx::print("=== APP START ===");
  logx::print("Chdir         ", chdirErr.empty() ? std::string("<nil>") : chdirErr,
              std::filesystem::current_path().string(), "=>", exeDir);
  logx::print("VERSION       ", AGENT_VERSION_TEXT);
  logx::print("GIT_HASH      ", AGENT_GIT_HASH);
  logx::print("BUILD_TIME    ", AGENT_BUILD_TIME);
  logx::print("args", std::vector<std::string>(argv, argv + argc));
  if (!limitErr.empty()) logx::print("open file limit:", limitErr);

  // Stop signals are taken by sigwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Options opts = parseOptions(argc, argv);
  support::Settings settings;
  std::string settingsFile = support::settingsPath(exeDir);
  if (net::Error e = support::loadSettings(settingsFile, settings))
    logx::print("settings:", e, "(defaults in use)");
  support::setSettings(settings);

  core::ResolverConfig rc;
  rc.zone = settings.brokerZone;
  rc.dohUrl = settings.dohUrl;
  rc.caFile = settings.caFile;
  rc.publicResolvers = settings.publicResolvers;
  rc.useSystemResolver = settings.useSystemResolver;
  if (const char* w = std::getenv("WRAPPER_IP")) rc.wrapperIpOverride = w;
  auto resolver = std::make_shared<core::BrokerResolver>(rc);
  core::BrokerConfig bc;
  bc.caFile = settings.caFile;
  bc.port = settings.brokerPort;
  bc.machineId = platform::machineGuid();
  bc.resumeSessions = settings.tlsResumption;
  core::BrokerLink link(bc, resolver);
  core::setClientVersion(AGENT_VERSION_TEXT);

  auto [cfg, ok] = support::loadConfig(opts.configPath);
  if (!ok) logx::print("loadConfig failed:", opts.configPath);
  support::normalizeConfigPolicies(cfg);
  if (cfg.ConnTimeout > 0) {
    core::setBrokerConnTimeout(std::chrono::milliseconds(cfg.ConnTimeout));
    logx::print("SetConnTimeout", cfg.ConnTimeout);
  }

  core::CoreContext ctx;
  ctx.link = &link;
  core::Registry registry(ctx);
  registry.SetConnChangeHook([](const std::string& id, const core::StateT& s) {
    logx::print("device", id, "run state:", s);
  });
  registry.SetDeviceChangeHook([](const std::string& id, const core::StateT& s, const std::string& m) {
    logx::print("device", id, "state:", s, m);
  });
  registry.SetProxyChangeHook([](const std::string& id, const std::string& ip, int port,
                                 const core::StateT& s, const std::string& m) {
    logx::printf("device %s mapping %s:%d state: %s %s", id, ip, port, s, m);
  });

  std::vector<std::thread> starters;
  if (cfg.ProxyList) {
    for (const auto& e : *cfg.ProxyList) {
      configureDevice(registry, e);
      if (opts.noStart) continue;
      // Start blocks on the probe dial: one worker per device.
      starters.emplace_back([&registry, id = e.DeviceId] {
        auto [found, err] = registry.Start(id, false);
        if (err) logx::print("start", id, "failed:", err);
      });
    }
  }
  for (auto& t : starters) t.join();
  logx::print("agent ready;", cfg.ProxyList ? cfg.ProxyList->size() : 0, "devices");

  // Wait for a stop signal; meanwhile log each device's traffic when it changes.
  std::map<std::string, std::string> lastTraffic;
  int sig = 0;
  for (;;) {
    timespec tick{2, 0};
    sig = sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    for (auto& t : registry.Iter()) {
      core::DeviceInfoT f = t.Val->DeviceInfo.Snapshot();
      std::string line = logx::format(
          "traffic device=%s totalTx=%d totalRx=%d periodTx=%d periodRx=%d txRaw=%d txCompressed=%d active=%d",
          {t.Key, f.TotalTx, f.TotalRx, f.PeriodTx, f.PeriodRx, f.TxUncompressed, f.TxCompressed,
           t.Val->ActiveConnCount()});
      if (lastTraffic[t.Key] != line) {
        lastTraffic[t.Key] = line;
        logx::writeLine(line);
      }
    }
  }
  logx::print("signal", sig, "- stopping all devices");
  registry.StopAll();
  logx::print("=== APP EXIT ===");
  return 0;
}
