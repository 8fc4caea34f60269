/*
 * Reads facts about this process and machine from /proc and /etc, and changes two process-wide
 * settings, the SIGPIPE action and the descriptor limit.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace platform {

std::string executablePath(std::string& err) {
  char buf[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) {
    err = std::strerror(errno);
    return "";
  }
  buf[n] = 0;
  err.clear();
  return buf;
}

std::string executableDir() {
  std::string err;
  std::string p = executablePath(err);
  return p.empty() ? "." : std::filesystem::path(p).parent_path().string();
}

std::string machineGuid() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  // An identifier that is not exactly 32 hex digits gives an empty result.
  if (!(in >> id) || id.size() != 32) return "";
  for (char& c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Cuts after digits 8, 12, 16 and 20; the last group takes the remaining 12.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" +
         id.substr(16, 4) + "-" + id.substr(20);
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

bool raiseOpenFileLimit(std::string& err) {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    err = std::string("getrlimit: ") + std::strerror(errno);
    return false;
  }
  if (l.rlim_cur == l.rlim_max) return true;
  // Raising the soft limit up to the hard one needs no privilege.
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) {
    err = std::string("setrlimit: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace platform
