#pragma once
// One headless agent as a child process for the program tests, with its own folder,
// settings (and so its own control pipe) and log.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

extern char** environ;

namespace testsupport {

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// One headless agent as a child process, with its own folder, settings (and so its own
// control pipe) and log; stdout goes nowhere. SIGKILLed and reaped when it goes.
class HeadlessAgent {
 public:
  HeadlessAgent() : dir_(testsupport::tempDir()) {
    configPath_ = dir_ + "/agentConfig.json";
    settings("");
    // nordwick-ctl, and this process's own pipe requests, reach this agent.
    ::setenv("AGENT_SETTINGS", (dir_ + "/settings.json").c_str(), 1);
    support::Settings s;
    s.pipePrefix = dir_ + "/";
    support::setSettings(s);
  }
  ~HeadlessAgent() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("AGENT_SETTINGS");
  }

  // The deployment settings: this agent's own pipe names, no outside resolver, the
  // LAN search on loopback, and what extra adds (JSON members, each with a leading comma).
  void settings(const std::string& extra) {
    std::ofstream(dir_ + "/settings.json")
        << R"({"useSystemResolver": false, "discoveryInterfaces": ["lo"], "pipePrefix": ")" << dir_
        << "/\"" << extra << "}";
  }
  const std::string& configPath() const { return configPath_; }
  std::string log() const {
    return testsupport::readFile(dir_ + "/orvane/nordwick/logs/agent.log");
  }
  pid_t pid() const { return pid_; }

  void start(const std::string& wrapperIp, const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key != "HOME" && key != "XDG_CONFIG_HOME" && key != "WRAPPER_IP") env.push_back(kv);
    }
    env.push_back("HOME=" + dir_);
    env.push_back("XDG_CONFIG_HOME=" + dir_);
    env.push_back("WRAPPER_IP=" + wrapperIp);
    std::vector<std::string> args = {testsupport::agentExe(), "--headless", "--config",
                                     configPath_};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      testsupport::dieWithParent(parent);
      ::dup2(devNull, STDOUT_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(devNull);
  }

  bool ended() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  // SIGTERM, then the exit status (-1 when it did not end).
  int stop() {
    if (reaped_) return exitCode(status_);
    ::kill(pid_, SIGTERM);
    if (!waitUntil([&] { return ended(); }, std::chrono::seconds(60))) return -1;
    return exitCode(status_);
  }

 private:
  std::string dir_, configPath_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace testsupport
