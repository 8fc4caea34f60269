// The command line: the window's switches, the Linux conventions, relative --config
// paths taken from the folder the command ran in; and the program itself for --help,
// --version and a wrong option.
#include "shell_core/command_line.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"

using shell::parseCommandLine;

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    bool help, version, headless, tray, min, stop;
    std::string config;
    bool error;
  };
  const std::vector<Case> cases = {
      {{"agent"}, false, false, false, false, false, false, "", false},
      {{"agent", "-tray", "-min", "-stop"}, false, false, false, true, true, true, "", false},
      {{"agent", "--help"}, true, false, false, false, false, false, "", false},
      {{"agent", "-h"}, true, false, false, false, false, false, "", false},
      {{"agent", "--version"}, false, true, false, false, false, false, "", false},
      {{"agent", "--headless", "-stop", "--config", "conf/a.json"},
       false,
       false,
       true,
       false,
       false,
       true,
       "/home/u/work/conf/a.json",
       false},
      {{"agent", "--config=../b.json"},
       false,
       false,
       false,
       false,
       false,
       false,
       "/home/u/b.json",
       false},
      {{"agent", "--config", "/etc/x.json"},
       false,
       false,
       false,
       false,
       false,
       false,
       "/etc/x.json",
       false},
      {{"agent", "--config"}, false, false, false, false, false, false, "", true},
      {{"agent", "-TRAY"}, false, false, false, false, false, false, "", true},
      {{"agent", "--bogus"}, false, false, false, false, false, false, "", true},
      {{"agent", "tray"}, false, false, false, false, false, false, "", true},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto got = parseCommandLine(c.args, "/home/u/work");
    EXPECT_EQ(got.help, c.help);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.headless, c.headless);
    EXPECT_EQ(got.tray, c.tray);
    EXPECT_EQ(got.min, c.min);
    EXPECT_EQ(got.stop, c.stop);
    EXPECT_EQ(got.configPath, c.config);
    EXPECT_EQ(!got.error.empty(), c.error) << got.error;
  }
  struct LevelCase {
    std::vector<std::string> args;
    std::string level;  // "" with error: refused
    bool error;
  } levels[] = {{{"agent", "--log-level", "debug"}, "debug", false},
                {{"agent", "--log-level=WARN"}, "WARN", false},
                {{"agent", "--log-level", "verbose"}, "", true},
                {{"agent", "--log-level"}, "", true}};
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.args.back());
    auto got = parseCommandLine(c.args, "/");
    EXPECT_EQ(got.logLevel, c.level);
    EXPECT_EQ(!got.error.empty(), c.error);
  }
  auto qt = parseCommandLine({"agent", "-platform", "offscreen"}, "/");
  EXPECT_TRUE(qt.error.empty());
  EXPECT_EQ(qt.toolkitArgs, (std::vector<std::string>{"-platform", "offscreen"}));
}

// The start-at-login entry starts the agent on the device list of the run that wrote it.
TEST(CommandLine, StartAtLoginKeepsTheConfigurationFile) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"agent"}, {"-tray"}},
      {{"agent", "-min", "-stop"}, {"-tray"}},
      {{"agent", "--config", "my list.json"}, {"-tray", "--config", "/home/u/work/my list.json"}},
      {{"agent", "--config=/srv/a.json", "-platform", "xcb"}, {"-tray", "--config", "/srv/a.json"}},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(startAtLoginArgs(parseCommandLine(args, "/home/u/work")), want);
  }
}

namespace {
// Runs the agent program and returns (exit code, first line of standard output).
std::pair<int, std::string> runAgent(const std::vector<std::string>& extra) {
  testsupport::ChildProcess p;
  std::vector<std::string> argv = {testsupport::agentExe()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // start returns an error value, so false means the program was launched.
  EXPECT_FALSE(p.start(argv));
  std::string line, first;
  if (p.readLine(line, std::chrono::seconds(30))) first = line;
  // Reads the remaining output to its end before waiting, so that a long help text cannot block
  // the child on a full pipe.
  while (p.readLine(line, std::chrono::seconds(30))) {
  }
  int status = p.wait(std::chrono::seconds(30));
  // A child ended by a signal has no exit code; -1 cannot be mistaken for a real one, which lies
  // between 0 and 255.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, first};
}
}  // namespace

TEST(CommandLine, ProgramHelpVersionAndBadOption) {
  auto [helpCode, helpLine] = runAgent({"--help"});
  EXPECT_EQ(helpCode, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(helpLine.rfind("Usage: nordwick-agent", 0), 0u) << helpLine;
  auto [verCode, verLine] = runAgent({"--version"});
  EXPECT_EQ(verCode, 0);
  EXPECT_EQ(verLine, shell::versionText());
  auto [badCode, badLine] = runAgent({"--no-such-option"});
  EXPECT_EQ(badCode, 2);
  EXPECT_EQ(badLine, "");  // the usage goes to standard error
}
