#pragma once
// The agent's command line. The window's own switches keep their single-dash form
// ("-tray", "-min", "-stop"); the rest follow the usual Linux conventions.
#include <string>
#include <vector>

#include "support/program_help.h"

namespace shell {

struct CommandLine {
  bool help = false;
  bool version = false;
  bool checkDirectPath = false;  // --check-direct-path: say whether the direct path works
  bool checkConfig = false;      // --check-config [FILE]: check a device list file
  std::string checkConfigPath;   // its FILE, taken from the current folder when relative
  // --man (not in the help): print the manual page; the build makes it this way.
  bool man = false;
  bool headless = false;
  bool tray = false;  // -tray: start hidden, only the tray icon shows
  bool min = false;   // -min: start minimised
  bool stop = false;  // -stop: load the devices without starting them
  // --config PATH, made absolute against the folder the command was run in; empty:
  // agentConfig.json in the working folder (the executable's folder).
  std::string configPath;
  // --log-level LEVEL: error, warn, info or debug; empty: the settings' logLevel.
  std::string logLevel;
  // Passed on to the toolkit ("-platform NAME", "-display NAME").
  std::vector<std::string> toolkitArgs;
  // Set when the line cannot be used; the caller prints the usage and exits with 2.
  std::string error;
  // "-update OLD" and "-purge PATH" belong to the update hand-over, which reads them
  // itself (either as the last argument, with nothing after it, counts as absent).
};

// The options a build restarted by the update hand-over gets again, so it runs the
// way this one does (the configuration path absolute).
std::vector<std::string> restartArgs(const CommandLine& cl);

// The options of the start-at-login entry: "-tray", and this run's --config (absolute)
// so that the agent started at login uses the same device list.
std::vector<std::string> startAtLoginArgs(const CommandLine& cl);

// args[0] is the program path. cwd is the folder the command was run in.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& cwd);

// The program's options, files and exit statuses: the one source of both the usage
// text and the manual page.
const support::ProgramHelp& agentHelp();

// The usage text, ending with a newline.
std::string usageText(const std::string& program);

// "nordwick-agent <version> (<revision>, built <time>)".
std::string versionText();

}  // namespace shell
