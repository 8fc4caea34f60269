#pragma once
// The self-updater: asks the update service for newer builds of the agent, downloads
// the chosen one, checks it and starts it in hand-over mode; the hand-over (at the very
// start of a process, before any window) replaces the old executable with the new one.
//
// Both update addresses must be https with a verified certificate: the MD5 the service
// publishes is only worth something when the answer cannot have been changed on the
// way. Anything else is refused before a connection is made.
//
// Every routine reports failure through its result (never by throwing) and may run on
// any thread. Log lines go to the process log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/error.h"
#include "support/settings.h"

namespace update {

// The update type the agent asks for.
inline constexpr char kUpdateType[] = "zazeviVadir-go";
// The hand-over arguments.
inline constexpr char kArgUpdate[] = "-update";
inline constexpr char kArgPurge[] = "-purge";

// One build offered by the update service ("data" entries).
struct UpdateInfo {
  std::string Version;  // dotted numbers, optional leading "v"
  bool Force = false;   // mandatory: no question is asked
  std::string Date;
  std::string Desc;
  std::string Exe;   // file name on the server and locally
  std::string Md5;   // 32 hex digits, any case
  std::string Path;  // folder on the download server
};

// Where the updater looks and what it trusts.
struct UpdaterConfig {
  std::string serviceUrl;   // update service base ("https://host[:port][/base]")
  std::string downloadUrl;  // download base
  std::string caFile;       // PEM trust anchors for both; empty: the system store
  std::string exePath;      // the running executable; empty: asked from the system
  // The folder that holds orvane/update; empty: this user's own (userDownloadBase).
  std::string downloadBase;
  // Limit of the version query (a query that never ends must not hold the exit).
  std::chrono::milliseconds checkTimeout{60000};
  // A download that receives nothing for this long fails.
  std::chrono::seconds stallLimit{120};
  // Largest build taken (announced or received), and the limit of the whole download.
  int64_t maxDownloadBytes = 200 * 1024 * 1024;
  std::chrono::milliseconds downloadTimeLimit{std::chrono::minutes(10)};
  // Name servers of the download (see support::DownloadOptions); empty: the default.
  std::vector<std::string> dnsServers;
};

// The updater's part of the deployment settings.
UpdaterConfig configFromSettings(const support::Settings& s);

// An error unless url is an absolute https address.
net::Error checkSecureUrl(const std::string& url);

struct CloudVersionResult {
  int code = 0;
  std::string msg;
  std::vector<UpdateInfo> list;  // may be filled even with an error
  net::Error err;
};

struct CheckResult {
  bool found = false;
  bool forced = false;
  UpdateInfo chosen;
  std::string description;
  std::string current;  // the running build's version text ("v1.5.1.0")
  net::Error err;       // also set with found = true when the executable's MD5 failed
};

struct StartResult {
  bool exitNeeded = false;  // the new build has been started (or its start failed)
  net::Error err;
};

// Called for every chunk of the download with the declared total (-1 when the server
// declares none) and the bytes written so far.
using ProgressFn = std::function<void(int64_t total, int64_t written)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig cfg);

  // GET <service>/toolsUpdate?system=..&type=..&uuid=.. and decode the reply.
  CloudVersionResult GetCloudVersionInfo(const std::string& type);
  // The running build against the service's list: found, forced, the chosen entry and
  // the description for the question.
  CheckResult CheckUpdate(const std::string& type);
  // Downloads the chosen build into the download folder, checks its MD5 and starts it
  // with "-update" and this executable's path, followed by passOn (the running
  // program's own options, so the restarted agent runs the way this one does).
  StartResult StartUpdate(const UpdateInfo& info, const ProgressFn& progress,
                          const std::vector<std::string>& passOn = {});

  // Ends a running query or download soon (at shutdown); later calls fail at once.
  void cancel() { cancelled_ = true; }
  bool cancelled() const { return cancelled_.load(); }

  const UpdaterConfig& config() const { return cfg_; }
  // <downloadBase>/orvane/update.
  std::string downloadFolder() const;
  std::string exePath(net::Error& err) const;

 private:
  UpdaterConfig cfg_;
  std::atomic<bool> cancelled_{false};
};

// ---- Pure rules ---------------------------------------------------------------------

