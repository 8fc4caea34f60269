// The hand-over at the start of a process: "-update OLD" replaces the old executable
// with this one; "-purge PATH" removes the downloaded copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "platform/system.h"
#include "support/logger.h"
#include "support/sysutil.h"
#include "update/updater.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// Program files are copied byte for byte (binary mode on Windows) and their
// descriptors stay out of started programs.
#ifdef _WIN32
constexpr int kOpenFlags = O_BINARY | O_NOINHERIT;
#else
constexpr int kOpenFlags = O_CLOEXEC;
#endif

// The folder a file lies in, made absolute and free of "." and "..", symbolic links
// resolved where they exist.
fs::path folderOf(const std::string& file) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(file, ec), ec);
  return p.parent_path();
}

bool sameFolder(const fs::path& a, const std::string& b) {
  std::error_code ec;
  fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return a == pb;
}

bool inAnyFolder(const fs::path& a, const std::vector<std::string>& folders) {
  for (const auto& f : folders)
    if (!f.empty() && sameFolder(a, f)) return true;
  return false;
}

std::string folderList(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) out += (out.empty() ? "" : " or ") + f;
  return out;
}

// The arguments after position from, without other hand-over pairs.
std::vector<std::string> passOnArgs(const std::vector<std::string>& args, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < args.size(); ++i) {
    if ((args[i] == kArgUpdate || args[i] == kArgPurge) && i + 1 < args.size()) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// A file we may not remove because its folder is closed to us: ending processes will
// not change that, only raised rights will.
bool folderNotWritable(const std::string& file) {
  return !platform::folderWritable(folderOf(file).string());
}

// On Linux the file of a running program can be removed and replaced, so the old agent
// may still be shutting down. The replaced program must not meet its single-instance
// guard: wait for it to end, and end it when it takes too long.
void waitForOldProcesses(const std::string& old, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::getpid();
  for (;;) {
    support::PidsResult found = support::FindProcessByExecutable(old);
    std::vector<pid_t> others;
    for (pid_t p : found.pids)
      if (p != self) others.push_back(p);
    if (found.err || others.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (pid_t p : others) {
        net::Error e = support::TerminateProcess(p);
        logx::print("killing old exe process:", p, e);
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

HandOverResult replaceOld(const std::string& old, const std::vector<std::string>& passOn,
                          const HandOverOptions& opts, const std::vector<std::string>& downloads) {
  HandOverResult out;
  std::string exeErr;
  std::string self = platform::executablePath(exeErr);
  if (self.empty()) {
    out.err = {net::ErrKind::Other, exeErr};
    return out;
  }
  // Only a build the updater downloaded replaces another program's file.
  if (!inAnyFolder(folderOf(self), downloads)) {
    out.err = {net::ErrKind::Invalid, "hand-over refused: " + self + " is not a downloaded update"};
    return out;
  }

  // 1. Remove the old executable.
  if (net::Error e = retryRemove(old, opts.removeRetryWait)) {
    logx::print("in update mode remove old exe fail:", e);
    if (!folderNotWritable(old)) {
      support::PidsResult found = support::FindProcessByExecutable(old);
      if (found.err) {
        logx::print("find old exe process fail:", found.err);
        out.err = found.err;
        return out;
      }
      for (pid_t p : found.pids) {
        if (p == ::getpid()) continue;
        net::Error k = support::TerminateProcess(p);
        logx::print("killing old exe process:", p, k);
      }
      e = retryRemove(old, opts.removeRetryWait);
      logx::print("retry remove old exe after kill:", e);
      if (e) {
        out.err = e;
        return out;
      }
    }
    // A folder closed to this user: the elevated copy below replaces the file.
  }

  // 2. Copy this executable into its place.
  CopyResult c = copyFile(self, old);
  if (c.err) {
    logx::print("update copyFile fail", c.err);
    if (net::Error e = copyFileElevate(self, old)) {
      logx::print("copyFileElevate fail", e);
      out.err = e;
      return out;
    }
  }

  // 3. Start the replaced program, which removes this copy.
  waitForOldProcesses(old, opts.oldProcessWait);
  std::vector<std::string> argv{old, kArgPurge, self};
  argv.insert(argv.end(), passOn.begin(), passOn.end());
  std::string err;
  if (!platform::startDetached(argv, "", err)) {
    out.err = {net::ErrKind::Other, err};
    logx::print("update start new exe fail", out.err);
    return out;
  }
  out.done = true;
  return out;
}

HandOverResult purge(const std::string& path, const HandOverOptions& opts,
                     const std::vector<std::string>& downloads) {
  HandOverResult out;
  // Only the downloaded copy: "-purge" never deletes anything else.
  if (!inAnyFolder(folderOf(path), downloads)) {
    out.err = {net::ErrKind::Invalid, "refused: " + path + " is not in " + folderList(downloads)};
    logx::print("update remove file fail:", out.err);
    return out;
  }
  if (net::Error e = retryRemove(path, opts.removeRetryWait)) {
    logx::print("update remove file fail:", e);
    out.err = e;
  }
  return out;
}

}  // namespace

HandOverResult DoUpdateProcess(const std::vector<std::string>& args, const HandOverOptions& opts) {
  std::vector<std::string> downloads;
  if (!opts.downloadFolder.empty()) {
    downloads.push_back(opts.downloadFolder);
  } else {
    downloads.push_back(downloadFolderIn(""));
    // An older agent downloaded into the shared temporary folder; its build is taken
    // only from a folder of this user that nobody else can write to.
    std::string shared = sharedDownloadFolder();
    if (!checkDownloadFolder(shared)) downloads.push_back(shared);
  }
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == kArgUpdate)
      return replaceOld(args[i + 1], passOnArgs(args, i + 2), opts, downloads);
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == kArgPurge) return purge(args[i + 1], opts, downloads);
  return {};
}

net::Error retryRemove(const std::string& path, std::chrono::milliseconds wait) {
  net::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    last = {};
    if (::unlink(path.c_str()) != 0) last = net::errnoError(errno, "remove " + path);
    logx::print("remove old exe trying:", attempt, path, last);
    if (!last) return last;
    std::this_thread::sleep_for(wait);
  }
  return last;
}

CopyResult copyFile(const std::string& source, const std::string& target) {
  CopyResult out;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.err = {net::ErrKind::Invalid, logx::format("%s is not a regular file", {source})};
    return out;
  }
  int in = ::open(source.c_str(), O_RDONLY | kOpenFlags);
  if (in < 0) {
    out.err = net::errnoError(errno, "open " + source);
    return out;
  }
  // 0755, not 0666: the copy is a program and must stay one.
  int outFd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | kOpenFlags, 0755);
  if (outFd < 0) {
    out.err = net::errnoError(errno, "open " + target);
    ::close(in);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = net::errnoError(errno, "read " + source);
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(outFd, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        out.err = net::errnoError(errno, "write " + target);
        break;
      }
      p += w;
      n -= w;
      out.bytes += w;
    }
    if (out.err) break;
  }
  ::close(in);
  if (::close(outFd) != 0 && !out.err) out.err = net::errnoError(errno, "close " + target);
  return out;
}

#ifndef _WIN32
net::Error copyFileElevate(const std::string& source, const std::string& target) {
  std::string cp = ::access("/bin/cp", X_OK) == 0 ? "/bin/cp" : platform::findInPath("cp");
  if (cp.empty()) return {net::ErrKind::Other, "cp not found"};
  bool exists = ::access(target.c_str(), F_OK) == 0;
  bool writable = exists ? ::access(target.c_str(), W_OK) == 0 : !folderNotWritable(target);
  // An argument vector: the paths reach cp as they are, no shell reads them.
  std::vector<std::string> argv;
  if (!writable) {
    std::string pkexec = platform::findInPath("pkexec");
    if (pkexec.empty())
      return {net::ErrKind::Other, "elevation is not available (pkexec not found)"};
    argv.push_back(pkexec);
  }
  for (const std::string& a : {cp, std::string("-f"), std::string("--"), source, target})
    argv.push_back(a);
  int code = -1;
  std::string err;
  // Waited for: the replaced program is started right after the copy.
  if (!platform::runAndWait(argv, code, err)) return {net::ErrKind::Other, err};
  if (code != 0)
    return {net::ErrKind::Other, logx::format("%s exited with status %d", {argv[0], code})};
  return {};
}
#endif

}  // namespace update
