// The hand-over at the start of a process: "-update" and "-purge" with their paths,
// the removal retries, the copy and the elevated copy's argument vector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "shell_core/command_line.h"
#include "tests/testsupport/fixtures.h"
#include "update/updater.h"

namespace {

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int countLines(const testsupport::LogCapture& log, const std::string& fragment) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.find(fragment) != std::string::npos;
  return n;
}

// Sets (or, with nullopt, removes) environment variables and restores them at the end.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Folders {
  std::string dir, downloads;
  update::HandOverOptions opts;
  Folders() {
    dir = testsupport::tempDir();
    downloads = update::downloadFolderIn(dir);
    EXPECT_FALSE(update::prepareDownloadFolder(downloads));
    opts.downloadFolder = downloads;
  }
};

}  // namespace

TEST(HandOver, PurgeOfAMissingCopyRetriesFiveTimesThenStartsNormally) {
  Folders f;
  std::string gone = f.downloads + "/nordwick-agent";
  testsupport::LogCapture log;
  update::HandOverResult r = update::DoUpdateProcess({"agent", "-purge", gone}, f.opts);
  EXPECT_FALSE(r.done);  // the start goes on
  EXPECT_TRUE(r.err);
  EXPECT_EQ(countLines(log, "remove old exe trying:"), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(log.contains("remove old exe trying: " + std::to_string(i) + " " + gone)) << i;
  EXPECT_EQ(countLines(log, "update remove file fail:"), 1);
}

TEST(HandOver, PurgeRemovesTheDownloadedCopyAndNothingElse) {
  Folders f;
  std::string copy = f.downloads + "/nordwick-agent";
  std::string elsewhere = f.dir + "/notes.txt";
  writeFile(copy, "new build");
  writeFile(elsewhere, "keep me");
  testsupport::LogCapture log;
  update::HandOverResult r = update::DoUpdateProcess({"agent", "-purge", copy}, f.opts);
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(exists(copy));
  EXPECT_EQ(countLines(log, "remove old exe trying: 0"), 1);

  for (const std::string& other :
       {elsewhere, f.downloads + "/../../notes.txt", f.downloads + "/../update/../../notes.txt"}) {
    SCOPED_TRACE(other);
    r = update::DoUpdateProcess({"agent", "-purge", other}, f.opts);
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(exists(elsewhere));
  }
}

TEST(HandOver, UpdateReplacesOnlyFromADownloadedBuild) {
  // This test program does not run from the download folder: no file is touched.
  Folders f;
  std::string old = f.dir + "/nordwick-agent";
  writeFile(old, "old build");
  update::HandOverResult r = update::DoUpdateProcess({"agent", "-update", old}, f.opts);
  EXPECT_FALSE(r.done);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(testsupport::readFile(old), "old build");
}

TEST(HandOver, ASwitchAsTheLastArgumentCountsAsAbsent) {
  Folders f;
  for (const char* sw : {"-update", "-purge"}) {
    SCOPED_TRACE(sw);
    testsupport::LogCapture log;
    update::HandOverResult r = update::DoUpdateProcess({"agent", "--headless", sw}, f.opts);
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(countLines(log, "remove old exe trying:"), 0);
    // The command line takes it as well: a normal start.
    shell::CommandLine cl = shell::parseCommandLine({"agent", "--headless", sw}, "/");
    EXPECT_EQ(cl.error, "");
    EXPECT_TRUE(cl.headless);
  }
  shell::CommandLine cl = shell::parseCommandLine(
      {"agent", "-update", "/opt/a b/agent", "-stop", "--config", "c.json"}, "/work");
  EXPECT_EQ(cl.error, "");
  EXPECT_TRUE(cl.stop);
  EXPECT_EQ(shell::restartArgs(cl),
            (std::vector<std::string>{"-stop", "--config", "/work/c.json"}));
}

TEST(HandOver, CopyKeepsAProgramAndRefusesFolders) {
  std::string dir = testsupport::tempDir();
  std::string src = dir + "/src", dst = dir + "/dst";
  std::string bytes = testsupport::randomBytes(200000, 3);
  writeFile(src, bytes);
  writeFile(dst, "a longer old file that must be cut off ..............................");
  update::CopyResult r = update::copyFile(src, dst);
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(r.bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(testsupport::readFile(dst), bytes);
  ::unlink(dst.c_str());
  ASSERT_FALSE(update::copyFile(src, dst).err);
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);  // still a program

  r = update::copyFile(dir, dst);
  EXPECT_EQ(r.err.text, dir + " is not a regular file");
}

TEST(HandOver, ElevatedCopyPassesPathsAsTheyAre) {
  // Paths that a shell would read as commands reach the copy as plain names.
  std::string dir = testsupport::tempDir();
  std::string src = dir + "/new $(touch pwned) `touch pwned2`; \"x\" 'y'.bin";
  std::string dst = dir + "/old & touch pwned3 | agent";
  writeFile(src, "new build");
  writeFile(dst, "old build");
  ASSERT_FALSE(update::copyFileElevate(src, dst));  // writable: no elevation needed
  EXPECT_EQ(testsupport::readFile(dst), "new build");
  for (const char* p : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(exists(dir + "/" + p)) << p;
  EXPECT_TRUE(update::copyFileElevate(dir + "/missing", dst));
}

TEST(HandOver, RemoveSucceedsAtTheFirstAttempt) {
  std::string dir = testsupport::tempDir();
  writeFile(dir + "/f", "x");
  testsupport::LogCapture log;
  EXPECT_FALSE(update::retryRemove(dir + "/f"));
  EXPECT_EQ(countLines(log, "remove old exe trying:"), 1);
  EXPECT_TRUE(log.contains("remove old exe trying: 0 " + dir + "/f <nil>"));
}

TEST(HandOver, DownloadFolderIsPrivate) {
  std::string dir = testsupport::tempDir();
  std::string folder = update::downloadFolderIn(dir);
  ASSERT_FALSE(update::prepareDownloadFolder(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_FALSE(update::checkDownloadFolder(folder));
  // A cache folder that does not exist yet is made for this user alone.
  std::string cache = testsupport::tempDir() + "/home/.cache";
  ASSERT_FALSE(update::prepareDownloadFolder(update::downloadFolderIn(cache)));
  for (const std::string& made : {cache.substr(0, cache.rfind('/')), cache, cache + "/orvane"})
    EXPECT_EQ(modeOf(made), 0700u) << made;
  // A folder of this user that others may read becomes private.
  std::string loose = testsupport::tempDir();
  ASSERT_EQ(::mkdir((loose + "/orvane").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((loose + "/orvane").c_str(), 0755), 0);
  ASSERT_FALSE(update::prepareDownloadFolder(update::downloadFolderIn(loose)));
  EXPECT_EQ(modeOf(loose + "/orvane"), 0700u);
  // Another user's folder is refused, and so is root's for a user who is not root.
  if (::geteuid() == 0) {
    std::string foreign = testsupport::tempDir();
    ASSERT_EQ(::mkdir((foreign + "/orvane").c_str(), 0700), 0);
    ASSERT_EQ(::chown((foreign + "/orvane").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(update::prepareDownloadFolder(update::downloadFolderIn(foreign)));
    EXPECT_TRUE(update::checkDownloadFolder(update::downloadFolderIn(foreign)));
  }
  // Someone else's way in: a folder others may write to is refused.
  std::string shared = testsupport::tempDir();
  ASSERT_EQ(::mkdir((shared + "/orvane").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((shared + "/orvane").c_str(), 0777), 0);
  EXPECT_TRUE(update::prepareDownloadFolder(update::downloadFolderIn(shared)));
  // A link in its place is refused too.
  std::string linked = testsupport::tempDir();
  ASSERT_EQ(::symlink(dir.c_str(), (linked + "/orvane").c_str()), 0);
  EXPECT_TRUE(update::prepareDownloadFolder(update::downloadFolderIn(linked)));
  EXPECT_TRUE(update::checkDownloadFolder(update::downloadFolderIn(linked)));
}

// On a machine with several users, the shared temporary folder's "orvane" belongs to
// whoever updated first (or to someone who made it on purpose): each user downloads
// into a folder of their own instead.
TEST(DownloadFolder, EachUserHasAFolderOfTheirOwn) {
  const std::string dir = testsupport::tempDir();
  const std::string shared = dir + "/tmp";
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  // The shared folder is taken: a link to somewhere else sits where "orvane" would be.
  ASSERT_EQ(::mkdir((dir + "/elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), (shared + "/orvane").c_str()), 0);
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    Env env;
    std::string folder;
  } cases[] = {
      {"the session's runtime folder",
       {{"XDG_RUNTIME_DIR", dir + "/run"},
        {"XDG_CACHE_HOME", dir + "/cache"},
        {"HOME", dir + "/home"}},
       dir + "/run/orvane/update"},
      {"the cache folder without a runtime folder",
       {{"XDG_RUNTIME_DIR", std::nullopt},
        {"XDG_CACHE_HOME", dir + "/cache"},
        {"HOME", dir + "/home"}},
       dir + "/cache/orvane/update"},
      {"the home's cache folder, relative values ignored",
       {{"XDG_RUNTIME_DIR", "run"}, {"XDG_CACHE_HOME", ""}, {"HOME", dir + "/home"}},
       dir + "/home/.cache/orvane/update"},
  };
  ASSERT_EQ(::mkdir((dir + "/run").c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env["TMPDIR"] = shared;
    ScopedEnv scoped(env);
    EXPECT_EQ(update::downloadFolderIn(""), c.folder);
    update::UpdaterConfig cfg;
    EXPECT_EQ(update::Updater(cfg).downloadFolder(), c.folder);
    EXPECT_FALSE(update::prepareDownloadFolder(c.folder));
    EXPECT_EQ(modeOf(c.folder), 0700u);
    EXPECT_EQ(update::sharedDownloadFolder(), shared + "/orvane/update");
    EXPECT_TRUE(update::checkDownloadFolder(update::sharedDownloadFolder()));
  }
}

// A build that an older agent downloaded into the shared temporary folder still hands
// over, as long as that folder is this user's alone; anything else is refused.
TEST(HandOver, PurgeTakesTheUsersFolderAndAPrivateSharedOne) {
  const std::string dir = testsupport::tempDir();
  ASSERT_EQ(::mkdir((dir + "/run").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/tmp").c_str(), 01777), 0);
  ScopedEnv env({{"XDG_RUNTIME_DIR", dir + "/run"}, {"TMPDIR", dir + "/tmp"}});
  const std::string own = update::downloadFolderIn("");
  const std::string shared = update::sharedDownloadFolder();
  ASSERT_FALSE(update::prepareDownloadFolder(own));
  ASSERT_FALSE(update::prepareDownloadFolder(shared));
  update::HandOverOptions opts;
  opts.removeRetryWait = std::chrono::milliseconds(1);
  for (const std::string& folder : {own, shared}) {
    SCOPED_TRACE(folder);
    writeFile(folder + "/nordwick-agent", "new build");
    update::HandOverResult r =
        update::DoUpdateProcess({"agent", "-purge", folder + "/nordwick-agent"}, opts);
    EXPECT_FALSE(r.err) << r.err.text;
    EXPECT_FALSE(exists(folder + "/nordwick-agent"));
  }
  // The shared folder opened to others: its files are no longer taken as ours.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  writeFile(shared + "/nordwick-agent", "someone's file");
  update::HandOverResult r =
      update::DoUpdateProcess({"agent", "-purge", shared + "/nordwick-agent"}, opts);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(exists(shared + "/nordwick-agent"));
}
