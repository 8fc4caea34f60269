#include "shell_core/command_line.h"

#include <filesystem>

#include "version/version.h"

namespace shell {

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd) {
  CommandLine c;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        c.error = "option " + a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a == "--version") {
      c.version = true;
    } else if (a == "--check-direct-path") {
      c.checkDirectPath = true;
    } else if (a == "--headless") {
      c.headless = true;
    } else if (a == "-tray") {
      c.tray = true;
    } else if (a == "-min") {
      c.min = true;
    } else if (a == "-stop") {
      c.stop = true;
    } else if (a == "-update" || a == "-purge") {
      if (i + 1 < args.size()) ++i;  // the hand-over's path
    } else if (a == "--config" || a.rfind("--config=", 0) == 0) {
      std::string path;
      if (a == "--config") {
        if (!value(path)) break;
      } else {
        path = a.substr(9);
      }
      if (path.empty()) {
        c.error = "--config needs a path";
        break;
      }
      std::filesystem::path p(path);
      c.configPath = p.is_absolute() ? p.lexically_normal().string()
                                     : (std::filesystem::path(cwd) / p).lexically_normal().string();
    } else if (a == "-platform" || a == "-display") {
      std::string v;
      if (!value(v)) break;
      c.toolkitArgs.push_back(a);
      c.toolkitArgs.push_back(v);
    } else {
      c.error = "unknown option: " + a;
      break;
    }
  }
  return c;
}

std::vector<std::string> restartArgs(const CommandLine& cl) {
  std::vector<std::string> out;
  if (cl.headless) out.push_back("--headless");
  if (cl.tray) out.push_back("-tray");
  if (cl.min) out.push_back("-min");
  if (cl.stop) out.push_back("-stop");
  if (!cl.configPath.empty()) {
    out.push_back("--config");
    out.push_back(cl.configPath);
  }
  out.insert(out.end(), cl.toolkitArgs.begin(), cl.toolkitArgs.end());
  return out;
}

std::string usageText(const std::string& program) {
  return "Usage: " + program +
         " [options]\n"
         "Gives local printer software access to remote print boxes.\n"
         "\n"
         "Options:\n"
         "  -tray            start with the window hidden; only the tray icon shows\n"
         "  -min             start with the window minimised\n"
         "  -stop            load the devices without starting them\n"
         "  --headless       run without a window: start all devices (unless -stop) and\n"
         "                   run until SIGTERM or SIGINT\n"
         "  --config PATH    device list file (default: agentConfig.json beside the\n"
         "                   executable); a relative PATH is taken from the current folder\n"
         "  --version        print the version and exit\n"
         "  --check-direct-path\n"
         "                   load the direct path's QUIC module, say whether it works\n"
         "                   and exit (status 0 when it does)\n"
         "  -h, --help       print this help and exit\n"
         "\n"
         "Environment: AGENT_SETTINGS (deployment settings file), WRAPPER_IP (fixed broker\n"
         "address), DEBUG=1 (log the broker handshake), AGENT_QUIC_MODULE (a QUIC module\n"
         "file to load instead of the built-in one).\n";
}

std::string versionText() {
  return std::string("nordwick-agent ") + buildinfo::versionText() + " (" + buildinfo::gitHash() +
         ", built " + buildinfo::buildTime() + ")";
}

}  // namespace shell
