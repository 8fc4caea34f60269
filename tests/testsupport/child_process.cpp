#include "tests/testsupport/child_process.h"

#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace testsupport {

void dieWithParent(pid_t parent) {
  // A test that dies (a sanitizer halting it, a crash) must not leave its programs
  // running: they hold the test's output open and its runner waits for them.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

ChildProcess::~ChildProcess() {
  kill();
  if (out_ >= 0) ::close(out_);
}

net::Error ChildProcess::start(const std::vector<std::string>& argv, const std::string* input) {
  if (argv.empty()) return {net::ErrKind::Invalid, "no program"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return net::errnoError(errno, "pipe");
  int in[2] = {-1, -1};
  // A short input fits the pipe's buffer: written whole before the child starts.
  if (input && (::pipe2(in, O_CLOEXEC) < 0 || ::write(in[1], input->data(), input->size()) !=
                                                  static_cast<ssize_t>(input->size()))) {
    ::close(p[0]);
    ::close(p[1]);
    if (in[0] >= 0) ::close(in[0]);
    if (in[1] >= 0) ::close(in[1]);
    return net::errnoError(errno, "stdin pipe");
  }
  if (input) ::close(in[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    if (input) ::close(in[0]);
    return net::errnoError(errno, "fork");
  }
  if (pid == 0) {
    dieWithParent(parent);
    ::dup2(p[1], STDOUT_FILENO);
    if (input) ::dup2(in[0], STDIN_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (input) ::close(in[0]);
  pid_ = pid;
  out_ = p[0];
  reaped_ = false;
  return {};
}

bool ChildProcess::readLine(std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd pf{out_, POLLIN, 0};
    int r = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof(tmp));
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::string findProgram(const std::string& name) {
  return name.find('/') == std::string::npos ? platform::findInPath(name) : "";
}

}  // namespace testsupport
