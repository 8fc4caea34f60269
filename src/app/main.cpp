// The agent's program: the window (default) or, with --headless, the same controller
// without one.
//
//   nordwick-agent [-tray] [-min] [-stop] [--headless] [--config PATH] [--help] [--version]
//                  [--check-direct-path] [--check-config [FILE]]
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/desktop.h"
#include "shell_core/command_line.h"
#include "shell_core/config_check.h"
#include "shell_core/direct_path_check.h"
#include "shell_core/startup.h"
#include "support/logger.h"
#include "version/version.h"

int main(int argc, char** argv) {
  // A closed standard output or log collector must never end the agent, and hundreds of
  // simultaneous print jobs need more descriptors than the usual soft limit.
  platform::ignoreBrokenPipes();
  std::string limitErr;
  platform::raiseOpenFileLimit(limitErr);
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  shell::CommandLine cl = shell::parseCommandLine(args, std::filesystem::current_path(ec).string());
  std::string program =
      std::filesystem::path(args.empty() ? "nordwick-agent" : args[0]).filename().string();
  if (!cl.error.empty()) {
    std::cerr << program << ": " << cl.error << "\n" << shell::usageText(program);
    return 2;
  }
  if (cl.help) {
    std::cout << shell::usageText(program);
    return 0;
  }
  if (cl.version) {
    std::cout << shell::versionText() << "\n";
    return 0;
  }
  if (cl.checkDirectPath) {
    shell::DirectPathCheck check = shell::checkDirectPath();
    std::cout << check.text << "\n";
    return check.ok ? 0 : 1;
  }
  if (cl.checkConfig) {
    std::string path = cl.checkConfigPath.empty() ? cl.configPath : cl.checkConfigPath;
    if (path.empty()) {
      std::cerr << program << ": --check-config needs a FILE (or --config PATH)\n";
      return 2;
    }
    shell::ConfigCheck check = shell::checkConfigFile(path);
    std::cout << check.text << "\n";
    return check.ok ? 0 : 1;
  }
  if (cl.man) {  // the build writes the manual page this way
    std::cout << support::manPage(shell::agentHelp(), buildinfo::version());
    return 0;
  }
#if !defined(_WIN32) && !defined(AGENT_NO_WINDOW)
  // Without a display Qt's platform plugin aborts with a hint about reinstalling; over
  // ssh or in a service the answer is --headless.
  auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return !v || !*v;
  };
  if (!cl.headless && unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
    std::cerr << program
              << ": no display (DISPLAY and WAYLAND_DISPLAY are not set); to run without a"
                 " window use: "
              << program << " --headless\n";
    return 2;
  }
#endif
  // Stop signals are taken by the headless loop; block them before any thread starts.
  if (cl.headless) shell::blockStopSignals();

  std::string exeDir = shell::startProcess(args);
  if (exeDir.empty()) return 1;
  if (shell::DoUpdateProcess(args)) {
    logx::print("update in progress, exit now");
    return 0;
  }
  shell::AgentCore agent(exeDir);
  shell::applyLogSettings(agent.settings(), cl);
  if (cl.headless) return shell::runHeadless(agent, cl);
  return shell::runDesktop(agent, cl, argc, argv);
}
