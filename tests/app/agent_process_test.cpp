// The agent program itself, started as a real process: what it does to the process as
// a whole before any device starts (signals, descriptor limit), seen from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/agent_config.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

extern char** environ;

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

using testsupport::readFile;

// One headless agent with its own configuration, settings and log folder, started with
// -stop so that no device dials. Killed and reaped when the object goes away.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& password = "pw",
                        const std::string& boxApiPassword = "")
      : dir_(testsupport::tempDir()) {
    config::AgentConfigT cfg;
    config::ProxyInfoT dev;
    dev.DeviceId = "box1";
    dev.DeviceKey = password;
    dev.LocalIp = testsupport::loopbackHost(60);
    dev.WebPort = 28000;
    dev.PortMap = std::map<int, int>{{9100, 9100}};
    cfg.ProxyList = std::vector<config::ProxyInfoT>{dev};
    configPath_ = dir_ + "/agentConfig.json";
    config::saveConfig(configPath_, cfg);
    // The example settings, with pipe names of this agent's own (one agent per pipe).
    std::string settings =
        readFile(testsupport::sourceDir() + "/config/agent-settings.example.json");
    settings.insert(settings.find('{') + 1, "\"pipePrefix\": \"" + dir_ + "/\",");
    if (!boxApiPassword.empty())
      settings.replace(settings.find("\"boxApiPassword\": \"\""), 20,
                       "\"boxApiPassword\": \"" + boxApiPassword + "\"");
    std::ofstream(dir_ + "/settings.json") << settings;
  }
  ~AgentProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the agent with stdoutFd as its standard output (and stderrFd as its standard
  // error when not -1) and, when softLimit is not 0, that soft descriptor limit. The
  // child starts as from a shell: SIGPIPE at its default action and no signal blocked,
  // whatever this test process has set.
  bool start(int stdoutFd, rlim_t softLimit = 0, int stderrFd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key != "HOME" && key != "XDG_CONFIG_HOME" && key != "AGENT_SETTINGS" &&
          key != "WRAPPER_IP")
        env.push_back(kv);
    }
    env.push_back("HOME=" + dir_);
    env.push_back("XDG_CONFIG_HOME=" + dir_);
    env.push_back("AGENT_SETTINGS=" + dir_ + "/settings.json");
    env.push_back("WRAPPER_IP=" + testsupport::loopbackHost(61));
    std::vector<std::string> args = {testsupport::agentExe(), "--headless", "--config", configPath_,
                                     "-stop"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      testsupport::dieWithParent(parent);
      ::dup2(stdoutFd, STDOUT_FILENO);
      if (stderrFd != -1) ::dup2(stderrFd, STDERR_FILENO);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (softLimit) {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = softLimit;
        ::setrlimit(RLIMIT_NOFILE, &l);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return true;
  }

  const std::string& dir() const { return dir_; }
  const std::string& configPath() const { return configPath_; }
  std::string logPath() const { return dir_ + "/orvane/nordwick/logs/agent.log"; }
  std::string log() const { return readFile(logPath()); }

  // True once the agent is up and waiting for a stop signal, false when it ended first.
  bool waitReady() {
    waitUntil([&] { return ended() || log().find("agent ready") != std::string::npos; }, 60s);
    return !ended();
  }

  bool ended() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  // The wait status once the agent has ended, -1 when it is still running after 60 s.
  int waitEnd() {
    return waitUntil([&] { return ended(); }, 60s) ? status_ : -1;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  std::string configPath_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

std::string describe(int status) {
  if (status == -1) return "still running";
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

}  // namespace

TEST(AgentProcess, StandardOutputWithoutAReaderDoesNotEndTheAgent) {
  // As with "nordwick-agent | head -1" once head has gone: every write to standard
  // output fails with a broken pipe.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  AgentProcess agent;
  ASSERT_TRUE(agent.start(p[1]));
  ::close(p[1]);
  ASSERT_TRUE(agent.waitReady()) << describe(agent.waitEnd()) << "\n" << agent.log();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  int status = agent.waitEnd();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  EXPECT_NE(agent.log().find("=== APP EXIT ==="), std::string::npos);
}

TEST(AgentProcess, RaisesItsSoftDescriptorLimitToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit is only " << mine.rlim_max;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  AgentProcess agent;
  ASSERT_TRUE(agent.start(devNull, 256));
  ::close(devNull);
  ASSERT_TRUE(agent.waitReady()) << describe(agent.waitEnd());
  // "Max open files            <soft>               <hard>               files"
  std::string limits = readFile("/proc/" + std::to_string(agent.pid()) + "/limits");
  auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::strlen("Max open files")));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  int status = agent.waitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

// The log file is kept small across starts: a start that finds it over 10 MiB moves it
// to agent.log.bak (replacing an older backup) and begins a new one; a smaller log is
// appended to.
TEST(AgentProcess, StartMovesALargeLogToItsBackup) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  AgentProcess agent;
  std::filesystem::create_directories(std::filesystem::path(agent.logPath()).parent_path());
  const std::string big = std::string(10u << 20, 'o') + "old run\n";
  std::ofstream(agent.logPath(), std::ios::binary) << big;
  std::ofstream(agent.logPath() + ".bak") << "older backup\n";
  ASSERT_TRUE(agent.start(devNull));
  ASSERT_TRUE(agent.waitReady()) << describe(agent.waitEnd());
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  ASSERT_NE(agent.waitEnd(), -1);
  EXPECT_EQ(readFile(agent.logPath() + ".bak"), big);
  std::string fresh = agent.log();
  EXPECT_LT(fresh.size(), 1u << 20);
  EXPECT_NE(fresh.find("agent ready"), std::string::npos);

  // A start that finds a small log appends to it and makes no backup.
  AgentProcess again;
  std::filesystem::create_directories(std::filesystem::path(again.logPath()).parent_path());
  const std::string small = "an earlier run\n";
  std::ofstream(again.logPath()) << small;
  ASSERT_TRUE(again.start(devNull));
  ::close(devNull);
  ASSERT_TRUE(again.waitReady()) << describe(again.waitEnd());
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  ASSERT_NE(again.waitEnd(), -1);
  std::string appended = again.log();
  EXPECT_EQ(appended.compare(0, small.size(), small), 0);
  EXPECT_NE(appended.find("agent ready"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(again.logPath() + ".bak"));
}

// A start over a damaged configuration file says so on standard error and runs with no
// devices; "reload" is answered with an error while the file stays damaged, and the
// file is left exactly as it was.
TEST(AgentProcess, DamagedConfigIsReportedOnStandardError) {
  AgentProcess agent;
  const std::string damaged = R"({"proxyList":[{"deviceId":"box1","password":"pw",)";
  std::ofstream(agent.configPath(), std::ios::binary | std::ios::trunc) << damaged;
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  const std::string errPath = agent.dir() + "/stderr.txt";
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  ASSERT_TRUE(agent.start(devNull, 0, errFd));
  ::close(devNull);
  ::close(errFd);
  ASSERT_TRUE(agent.waitReady()) << describe(agent.waitEnd()) << "\n" << agent.log();
  std::string err = readFile(errPath);
  EXPECT_NE(err.find("configuration not loaded, running with no devices"), std::string::npos)
      << err;
  EXPECT_NE(err.find(agent.configPath() + ": not a valid configuration file"), std::string::npos)
      << err;
  EXPECT_NE(agent.log().find("agent ready; 0 devices"), std::string::npos);

  // nordwick-ctl reaches this agent through its settings (its own pipe names).
  ::setenv("AGENT_SETTINGS", (agent.dir() + "/settings.json").c_str(), 1);
  testsupport::ChildProcess ctl;
  ASSERT_FALSE(ctl.start({testsupport::ctlExe(), "reload"}));
  std::string line, out;
  while (ctl.readLine(line, 30s)) out += line + "\n";
  int ctlStatus = ctl.wait(30s);
  ::unsetenv("AGENT_SETTINGS");
  EXPECT_TRUE(WIFEXITED(ctlStatus) && WEXITSTATUS(ctlStatus) == 1) << describe(ctlStatus);
  EXPECT_EQ(out.rfind("error 2001: config not loaded: ", 0), 0u) << out;

  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  int status = agent.waitEnd();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
  EXPECT_EQ(readFile(agent.configPath()), damaged);
}

namespace {

// Runs nordwick-ctl against the agent's pipe; returns its exit status and its output.
int runCtl(const AgentProcess& agent, const std::vector<std::string>& args,
           std::vector<std::string>& out) {
  ::setenv("AGENT_SETTINGS", (agent.dir() + "/settings.json").c_str(), 1);
  std::vector<std::string> argv{testsupport::ctlExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess p;
  if (p.start(argv)) return -1;
  std::string line;
  while (p.readLine(line, 30s)) out.push_back(line);
  int st = p.wait(30s);
  ::unsetenv("AGENT_SETTINGS");
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(AgentProcess, BugReportHoldsLogsAndDiagnosisButNoSecret) {
  const std::string password = "Dev1ce-Secret-7781";
  const std::string apiPassword = "Api-Secret-4410";
  AgentProcess agent(password, apiPassword);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_TRUE(agent.start(devnull));
  ::close(devnull);
  ASSERT_TRUE(agent.waitReady()) << describe(agent.waitEnd()) << "\n" << agent.log();

  std::vector<std::string> out;
  ASSERT_EQ(runCtl(agent, {"status", "box1"}, out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "box1: not started");  // -stop: never handed to the core
  out.clear();
  ASSERT_EQ(runCtl(agent, {"why", "box1"}, out), 0);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "path in use: relay");
  EXPECT_EQ(out[1], "no direct-path check has run for this device yet");
  out.clear();
  EXPECT_EQ(runCtl(agent, {"why", "nobox"}, out), 1);

  const std::string file = agent.dir() + "/report.txt";
  out.clear();
  ASSERT_EQ(runCtl(agent, {"bugreport", file}, out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].rfind("bug report written to " + file, 0), 0u) << out[0];
  const std::string report = readFile(file);
  EXPECT_NE(report.find("=== devices"), std::string::npos);
  EXPECT_NE(report.find("\"deviceId\":\"box1\""), std::string::npos) << report;
  EXPECT_NE(report.find("=== APP START ==="), std::string::npos) << "the log is in it";
  EXPECT_NE(report.find("agent ready"), std::string::npos);
  EXPECT_NE(report.find("no direct-path check has run"), std::string::npos);
  EXPECT_EQ(report.find(password), std::string::npos);
  EXPECT_EQ(report.find(apiPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  agent.waitEnd();
}
