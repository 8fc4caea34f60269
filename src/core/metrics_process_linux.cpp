// The process's own figures for the metrics endpoint, from /proc.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/metrics.h"

namespace core {

ProcessFigures processFigures() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      int64_t kb = 0;
      status >> kb;
      f.rssBytes = kb * 1024;
    } else if (key == "Threads:") {
      status >> f.threads;
    }
    status.ignore(4096, '\n');
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    f.openFds = n - 1;  // the directory's own descriptor
  }
  // Field 22 of /proc/self/stat: clock ticks after boot; btime of /proc/stat: the boot.
  std::ifstream st("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
      if (i == 22) ticks = std::stoull(field);
    std::ifstream ps("/proc/stat");
    std::string k;
    long long btime = -1;
    while (ps >> k) {
      if (k == "btime") {
        ps >> btime;
        break;
      }
      ps.ignore(1 << 20, '\n');
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    if (btime >= 0 && hz > 0)
      f.startTimeSeconds = static_cast<double>(btime) + static_cast<double>(ticks) / hz;
  }
  return f;
}

}  // namespace core
