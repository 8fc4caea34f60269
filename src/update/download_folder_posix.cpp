// The update's download folders on POSIX systems: under the user's runtime or cache
// folder, private to the user (owner and mode checked, symbolic links refused).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "update/updater.h"

namespace update {

namespace fs = std::filesystem;

std::string userDownloadBase() {
  auto absolute = [](const char* v) { return v && v[0] == '/'; };
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); absolute(run)) return run;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); absolute(cache)) return cache;
  std::string home;
  if (const char* h = std::getenv("HOME"); absolute(h)) {
    home = h;
  } else if (const struct passwd* pw = ::getpwuid(::geteuid()); pw && absolute(pw->pw_dir)) {
    home = pw->pw_dir;
  }
  return home.empty() ? "" : (fs::path(home) / ".cache").string();
}

std::string sharedDownloadFolder() {
  const char* t = std::getenv("TMPDIR");
  return (fs::path(t && *t ? t : "/tmp") / "orvane" / "update").string();
}

namespace {

// "orvane" and "update" of a download folder: real folders of this user that nobody
// else may write to. tighten: take away the read and search rights of others too.
net::Error checkOwnFolder(const fs::path& p, bool tighten) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return net::errnoError(errno, "stat " + p.string());
  if (!S_ISDIR(st.st_mode)) return {net::ErrKind::Invalid, p.string() + " is not a folder"};
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return {net::ErrKind::Invalid, p.string() + " is not a private folder of this user"};
  if (tighten && (st.st_mode & 077) && ::chmod(p.c_str(), 0700) != 0)
    return net::errnoError(errno, "chmod " + p.string());
  return {};
}

net::Error noDownloadFolder() {
  return {net::ErrKind::Invalid,
          "no folder for downloads: neither XDG_RUNTIME_DIR, XDG_CACHE_HOME nor a home is set"};
}

}  // namespace

net::Error prepareDownloadFolder(const std::string& folder) {
  fs::path update(folder);
  if (!update.is_absolute()) return noDownloadFolder();
  fs::path orvane = update.parent_path();
  // The folders on the way (a cache folder that does not exist yet): made for this user.
  fs::path way;
  for (const fs::path& part : orvane.parent_path()) {
    way /= part;
    struct stat st {};
    if (::stat(way.c_str(), &st) == 0) continue;
    if (::mkdir(way.c_str(), 0700) != 0 && errno != EEXIST)
      return net::errnoError(errno, "mkdir " + way.string());
  }
  for (const fs::path& p : {orvane, update}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
      return net::errnoError(errno, "mkdir " + p.string());
    if (net::Error e = checkOwnFolder(p, true)) return e;
  }
  return {};
}

net::Error checkDownloadFolder(const std::string& folder) {
  fs::path update(folder);
  if (!update.is_absolute()) return noDownloadFolder();
  for (const fs::path& p : {update.parent_path(), update})
    if (net::Error e = checkOwnFolder(p, false)) return e;
  return {};
}

}  // namespace update
