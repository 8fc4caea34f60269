// The logger on Windows: the file under the roaming application data folder
// (%APPDATA%\orvane\nordwick\logs), opened through its UTF-16 path; the copy on standard
// output written as UTF-16 to a console, as bytes to a file or pipe.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/system.h"
#include "platform/windows_text.h"
#include "support/logger.h"

namespace logx {

namespace {

using platform::win::utf8;
using platform::win::wide;

// The copy of the log on standard output. It must never hold up the file or the threads
// that log, and Windows has no writes that give up when a pipe is full: a thread of its
// own writes the lines, from a bounded queue. Lines the queue cannot take are dropped
// and counted, and once it takes lines again one line tells how many went missing. A
// console takes UTF-16 (so that any character shows); anything else (a file, a pipe to
// a service wrapper) the bytes.
class ConsoleSink {
 public:
  ~ConsoleSink() { close(); }

  void open(HANDLE target) {
    close();
    if (target == nullptr || target == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    console_ = ::GetConsoleMode(target, &mode) != 0;
    h_ = target;
    stop_ = false;
    threadHandle_ = nullptr;
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      h_ = nullptr;  // no thread: no copy
    }
  }

  void close() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // A write blocked on a pipe that nobody reads ends here.
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return threadHandle_ != nullptr; });
    }
    ::CancelSynchronousIo(threadHandle_);
    worker_.join();
    ::CloseHandle(threadHandle_);
    threadHandle_ = nullptr;
    h_ = nullptr;
    queue_.clear();
    queued_ = 0;
    dropped_ = 0;
  }

  bool active() const { return h_ != nullptr; }

  void write(const std::string& line, const std::string& stamp) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (dropped_ > 0) {
        std::string note = stamp + " standard output: " + std::to_string(dropped_) +
                           " log lines dropped (the output did not take them in time)\n";
        if (!offer(note)) {
          ++dropped_;
          return;
        }
        dropped_ = 0;
      }
      if (!offer(line)) ++dropped_;
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t kQueueBytes = 256 * 1024;

  bool offer(const std::string& text) {  // mu_ held
    if (queued_ + text.size() > kQueueBytes) return false;
    queued_ += text.size();
    queue_.push_back(text);
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    HANDLE self = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0,
                      FALSE, DUPLICATE_SAME_ACCESS);
    threadHandle_ = self ? self : INVALID_HANDLE_VALUE;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= text.size();
      lk.unlock();
      put(text);
      lk.lock();
    }
  }

  void put(const std::string& text) {
    DWORD n = 0;
    if (console_) {
      std::wstring w = wide(text);
      ::WriteConsoleW(h_, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    } else {
      ::WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    }
  }

  HANDLE h_ = nullptr;
  bool console_ = false;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // under mu_
  size_t queued_ = 0;              // bytes in queue_, under mu_
  uint64_t dropped_ = 0;           // under mu_
  bool stop_ = false;              // under mu_
  HANDLE threadHandle_ = nullptr;  // the writer's own, for close(); under mu_
};

struct LoggerState {
  std::mutex mu;
  FILE* file = nullptr;
  ConsoleSink console;
  std::string folder;
  std::string path;  // the file written to
  LineObserver observer = nullptr;
  void* observerCtx = nullptr;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

std::atomic<int> g_debug{-1};

std::filesystem::path widePath(const std::string& utf8Path) {
  return std::filesystem::path(wide(utf8Path));
}

}  // namespace

std::string timestampNow() {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_s(&tm, &t);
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

void writeLineAt(Level l, const std::string& message) {
  if (enabled(l)) emitLine(message);
}

// Not while running on Windows yet: the file is rotated at start-up only.
void setRotateBytes(int64_t) {}

namespace {
void emitLine(const std::string& rawMessage) {
  // Values come from outside: no logged value may end a line or forge the next one.
  const std::string message = escapeControls(rawMessage);
  std::string stamp = timestampNow();
  std::string line = stamp + " " + message + "\n";
  LoggerState& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
    if (s.console.active()) s.console.write(line, stamp);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (s.observer) s.observer(message, s.observerCtx);
}
}  // namespace

std::string GetLogDir() {
  namespace fs = std::filesystem;
  PWSTR appData = nullptr;
  fs::path base;
  if (SUCCEEDED(
          ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &appData)))
    base = fs::path(appData);
  ::CoTaskMemFree(appData);
  if (base.empty()) {
    const wchar_t* env = ::_wgetenv(L"APPDATA");
    base = env && *env ? fs::path(env) : fs::path(L".");
  }
  return utf8((base / L"orvane" / L"nordwick" / L"logs").wstring());
}

net::Error InitLogger(const std::string& path, bool alsoToStandardOutput) {
  namespace fs = std::filesystem;
  fs::path p = widePath(path);
  fs::path folder = p.parent_path();
  fs::path target = p;
  if (!folder.empty() && folder.is_relative()) {
    folder = widePath(GetLogDir());
    target = folder / p.filename();
  }
  const std::string folderText = utf8(folder.wstring());
  {
    std::lock_guard<std::mutex> lk(state().mu);
    state().folder = folderText;
  }
  if (!folder.empty()) {
    std::string ignored;  // a folder that cannot be made shows up as the open failing below
    platform::mkdirAll(folderText, ignored);
  }
  std::error_code ec;
  if (fs::file_size(target, ec) > 10485760 && !ec) {
    fs::path bak = target;
    bak += L".bak";
    // Failure: keep appending to the old file.
    ::MoveFileExW(target.c_str(), bak.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  // Binary: the lines end in "\n" as on every system.
  FILE* f = ::_wfopen(target.c_str(), L"ab");
  if (!f)
    return {net::ErrKind::Other, "open " + utf8(target.wstring()) + ": " + std::strerror(errno)};
  std::lock_guard<std::mutex> lk(state().mu);
  if (state().file) std::fclose(state().file);
  state().file = f;
  state().path = utf8(target.wstring());
  state().console.open(alsoToStandardOutput ? ::GetStdHandle(STD_OUTPUT_HANDLE) : nullptr);
  return {};
}

void setStandardOutputSink(int fd) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().console.open(fd < 0 ? nullptr : reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

void resetLogger() {
  std::lock_guard<std::mutex> lk(state().mu);
  if (state().file) std::fclose(state().file);
  state().file = nullptr;
  state().console.close();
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
