#include "support/logger.h"

#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace logx {

namespace {

// The copy of the log on standard output. Whoever reads it (a terminal, a pipe into
// another program, a service manager) must never hold up the log file or the threads
// that log: a line the output cannot take at once is dropped and counted, and once it
// takes lines again one line tells how many went missing. Lines stay whole and in
// order: the rest of a line taken only in part is written before anything else.
class ConsoleSink {
 public:
  ~ConsoleSink() { close(); }

  // Writes to target from now on (-1: nowhere). Pipes and terminals get a description
  // of their own opened non-blocking, so that the flag does not reach the descriptor
  // this process shares with its parent and children; a socket is written with
  // MSG_DONTWAIT; a regular file as it is.
  void open(int target) {
    close();
    if (target < 0) return;
    struct stat st{};
    if (::fstat(target, &st) != 0) return;
    fd_ = target;
    if (S_ISSOCK(st.st_mode)) {
      mode_ = Mode::Socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      std::string self = "/proc/self/fd/" + std::to_string(target);
      int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (own >= 0) {
        fd_ = own;
        mode_ = Mode::Owned;
      } else {
        mode_ = Mode::Polled;  // no /proc: ask poll first, write at most PIPE_BUF
      }
    } else {
      mode_ = Mode::Plain;
    }
  }

  void close() {
    if (mode_ == Mode::Owned) ::close(fd_);
    fd_ = -1;
    mode_ = Mode::Plain;
    pending_.clear();
    dropped_ = 0;
  }

  bool active() const { return fd_ >= 0; }

  void write(const std::string& line, const std::string& stamp, const char* name) {
    if (dropped_ > 0) {
      std::string note = stamp + " " + name + ": " + std::to_string(dropped_) +
                         " log lines dropped (the output did not take them in time)\n";
      if (!offer(note)) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
    }
    if (!offer(line)) ++dropped_;
  }

 private:
  enum class Mode { Plain, Owned, Socket, Polled };

  // Takes text whole or not at all: a part taken leaves the rest pending.
  bool offer(const std::string& text) {
    if (!flushPending()) return false;
    ssize_t n = put(text.data(), text.size());
    if (n <= 0) return false;
    pending_.assign(text, static_cast<size_t>(n));
    return true;
  }

  bool flushPending() {
    while (!pending_.empty()) {
      ssize_t n = put(pending_.data(), pending_.size());
      if (n <= 0) return false;
      pending_.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes taken without waiting; 0 or less when none.
  ssize_t put(const char* data, size_t size) {
    for (;;) {
      ssize_t n;
      if (mode_ == Mode::Socket) {
        n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else if (mode_ == Mode::Polled) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return 0;
        n = ::write(fd_, data, std::min<size_t>(size, PIPE_BUF));
      } else {
        n = ::write(fd_, data, size);
      }
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_ = -1;
  Mode mode_ = Mode::Plain;
  std::string pending_;
  uint64_t dropped_ = 0;
};

struct LoggerState {
  std::mutex mu;
  FILE* file = nullptr;
  ConsoleSink console;
  // Standard error, the destination while no file is set up (before InitLogger, or when
  // it failed). Written like the console copy, never waiting: a parent that does not
  // read our stderr must not stop the process before its log is even open. Opened at
  // the first line that needs it.
  ConsoleSink earlyErr;
  bool earlyErrOpened = false;
  std::string folder;
  std::string path;  // the file written to
  int64_t size = 0;  // bytes in the file now
  int64_t rotateBytes = 10485760;
  LineObserver observer = nullptr;
  void* observerCtx = nullptr;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

std::atomic<int> g_debug{-1};

// Moves a file grown past the limit to its backup and opens a new one (mu held).
void rotateLocked(LoggerState& s) {
  if (s.rotateBytes <= 0 || s.size <= s.rotateBytes || s.path.empty()) return;
  std::fclose(s.file);
  std::string bak = s.path + ".bak";
  ::rename(s.path.c_str(), bak.c_str());  // failure: the old file is appended to
  s.file = std::fopen(s.path.c_str(), "a");
  struct stat st {};
  s.size = (s.file && ::fstat(fileno(s.file), &st) == 0) ? st.st_size : 0;
}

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

namespace {
void emitLine(const std::string& rawMessage);
}  // namespace

void writeLine(const std::string& message) {
  if (enabled(Level::Info)) emitLine(message);
}

namespace {
void emitLine(const std::string& rawMessage) {
  // Values come from outside (pipe requests, box answers, file names): a line feed or a
  // terminal control in one must not start a forged line or rewrite the screen.
  const std::string message = escapeControls(rawMessage);
  std::string stamp = timestampNow();
  std::string line = stamp + " " + message + "\n";
  LoggerState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
    s.size += static_cast<int64_t>(line.size());
    rotateLocked(s);
    // After the file, and never waiting: failures (no console) are not the file's.
    if (s.console.active()) s.console.write(line, stamp, "standard output");
  } else {
    if (!s.earlyErrOpened) {
      s.earlyErr.open(STDERR_FILENO);
      s.earlyErrOpened = true;
    }
    if (s.earlyErr.active()) s.earlyErr.write(line, stamp, "standard error");
  }
  if (s.observer) s.observer(message, s.observerCtx);
}
}  // namespace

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
    state().path = target.string();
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
  struct stat now {};
  state().size = ::fstat(fileno(f), &now) == 0 ? now.st_size : 0;
  state().console.open(alsoToStandardOutput ? STDOUT_FILENO : -1);
  return {};
}

void setStandardOutputSink(int fd) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().console.open(fd);
}

void resetLogger() {
  std::lock_guard<std::mutex> lk(state().mu);
  if (state().file) std::fclose(state().file);
  state().file = nullptr;
  state().console.close();
  state().earlyErr.close();
  state().earlyErrOpened = false;
  state().folder.clear();
  state().path.clear();
}

std::string LogFile() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().path;
}

std::string LogFolder() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().folder;
}

void setRotateBytes(int64_t bytes) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().rotateBytes = bytes;
}

void writeLineAt(Level l, const std::string& message) {
  if (enabled(l)) emitLine(message);
}

bool debugEnabled() {
  if (level() == Level::Debug) return true;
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
