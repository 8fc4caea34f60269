#include "tests/testsupport/pids_limit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}
}  // namespace

PidsLimit::PidsLimit() {
  const std::string name = "/agent-test-pids-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffff);
  // cgroup v2 at the usual place, when its root offers the pids controller to children.
  std::string candidates[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/pids"};
  for (const std::string& root : candidates) {
    const bool v2 = readAll(root + "/cgroup.controllers").find("pids") != std::string::npos;
    const bool v1 = !v2 && ::access((root + "/tasks").c_str(), F_OK) == 0 &&
                    root.find("/pids") != std::string::npos;
    if (!v2 && !v1) continue;
    if (v2 && readAll(root + "/cgroup.subtree_control").find("pids") == std::string::npos &&
        !writeText(root + "/cgroup.subtree_control", "+pids"))
      continue;
    const std::string dir = root + name;
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    if (::access((dir + "/pids.max").c_str(), W_OK) != 0) {
      ::rmdir(dir.c_str());
      continue;
    }
    dir_ = dir;
    parent_ = root;
    return;
  }
  why_ = "no writable pids cgroup (cgroup v2 with the pids controller, or /sys/fs/cgroup/pids)";
}

PidsLimit::~PidsLimit() {
  if (dir_.empty()) return;
  setMax(-1);
  std::istringstream procs(readAll(dir_ + "/cgroup.procs"));
  for (std::string pid; procs >> pid;) writeText(parent_ + "/cgroup.procs", pid);
  ::rmdir(dir_.c_str());
}

bool PidsLimit::add(pid_t pid) {
  return ok() && writeText(dir_ + "/cgroup.procs", std::to_string(pid));
}

bool PidsLimit::setMax(long max) {
  return ok() && writeText(dir_ + "/pids.max", max < 0 ? "max" : std::to_string(max));
}

long PidsLimit::current() const {
  if (!ok()) return -1;
  std::string s = readAll(dir_ + "/pids.current");
  return s.empty() ? -1 : std::stol(s);
}

}  // namespace testsupport

namespace testsupport {

long PidsLimit::peak() const {
  if (!ok()) return -1;
  std::string s = readAll(dir_ + "/pids.peak");
  return s.empty() ? -1 : std::stol(s);
}

}  // namespace testsupport
