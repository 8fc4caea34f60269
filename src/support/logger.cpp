#include "support/logger.h"

#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace logx {

namespace {

struct LoggerState {
  std::mutex mu;
  FILE* file = nullptr;
  bool toStdout = false;
  std::string folder;
  LineObserver observer = nullptr;
  void* observerCtx = nullptr;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

std::atomic<int> g_debug{-1};

}  // namespace

std::string timestampNow() {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

void writeLine(const std::string& message) {
  std::string line = timestampNow() + " " + message + "\n";
  LoggerState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
    if (s.toStdout) {
      // Failures here (no console) are ignored and never block the file.
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (s.observer) s.observer(message, s.observerCtx);
}

std::string format(const std::string& fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    // flags, width, precision
    std::string spec = "%";
    while (j < fmt.size() && std::strchr("+-# 0123456789.", fmt[j])) spec += fmt[j++];
    if (j >= fmt.size()) {
      out += fmt.substr(i);
      break;
    }
    char verb = fmt[j];
    i = j;
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    char buf[128];
    switch (verb) {
      case 'f':
      case 'g':
      case 'e':
        if (a.isNumber) {
          std::snprintf(buf, sizeof(buf), (spec + verb).c_str(), a.num);
          out += buf;
        } else {
          out += a.text;
        }
        break;
      case 'd':
        if (a.isNumber) {
          std::snprintf(buf, sizeof(buf), (spec + "lld").c_str(),
                        a.isInteger ? a.integer : static_cast<long long>(a.num));
          out += buf;
        } else {
          out += a.text;
        }
        break;
      case 'x':
      case 'X':
        if (a.isInteger) {
          std::snprintf(buf, sizeof(buf), (spec + "ll" + verb).c_str(), a.integer);
          out += buf;
        } else {
          for (unsigned char ch : a.text) {
            std::snprintf(buf, sizeof(buf), verb == 'x' ? "%02x" : "%02X", ch);
            out += buf;
          }
        }
        break;
      case 'q':
        out += '"' + a.text + '"';
        break;
      default:  // v, s and anything else: the default text form
        out += a.text;
        break;
    }
  }
  return out;
}

std::string GetLogDir() {
  namespace fs = std::filesystem;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = (fs::path(home) / ".config").string();
  } else if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) {
    base = profile;
  } else {
    base = "$USERPROFILE";
  }
  return (fs::path(base) / "orvane" / "nordwick" / "logs").string();
}

net::Error InitLogger(const std::string& path, bool alsoToStandardOutput) {
  namespace fs = std::filesystem;
  fs::path p(path);
  fs::path folder = p.parent_path();
  fs::path target = p;
  if (!folder.empty() && folder.is_relative()) {
    folder = GetLogDir();
    target = folder / p.filename();
  }
  {
    std::lock_guard<std::mutex> lk(state().mu);
    state().folder = folder.string();
  }
  if (!folder.empty()) {
    std::string ignored;  // a folder that cannot be made shows up as the open failing below
    platform::mkdirAll(folder.string(), ignored);
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0 && st.st_size > 10485760) {
    std::string bak = target.string() + ".bak";
    ::rename(target.c_str(), bak.c_str());  // failure: keep appending to the old file
  }
  FILE* f = std::fopen(target.c_str(), "a");
  if (!f) return {net::ErrKind::Other, "open " + target.string() + ": " + std::strerror(errno)};
  std::lock_guard<std::mutex> lk(state().mu);
  if (state().file) std::fclose(state().file);
  state().file = f;
  state().toStdout = alsoToStandardOutput;
  return {};
}

std::string LogFolder() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().folder;
}

bool debugEnabled() {
  int v = g_debug.load();
  if (v < 0) {
    const char* env = std::getenv("DEBUG");
    v = (env && std::string(env) == "1") ? 1 : 0;
    g_debug.store(v);
  }
  return v == 1;
}

void setDebugEnabled(bool on) { g_debug.store(on ? 1 : 0); }

void setLineObserver(LineObserver fn, void* ctx) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().observer = fn;
  state().observerCtx = ctx;
}

}  // namespace logx
