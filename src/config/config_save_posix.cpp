// Saving the configuration file on POSIX systems: a temporary file beside it, written
// and synced, then renamed over the old one, so that a crash leaves either file whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "config/agent_config.h"

namespace config {

namespace {

net::Error fileError(const std::string& op, const std::string& path, int err) {
  return {net::ErrKind::Other, op + " " + path + ": " + std::strerror(err)};
}

net::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Saves within this process take turns; each one still writes its own temporary file,
// so saves from another process cannot mix with ours either.
std::mutex g_saveMu;
std::atomic<unsigned> g_tempCounter{0};

// The file a save must replace: the target of a symbolic link, so that the link stays.
std::string resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string resolved = real;
      std::free(real);
      return resolved;
    }
  }
  return path;
}

// Removes temporary files that saves of dead processes left behind (a process killed in
// the middle of a save). Files of running processes are theirs to finish.
void removeStaleTemporaries(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    long pid = 0;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 1000000000L) {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace

net::Error saveConfig(const std::string& path, const AgentConfigT& cfg) {
  const std::string data = encodeConfig(cfg);
  std::lock_guard<std::mutex> lock(g_saveMu);

  const std::string target = resolveTarget(path);
  std::filesystem::path targetPath(target);
  std::string dir = targetPath.parent_path().string();
  if (dir.empty()) dir = ".";

  struct stat old {};
  bool exists = ::stat(target.c_str(), &old) == 0;

  // Hidden, and unique per process and save: ".agentConfig.json.tmp-<pid>-<n>".
  const std::string tempPrefix = "." + targetPath.filename().string() + ".tmp-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/" + tempPrefix + std::to_string(::getpid()) + "-" +
           std::to_string(g_tempCounter.fetch_add(1));
    // The file holds the box passwords: the user's own, never readable by others.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fileError("create", temp, errno);
  }
  if (fd < 0) return fileError("create", temp, EEXIST);

  auto fail = [&](net::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  // An existing file keeps its owner's bits; group and others lose theirs (files written
  // by older versions were readable by every local account).
  if (exists && ::fchmod(fd, old.st_mode & 0700) != 0)
    return fail(fileError("chmod", temp, errno));
  if (net::Error e = writeAll(fd, data, temp)) return fail(e);
  if (::fsync(fd) != 0) return fail(fileError("sync", temp, errno));
  int closeRc = ::close(fd);
  fd = -1;
  if (closeRc != 0) return fail(fileError("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(fileError("rename", temp, errno));

  // Make the rename itself durable; a failure here leaves a whole file either way.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  removeStaleTemporaries(dir, tempPrefix);
  return {};
}

}  // namespace config