// The entries worth installing, in the given order: newer than current, or equal with
// both MD5s known and different ("md5 mismatch" is logged then). An entry with the
// running executable's MD5 is never one, whatever its version says: its file is the
// running build (a release labelled with a version its build does not report would
// otherwise be installed again after every hand-over).
std::vector<UpdateInfo> FilterVersion(const std::string& current, const std::string& exeMd5,
                                      const std::vector<UpdateInfo>& list);
// "版本: ..\n日期: ..\n描述: ..\n" per entry, a blank line between entries.
std::string makeUpdateDesc(const std::vector<UpdateInfo>& list);
// The reply body as the service's version reply; an error when it is not one.
net::Error decodeVersionResp(const std::string& body, int& code, std::string& msg,
                             std::vector<UpdateInfo>& list);
// The file's address: base + "/" + the cleaned join of path and exe.
std::string downloadFileUrl(const std::string& base, const std::string& path,
                            const std::string& exe);
// written * 100 / total; -1 when the total is unknown.
int progressPercent(int64_t total, int64_t written);
// The progress dialog's label for a percentage ("正在更新，请稍后...42%"); with an
// unknown total, the bytes written so far.
std::string progressLabel(int percent, int64_t written);
// This user's own folder for downloads, never one shared with other users: the
// session's $XDG_RUNTIME_DIR, else the cache folder ($XDG_CACHE_HOME, else
// ~/.cache). Relative values are ignored; empty when there is no home either.
std::string userDownloadBase();
// <base, or userDownloadBase() when empty>/orvane/update.
std::string downloadFolderIn(const std::string& base);
// Where builds before the per-user folder downloaded to: <$TMPDIR or /tmp>/orvane/update.
// Only the hand-over still accepts a build started from there.
std::string sharedDownloadFolder();
// Creates the download folder for this user only: missing folders on the way are made
// 0700, and the "orvane" and "update" folders must be real folders (not links) of this
// user that nobody else may write to (made 0700 when they are looser), since the
// program started from there runs as this user.
net::Error prepareDownloadFolder(const std::string& folder);
// The same checks of an existing download folder, without creating or changing it.
net::Error checkDownloadFolder(const std::string& folder);
// True for a program the system's package manager installed (under /usr): it never
// replaces its own file.
bool installedByPackageManager(const std::string& exePath);

// ---- The hand-over ------------------------------------------------------------------

struct HandOverResult {
  bool done = false;  // the process should end now ("update in progress")
  net::Error err;
};

struct HandOverOptions {
  // How long the replaced program waits for the old one to end before ending it.
  std::chrono::milliseconds oldProcessWait{15000};
  // Pause after each failed removal.
  std::chrono::milliseconds removeRetryWait{500};
  // The download folder; empty: downloadFolderIn(""), and sharedDownloadFolder() when it
  // passes checkDownloadFolder (a build downloaded by an older agent).
  std::string downloadFolder;
};

// The first step of every start. args[0] is the program. "-update OLD": replace OLD
// with this executable and start it with "-purge" and this executable's path (done =
// true). "-purge PATH": remove that downloaded copy. Either as the last argument,
// with nothing after it, counts as absent.
HandOverResult DoUpdateProcess(const std::vector<std::string>& args,
                               const HandOverOptions& opts = {});

// Up to 5 attempts to delete the file, a pause after each failure; the last result.
net::Error retryRemove(const std::string& path,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(500));

struct CopyResult {
  int64_t bytes = 0;
  net::Error err;
};
// Copies a regular file over target (created or truncated; on Linux with mode 0755, as
// it is a program).
CopyResult copyFile(const std::string& source, const std::string& target);

// The copy with raised rights: no shell and no command line built from the paths.
// Linux: "cp -f -- source target", through pkexec only when the target (or its folder,
// for a missing target) is not writable by this user; waits for the copy. Windows:
// cmd's COPY started elevated, each path its own quoted argument.
net::Error copyFileElevate(const std::string& source, const std::string& target);

// Arguments of a Windows command line for cmd's COPY: each path quoted; paths that cmd
// would read as more than a file name (quotes, percent signs, line breaks) are refused.
net::Error cmdCopyParameters(const std::string& source, const std::string& target,
                             std::string& params);
// One argument quoted for a Windows program's command line (CommandLineToArgvW rules).
std::string quoteWindowsArg(const std::string& arg);

}  // namespace update
