#pragma once
// A real child process for tests: started with fork/exec (no shell), its standard
// output readable line by line, killed and reaped when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/error.h"

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is looked up in PATH. Standard output comes through a pipe; standard
  // error goes to this process's standard error; standard input is this process's, or,
  // when input is given, a pipe that holds input and then ends.
  net::Error start(const std::vector<std::string>& argv, const std::string* input = nullptr);

  // One line of the child's standard output (without the line feed); false at the end
  // of the output or when the limit passes.
  bool readLine(std::string& line, std::chrono::milliseconds limit);

  // Waits for the child to end; returns its wait status, or -1 when it is still running
  // after the limit.
  int wait(std::chrono::milliseconds limit);

  // SIGKILL and reap (no-op when already reaped).
  void kill();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  bool reaped_ = false;
};

// In a forked child before exec: killed when the test process (pid `parent`) ends.
void dieWithParent(pid_t parent);

// The full path of a program found in PATH, or empty.
std::string findProgram(const std::string& name);

}  // namespace testsupport
