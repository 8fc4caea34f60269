#include "shell_core/command_line.h"

#include <filesystem>

#include "support/logger.h"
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
    } else if (a == "--check-config") {
      c.checkConfig = true;
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') {
        std::filesystem::path p(args[++i]);
        c.checkConfigPath = p.is_absolute()
                                ? p.lexically_normal().string()
                                : (std::filesystem::path(cwd) / p).lexically_normal().string();
      }
    } else if (a == "--man") {
      c.man = true;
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
    } else if (a == "--log-level" || a.rfind("--log-level=", 0) == 0) {
      std::string v;
      if (a == "--log-level") {
        if (!value(v)) break;
      } else {
        v = a.substr(12);
      }
      logx::Level ignored;
      if (!logx::parseLevel(v, ignored)) {
        c.error = "--log-level: error, warn, info or debug, not \"" + v + "\"";
        break;
      }
      c.logLevel = v;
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
  // The program path is not included. "-min --config a.json" run in /srv yields "-min",
  // "--config", "/srv/a.json"; since that path is absolute, the next parse gives the same result
  // from any folder. One-shot options such as --version are left out.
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

std::vector<std::string> startAtLoginArgs(const CommandLine& cl) {
  std::vector<std::string> out{"-tray"};
  if (!cl.configPath.empty()) {
    out.push_back("--config");
    out.push_back(cl.configPath);
  }
  return out;
}

const support::ProgramHelp& agentHelp() {
  static const support::ProgramHelp help{
      "nordwick-agent",
      "gives local printer software access to remote print boxes",
      {"[options]"},
      {"For each print box in its device list the agent opens TCP listeners on a loopback "
       "address (127.8.8.1 and upward) and forwards every local connection to the matching "
       "port of the box, through the broker or a direct path. Without options it shows its "
       "window; closing the window hides it to the tray.",
       "Only one agent runs per user: a second start brings the running agent's window to "
       "the front and ends. nordwick-ctl(1) controls a running agent over its control pipe."},
      {},
      {{"-tray", "start with the window hidden; only the tray icon shows (the start-at-login "
                 "entry uses it)"},
       {"-min", "start with the window minimised"},
       {"-stop", "load the devices without starting them"},
       {"--headless", "run without a window: start all devices (unless -stop) and run until "
                      "SIGTERM or SIGINT; SIGHUP reloads the device list"},
       {"--config PATH", "device list file (default: agentConfig.json beside the executable, "
                         "or in $XDG_CONFIG_HOME/orvane/nordwick when that folder is not "
                         "writable); a relative PATH is taken from the current folder"},
       {"--log-level LEVEL", "error, warn, info (the default) or debug; replaces the "
                             "settings' logLevel"},
       {"--version", "print the version and exit"},
       {"--check-direct-path", "load the direct path's QUIC module, say whether it works and "
                               "exit (status 0 when it does)"},
       {"--check-config [FILE]",
        "check a device list file (FILE, else the --config PATH) without starting anything: "
        "print the line and column of a JSON error, the key and expected type of a wrong "
        "value, and each entry a device cannot start from (no id, no address, a port "
        "outside 1 to 65535); exit status 0 when the file is fine. The keys are described "
        "in agentConfig.json(5)"},
       {"-h, --help", "print this help and exit"}},
      {{"/etc/nordwick-agent/agent-settings.json",
        "Deployment settings of the installed package (broker, update service, pipe names)."},
       {"$XDG_CONFIG_HOME/orvane/nordwick/agentConfig.json",
        "The device list (mode 0600, its folder 0700), when the executable's folder is not "
        "writable or the program is installed under /usr (for root as well)."},
       {"$XDG_CONFIG_HOME/orvane/nordwick/logs/agent.log",
        "The log, moved to agent.log.bak at start when it is over 10 MiB."},
       {"$XDG_CONFIG_HOME/autostart/ZODoveziVudodezErezi.desktop",
        "The start-at-login entry, written when the window's start-at-login box is ticked."},
       {"/usr/lib/systemd/user/nordwick-agent.service",
        "The systemd user unit of the headless mode. It runs while the user is logged in; "
        "loginctl enable-linger USER keeps it running without a session."},
       {"/usr/lib/systemd/system/nordwick-agent.service",
        "The system service for print servers (Type=notify with a watchdog), run as user "
        "nordwick; its device list and log are in /var/lib/nordwick, its settings (e.g. "
        "brokerAddress) in /etc/nordwick/agent-settings.json."}},
      {{"AGENT_SETTINGS", "deployment settings file to read instead of agent-settings.json "
                          "beside the executable or /etc/nordwick-agent/agent-settings.json"},
       {"WRAPPER_IP", "a fixed broker address (IPv4 or IPv6) used for every device instead of "
                      "name lookups; anything else is ignored with a log line"},
       {"DEBUG", "with the value 1 the broker handshake is logged (the device password never "
                 "is)"},
       {"AGENT_QUIC_MODULE", "a QUIC module file to load instead of the built-in one"},
       {"XDG_CONFIG_HOME", "the folder of the agent's own files and of the start-at-login "
                           "entry (default: ~/.config)"}},
      {{"0", "the agent ended normally, or another agent was already running"},
       {"1", "the agent could not start (the log says why)"},
       {"2", "bad usage: an unknown option or a missing value, or no display (DISPLAY and "
             "WAYLAND_DISPLAY unset) without --headless"}},
      {{"nordwick-agent -tray", "start with only the tray icon showing"},
       {"nordwick-agent --headless --config /srv/print/agentConfig.json",
        "run without a window on the given device list"},
       {"systemctl --user enable --now nordwick-agent",
        "run the headless mode as a systemd user service"},
       {"loginctl enable-linger $USER", "keep the user service running after logout"},
       {"systemctl enable --now nordwick-agent",
        "(as root) run the headless mode as the system service of a print server"}},
      {"nordwick-ctl(1)", "systemctl(1)"}};
  return help;
}

std::string usageText(const std::string& program) {
  return support::helpText(agentHelp(), program);
}

std::string versionText() {
  // The buildinfo prefix matters: a bare versionText() would name this same function and recurse
  // without end.
  return std::string("nordwick-agent ") + buildinfo::versionText() + " (" + buildinfo::gitHash() +
         ", built " + buildinfo::buildTime() + ")";
}

}  // namespace shell
