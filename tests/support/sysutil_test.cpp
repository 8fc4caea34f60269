#include "support/sysutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "build_info.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

namespace support {
namespace {

namespace fs = std::filesystem;
using testsupport::tempDir;

using testsupport::readFile;

// Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
// the data is written out before the mode is set. Setting the mode explicitly keeps the umask from
// changing it.
void writeFile(const std::string& path, const std::string& data, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, mode);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string because the setenv below may invalidate the pointer
    // that getenv returned.
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left as an empty string, since
  // programs can tell the two apart.
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
  // object. A string literal does.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Waits until a file written by a detached program appears (programs write it under a
// temporary name and rename it, so it is complete once it exists).
bool waitForFile(const std::string& path) {
  // The steady clock keeps the 30 second limit right even if the wall clock is changed during the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A shell script that records its arguments (one per line) and working folder.
std::string recorderScript(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  // The output path is written into the script, so a caller finds the record at the script's own
  // path plus ".out". Quoting "$@" and "$a" keeps an argument with blanks on one line. Mode 0755
  // lets the script be started as a program.
  writeFile(path,
            "#!/bin/sh\n"
            "out=\"" +
                dir + "/" + name +
                ".out\"\n"
                "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                "mv \"$out.tmp\" \"$out\"\n",
            fs::perms(0755));
  return path;
}

// ---- Formatting and versions --------------------------------------------------------

TEST(FormatBytes, Table) {
  // The unit changes at exact powers of 1024, before rounding: 1048575 is still below 1 MB, and
  // 1048575 / 1024 = 1023.999 prints as 1024.00KB. Negative counts stay in plain bytes whatever
  // their size. The last row shows that GB is not left even at 1024 of them.
  std::pair<int64_t, const char*> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {-5, "-5B"},
      {-5000, "-5000B"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {1048575, "1024.00KB"},
      {1048576, "1.00MB"},
      {1073741823, "1024.00MB"},
      {1073741824, "1.00GB"},
      {5368709120, "5.00GB"},
      {1099511627776, "1024.00GB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(FormatBytes(n), want) << n;
}

TEST(VersionCmp, Table) {
  // Parts are compared as numbers from left to right, so 1.10 is above 1.9, and missing parts
  // count as 0. One lower-case v in front is dropped; V1 and a second v make the first part
  // unreadable. Unreadable, empty and overflowing parts count as 0, which is why 2-beta equals 0.
  // A minus sign is read, so 1.-1 is below 1.0.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.5.1", "1.5.1.0", 0},
      {"1.5.10", "1.5.9", 1},
      {"", "0", 0},
      {"1.a", "1.0", 0},
      {"1.10", "1.9", 1},
      {"1.5.1", "1.5.1.1", -1},
      {"v2.0", "v10.0", -1},
      {"2-beta", "0", 0},
      {"V1.0", "1.0", -1},
      {"vv1", "1", -1},
      {"1..2", "1.0.2", 0},
      {"1.-1", "1.0", -1},
      {"1.99999999999999999999", "1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which checks the padding of the shorter version
    // on either side.
    EXPECT_EQ(VersionCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

std::string fourPart(const std::string& dotted) {
  std::vector<std::string> parts;
  std::stringstream ss(dotted);
  for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
  while (parts.size() < 4) parts.push_back("0");
  return "v" + parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
}

TEST(GetVersionString, RunningProgramAndStampedFiles) {
  std::string err;
  std::string self = platform::executablePath(err);
  auto v = GetVersionString(self);
  ASSERT_FALSE(v.err) << v.err.str();
  EXPECT_EQ(v.version, fourPart(AGENT_VERSION));
  EXPECT_THAT(v.version, ::testing::MatchesRegex("v[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));

  std::string dir = tempDir();
  // A copy of an agent program carries the stamp of its build.
  fs::copy_file(self, dir + "/copy");
  v = GetVersionString(dir + "/copy");
  ASSERT_FALSE(v.err) << v.err.str();
  EXPECT_EQ(v.version, fourPart(AGENT_VERSION));

  // The stamp key is put together at run time, so that this test program does not
  // itself carry a second stamp.
  std::string key = ":NOISREV-TNEGA-KCIWDRON";
  std::reverse(key.begin(), key.end());
  // The first key is followed at once by a zero byte and so carries no version. The search has to
  // go on to the second key, whose text ends at the next zero byte, to return v2.3.4.5.
  writeFile(dir + "/stamped", "junk " + key + std::string(1, '\0') + " more " + key + "2.3.4.5" +
                                  std::string(1, '\0') + " end");
  v = GetVersionString(dir + "/stamped");
  ASSERT_FALSE(v.err) << v.err.str();
  EXPECT_EQ(v.version, "v2.3.4.5");

  writeFile(dir + "/plain", "no version here");
  // A file without a stamp and a file that does not exist give the same error text, ending in the
  // path. The missing one also shows that the version is left empty.
  v = GetVersionString(dir + "/plain");
  EXPECT_EQ(v.err.text, "GetFileVersionInfoSize failed " + dir + "/plain");
  v = GetVersionString(dir + "/missing");
  EXPECT_EQ(v.err.text, "GetFileVersionInfoSize failed " + dir + "/missing");
  EXPECT_EQ(v.version, "");
}

TEST(Machine, GuidAndSystemText) {
  std::string guid = platform::machineGuid();
  // The form of the id is checked only on systems that have this file; elsewhere the test makes no
  // demand on the result.
  if (fs::exists("/etc/machine-id")) {
    EXPECT_THAT(guid, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                              "[0-9a-f]{12}"));
  }
  std::string sys = GetSystemString();
  // MatchesRegex has to match the whole text, so a kernel release suffix after the dotted numbers
  // would fail here.
  EXPECT_THAT(sys, ::testing::MatchesRegex("Linux(amd64|arm64|x86)\\.[0-9]+(\\.[0-9]+)*"));
  auto nm = GetNativeMachine();
#if defined(__x86_64__)
  EXPECT_EQ(nm.machine, 0x8664);
  EXPECT_EQ(GetArch(), "x86_64");
  EXPECT_EQ(sys.rfind("Linuxamd64.", 0), 0u);
#elif defined(__aarch64__)
  EXPECT_EQ(nm.machine, 0xAA64);
  EXPECT_EQ(GetArch(), "arm64");
#endif
}

// ---- Digests ------------------------------------------------------------------------

TEST(Md5, KnownVectors) {
  // The empty input tests the padding alone. The last input has 80 bytes, more than one 64-byte
  // MD5 block, so the state must carry over from one block to the next.
  std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Md5sum(in), want) << in;
}

TEST(Md5, FileMatchesMd5sumTool) {
  std::string dir = tempDir();
  std::string data = testsupport::randomBytes(1000003, 11);  // spans several read blocks
  // The length is no multiple of the 64-byte MD5 block: 15625 blocks take 1000000 bytes and 3 are
  // left, so the end of the file is a partial block.
  writeFile(dir + "/blob", data);
  auto r = Md5sumFile(dir + "/blob");
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.digest, Md5sum(data));

  // The installed tool serves as an independent check, because the comparison above would not
  // notice a mistake shared by both functions. It is left out where md5sum is missing.
  std::string tool = testsupport::findProgram("md5sum");
  if (!tool.empty()) {
    testsupport::ChildProcess p;
    ASSERT_FALSE(p.start({tool, dir + "/blob"}));
    std::string line;
    ASSERT_TRUE(p.readLine(line, std::chrono::seconds(30)));
    // The tool prints 32 hexadecimal digits followed by the file name, so only the digits are
    // compared.
    EXPECT_EQ(line.substr(0, 32), r.digest);
  }

  r = Md5sumFile(dir + "/missing");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.digest, "");
}

// ---- Start at login -------------------------------------------------------------------

class AutoStart : public ::testing::Test {
 protected:
  // This must stay declared before env: members are built in order of declaration, and env takes
  // its value from it. They are destroyed in reverse, so the variable is restored first.
  std::string config = tempDir();
  ScopedEnv env{"XDG_CONFIG_HOME", config};
  std::string entry(const std::string& name) { return config + "/autostart/" + name + ".desktop"; }
};

TEST_F(AutoStart, WriteReadRemove) {
  const std::string exe = "/opt/nordwick/agent";
  auto st = IsAutoStart("ZODoveziVudodezErezi", exe);
  EXPECT_FALSE(st.enabled);
  EXPECT_FALSE(st.err) << "a missing entry is not an error";

  ASSERT_FALSE(SetAutoStart("ZODoveziVudodezErezi", exe, "-tray", true));
  std::string text = readFile(entry("ZODoveziVudodezErezi"));
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/opt/nordwick/agent -tray\n"), std::string::npos) << text;
  // Skipped by the session once the program is removed.
  EXPECT_NE(text.find("\nTryExec=/opt/nordwick/agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(IsAutoStart("ZODoveziVudodezErezi", exe).enabled);
  EXPECT_FALSE(IsAutoStart("ZODoveziVudodezErezi", "/opt/other/agent").enabled);
  EXPECT_FALSE(IsAutoStart("OtherName", exe).enabled);

  ASSERT_FALSE(SetAutoStart("ZODoveziVudodezErezi", exe, "", true));
  EXPECT_NE(readFile(entry("ZODoveziVudodezErezi")).find("\nExec=/opt/nordwick/agent\n"),
            std::string::npos);

  ASSERT_FALSE(SetAutoStart("ZODoveziVudodezErezi", exe, "", false));
  EXPECT_FALSE(fs::exists(entry("ZODoveziVudodezErezi")));
  EXPECT_FALSE(IsAutoStart("ZODoveziVudodezErezi", exe).enabled);
  net::Error again = SetAutoStart("ZODoveziVudodezErezi", exe, "", false);
  EXPECT_TRUE(again);
  EXPECT_NE(again.text.find("No such file or directory"), std::string::npos) << again.text;
}

TEST_F(AutoStart, QuotedOrForeignEntriesDoNotCount) {
  const std::string exe = "/opt/nordwick/agent";
  // The entries below are written by hand, not by SetAutoStart, so the folder has to be made
  // first.
  fs::create_directories(config + "/autostart");
  writeFile(entry("n"), "[Desktop Entry]\nExec=\"/opt/nordwick/agent\" -tray\n");
  EXPECT_FALSE(IsAutoStart("n", exe).enabled);
  // The Exec line names the right program but stands in another group, so a search of the text
  // without regard to groups would wrongly accept it.
  writeFile(entry("n"), "[Other]\nExec=/opt/nordwick/agent\n[Desktop Entry]\nName=n\n");
  EXPECT_FALSE(IsAutoStart("n", exe).enabled);
  // Lines ending in CR LF are still understood, both for the group heading and for the Exec line.
  writeFile(entry("n"), "[Desktop Entry]\r\nExec=/opt/nordwick/agent -tray\r\n");
  EXPECT_TRUE(IsAutoStart("n", exe).enabled);
}

TEST_F(AutoStart, PathsWithBlanksAreQuotedForLaunchers) {
  const std::string exe = "/opt/my tools/agent";
  // In a desktop entry's Exec line a single percent sign starts a field code, so a literal one is
  // doubled: 50% is written as 50%%. The quotes go round the path only, which leaves the arguments
  // separate.
  ASSERT_FALSE(SetAutoStart("n", exe, "-tray --x=50%", true));
  EXPECT_NE(readFile(entry("n")).find("\nExec=\"/opt/my tools/agent\" -tray --x=50%%\n"),
            std::string::npos)
      << readFile(entry("n"));
  EXPECT_TRUE(IsAutoStart("n", exe).enabled);
  // /opt/my is what a reader would get by cutting the command at its first blank; the quotes have
  // to be honoured to tell the two apart.
  EXPECT_FALSE(IsAutoStart("n", "/opt/my").enabled);
}

TEST_F(AutoStart, EntryShowsTheProgramsNameAndOldEntriesStillCount) {
  const std::string exe = "/opt/nordwick/agent";
  ASSERT_FALSE(SetAutoStart("ZODoveziVudodezErezi", exe, "-tray", true,
                            {"Nordwick Print Agent", {{"zh_CN", "远程连接工具"}, {"bad]", "x"}}}));
  std::string text = readFile(entry("ZODoveziVudodezErezi"));
  EXPECT_NE(text.find("\nName=Nordwick Print Agent\nName[zh_CN]=远程连接工具\n"), std::string::npos)
      << text;
  // With a display name given, the registration name appears only in the file name and nowhere in
  // the text a user might be shown.
  EXPECT_EQ(text.find("ZODoveziVudodezErezi"), std::string::npos) << text;
  EXPECT_EQ(text.find("bad]"), std::string::npos) << "a key that is no locale is left out";
  // The line break is stored as a backslash and an n. Written raw, it would end the Name line and
  // let the rest of the name stand as a line of its own.
  ASSERT_FALSE(SetAutoStart("n", exe, "", true, {"two\nlines", {}}));
  EXPECT_NE(readFile(entry("n")).find("\nName=two\\nlines\n"), std::string::npos);

  // An entry as earlier versions wrote it: named after the registration.
  writeFile(entry("ZODoveziVudodezErezi"),
            "[Desktop Entry]\nType=Application\nName=ZODoveziVudodezErezi\n"
            "Exec=/opt/nordwick/agent -tray\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(IsAutoStart("ZODoveziVudodezErezi", exe).enabled);
}

// The kernel names a program file that was replaced while the program ran (a package
// upgrade) "<path> (deleted)": the entry names the file now at <path>, and writes
// nothing when there is none.
TEST_F(AutoStart, ReplacedProgramFileIsWrittenAsItsPath) {
  std::string dir = tempDir();
  std::string exe = dir + "/nordwick-agent";
  writeFile(exe, "new build");
  // The first two rows must give the same entry, since exe exists. In the last two no file is left
  // at the path before the suffix, once with a blank in the name, so nothing may be written.
  struct Case {
    std::string reported;
    std::string exec;  // empty: refused, no entry
  } cases[] = {
      {exe + " (deleted)", exe},
      {exe, exe},
      {dir + "/gone (deleted)", ""},
      {dir + "/my agent (deleted)", ""},
  };
  // Each round first removes the entry and ignores the result, as the first round has none to
  // remove. Without that, an entry left by an earlier row would make the check for a refused one
  // fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    (void)SetAutoStart("n", "/x", "", false);
    net::Error e = SetAutoStart("n", c.reported, "-tray", true);
    if (c.exec.empty()) {
      EXPECT_TRUE(e);
      EXPECT_FALSE(fs::exists(entry("n")));
      EXPECT_FALSE(IsAutoStart("n", c.reported).enabled);
      continue;
    }
    ASSERT_FALSE(e) << e.text;
    std::string text = readFile(entry("n"));
    EXPECT_NE(text.find("\nExec=" + c.exec + " -tray\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("(deleted)"), std::string::npos) << text;
    // Both spellings must find the entry, because a running program may still be told its path
    // with the suffix while a newly started one is not.
    EXPECT_TRUE(IsAutoStart("n", c.reported).enabled);
    EXPECT_TRUE(IsAutoStart("n", c.exec).enabled);
  }
}

// The same with a real program whose file is replaced under it, the way dpkg does (a
// new file renamed over the old one).
TEST_F(AutoStart, ProgramReplacedWhileRunning) {
  std::string sleepBin = testsupport::findProgram("sleep");
  if (sleepBin.empty()) GTEST_SKIP() << "sleep not installed";
  std::string dir = tempDir();
  std::string exe = dir + "/nordwick-agent";
  fs::copy_file(sleepBin, exe);
  fs::permissions(exe, fs::perms(0755));
  testsupport::ChildProcess child;
  ASSERT_FALSE(child.start({exe, "600"}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Until exec is done the child still runs the test program's own file, so its path is polled.
  // The loop also ends at the deadline, hence the check of the path after it.
  while (getProcessExecutablePath(child.pid()).path != exe &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(getProcessExecutablePath(child.pid()).path, exe);

  // Linux refuses to write into a program file that is being run, so the new file is made beside
  // it and renamed. The child keeps the old file, which no longer has a name, and the kernel then
  // adds the suffix to its path.
  fs::copy_file(sleepBin, exe + ".new");
  fs::rename(exe + ".new", exe);
  std::string reported = getProcessExecutablePath(child.pid()).path;
  EXPECT_EQ(reported, exe + " (deleted)");
  ASSERT_FALSE(SetAutoStart("ZODoveziVudodezErezi", reported, "-tray", true));
  EXPECT_NE(readFile(entry("ZODoveziVudodezErezi")).find("\nExec=" + exe + " -tray\n"),
            std::string::npos)
      << readFile(entry("ZODoveziVudodezErezi"));
  EXPECT_TRUE(IsAutoStart("ZODoveziVudodezErezi", reported).enabled);
}

TEST_F(AutoStart, NamesCannotLeaveTheFolder) {
  // The first two hold a slash, which would lead to another folder, the third would make a hidden
  // file, and the last leaves no name at all.
  for (const char* bad : {"../evil", "a/b", ".hidden", ""}) {
    EXPECT_TRUE(SetAutoStart(bad, "/x", "", true)) << bad;
  }
  // Joined to the autostart folder, "../evil" would end up here, one level higher.
  EXPECT_FALSE(fs::exists(config + "/evil.desktop"));
}

// ---- Processes ----------------------------------------------------------------------

TEST(Processes, FindAndTerminateRealChild) {
  std::string sleepBin = testsupport::findProgram("sleep");
  if (sleepBin.empty()) GTEST_SKIP() << "sleep not installed";
  std::string dir = tempDir();
  // A private copy under its own path means that no other sleep on the machine can match, so the
  // search can be held to exactly one process id.
  std::string exe = dir + "/agent-under-test";
  fs::copy_file(sleepBin, exe);
  fs::permissions(exe, fs::perms(0755));

  testsupport::ChildProcess child;
  ASSERT_FALSE(child.start({exe, "600"}));
  // The child runs the program once exec is done.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (getProcessExecutablePath(child.pid()).path != exe &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(getProcessExecutablePath(child.pid()).path, exe);

  auto found = FindProcessByExecutable(exe);
  ASSERT_FALSE(found.err) << found.err.str();
  EXPECT_EQ(found.pids, std::vector<pid_t>{child.pid()});
  EXPECT_TRUE(FindProcessByExecutable(dir + "/AGENT-UNDER-TEST").pids.empty())
      << "file names are case-sensitive here";

  // A running program whose file was removed (as an update does) is still found.
  fs::remove(exe);
  found = FindProcessByExecutable(exe);
  EXPECT_EQ(found.pids, std::vector<pid_t>{child.pid()});

  ASSERT_FALSE(TerminateProcess(child.pid()));
  // Waiting also reaps the child. Its raw status is kept, which lets the macros below tell a death
  // by signal from a normal exit.
  int status = child.wait(std::chrono::seconds(30));
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(FindProcessByExecutable(exe).pids.empty());
}

TEST(Processes, TerminateRefusesGroupIds) {
  // To kill(), 0 means the caller's own process group, -1 every process it may signal, and -12345
  // the group 12345. Passing any of them on would hit far more than one process, the test run
  // included.
  for (pid_t bad : {0, -1, -12345}) EXPECT_TRUE(TerminateProcess(bad).is(net::ErrKind::Invalid));
}

TEST(Processes, RunExeElevatedStartsWritableProgramDirectly) {
  std::string dir = tempDir();
  std::string work = tempDir();
  std::string script = recorderScript(dir, "newagent");
  // The arguments come as one string that has to be split: blanks separate, double quotes hold a
  // path with a blank together, and a backslash before a quote makes it a plain character. The
  // result is three arguments, the last being a"b.
  ASSERT_FALSE(RunExeElevated(script, "-update \"/opt/my agent/agent\" a\\\"b", work, 1));
  ASSERT_TRUE(waitForFile(script + ".out"));
  // The script's first line is its working folder, which shows that the work argument was applied;
  // the split arguments follow, one per line.
  EXPECT_EQ(readFile(script + ".out"),
            fs::canonical(work).string() + "\n-update\n/opt/my agent/agent\na\"b\n");

  // A program that cannot be started is reported to the caller at once, with the system's own
  // error text.
  net::Error e = RunExeElevated(dir + "/missing-program", "", "", 1);
  EXPECT_TRUE(e);
  EXPECT_NE(e.text.find("No such file or directory"), std::string::npos) << e.text;
}

TEST(Processes, DetachedStartAndBrowser) {
  std::string dir = tempDir();
  recorderScript(dir, "xdg-open");
  recorderScript(dir, "file-manager");
  // The folder goes in front so that these scripts are found before any installed program of the
  // same name. The rest of PATH stays because the scripts themselves need mv.
  ScopedEnv path("PATH", dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));

  // The call gives nothing to check here, so the script's record is the only proof that it ran.
  // The blank in the path must not split it into two arguments.
  ProcessStartDetached("file-manager", {"/var/log/nordwick logs"});
  ASSERT_TRUE(waitForFile(dir + "/file-manager.out"));
  std::string out = readFile(dir + "/file-manager.out");
  EXPECT_NE(out.find("\n/var/log/nordwick logs\n"), std::string::npos) << out;

  // The question mark and the ampersand have to arrive unchanged in a single argument; a shell in
  // between would take the ampersand as the end of a command.
  ASSERT_FALSE(OpenBrowser("https://help.example.test/a?b=1&c=2"));
  ASSERT_TRUE(waitForFile(dir + "/xdg-open.out"));
  out = readFile(dir + "/xdg-open.out");
  EXPECT_NE(out.find("\nhttps://help.example.test/a?b=1&c=2\n"), std::string::npos) << out;

  EXPECT_TRUE(OpenBrowser("file:///etc/passwd").is(net::ErrKind::Invalid));
  // Handed on, this text would be read by the opener as an option and not as an address.
  EXPECT_TRUE(OpenBrowser("--help").is(net::ErrKind::Invalid));
  ProcessStartDetached(dir + "/does-not-exist", {});  // errors are ignored
}

// What a started program begins with, detached or waited for: standard input from
// /dev/null, no descriptor of ours, no blocked signal, SIGPIPE not ignored; a detached
// one in a session of its own and in the folder asked for.
TEST(Processes, StartedProgramsBeginClean) {
  const std::string dir = tempDir();
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // Numbers 0 to 2 are the standard streams, which a started program has open anyway, so finding
  // one of them open would say nothing about a leak.
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  // An ignored signal stays ignored through fork and exec, and so does a blocked one. Setting both
  // here means that the started programs can only begin clean if the start code resets them.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);

  // The shell reports descriptors, session and folder; cp copies its own signal state
  // (the shell would clear the mask it was given).
  const std::string probe = "{ readlink /proc/$$/fd/0; [ -e /proc/$$/fd/" + std::to_string(leaked) +
                            " ] && echo leaked || echo closed;"
                            " [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session ||"
                            " echo same-session; pwd -P; } > \"$0\".tmp && mv \"$0\".tmp \"$0\"";
  struct Start {
    bool detached;
    std::string out;
  } starts[] = {{false, dir + "/waited"}, {true, dir + "/detached"}};
  for (const auto& s : starts) {
    int code = -1;
    std::string err;
    // After -c and its script, sh takes the next argument as $0, so s.out names the file the probe
    // writes. Field 6 of the stat file is the session id, which equals the process id only in the
    // leader of a session.
    const std::vector<std::string> shell = {"sh", "-c", probe, s.out};
    // /proc/self is resolved by the process that opens it, so cp copies its own status and not
    // that of the test.
    const std::vector<std::string> cp = {"cp", "/proc/self/status", s.out + ".status"};
    // Failures here are only noted, without leaving the test, so that the signal mask, the SIGPIPE
    // action and the descriptor are still put back after the loop.
    for (const auto& argv : {shell, cp})
      EXPECT_TRUE(s.detached ? platform::startDetached(argv, dir, err)
                             : platform::runAndWait(argv, code, err))
          << err;
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leaked);

  // The hexadecimal mask of a status line ("SigBlk:\t0000000000000000").
  auto mask = [](const std::string& status, const std::string& key) -> unsigned long long {
    size_t at = status.find("\n" + key + ":\t");
    // A missing line gives all bits set, which makes both checks below fail instead of passing on
    // a status that was never read.
    if (at == std::string::npos) return ~0ull;
    // The 3 stands for the line break, the colon and the tab around the key; 16 hexadecimal digits
    // follow.
    return std::stoull(status.substr(at + key.size() + 3, 16), nullptr, 16);
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.detached ? "detached" : "waited");
    // The waited start takes no folder and so runs in the test's own. Both paths are made
    // canonical because the probe prints its folder with links resolved.
    const std::string folder =
        s.detached ? fs::canonical(dir).string() : fs::canonical(fs::current_path()).string();
    // A detached cp may still be writing, and it writes straight to its final name. SigCgt comes
    // after SigBlk and SigIgn in a status file, so once it is there both lines are complete.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return readFile(s.out + ".status").find("\nSigCgt:") != std::string::npos &&
             !readFile(s.out).empty();
    }));
    EXPECT_EQ(readFile(s.out), "/dev/null\nclosed\n" +
                                   std::string(s.detached ? "own-session" : "same-session") + "\n" +
                                   folder + "\n");
    const std::string status = readFile(s.out + ".status");
    EXPECT_EQ(mask(status, "SigBlk"), 0u) << status;
    // Signal n has bit n - 1: SIGPIPE is 13, so the bit is 0x1000. Other ignored signals are not
    // looked at, as they may come from whatever started the tests.
    EXPECT_EQ(mask(status, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
  }
}

TEST(Processes, StartOutcomesAndTheirTexts) {
  const std::string dir = tempDir();
  const std::string missing = dir + "/missing-program";
  // An exit status other than 0 still counts as success, with the number in exitCode, while death
  // by a signal is a failure. A detached start reports a missing program or folder too, so it has
  // to learn of errors that arise before the program runs.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool detached;
    std::string folder;
    bool ok;
    int exitCode;  // waited starts
    std::string err;
  } cases[] = {
      {"no program, detached", {}, true, "", false, -1, "no program to start"},
      {"no program, waited", {""}, false, "", false, -1, "no program to run"},
      {"missing program, detached",
       {missing},
       true,
       "",
       false,
       -1,
       "start " + missing + ": No such file or directory"},
      {"missing folder, detached",
       {"true"},
       true,
       dir + "/gone",
       false,
       -1,
       "start true in " + dir + "/gone: No such file or directory"},
      {"missing program, waited",
       {missing},
       false,
       "",
       false,
       -1,
       "start " + missing + ": No such file or directory"},
      {"exit status, waited", {"sh", "-c", "exit 3"}, false, "", true, 3, ""},
      {"ended by a signal, waited",
       {"sh", "-c", "kill -9 $$"},
       false,
       "",
       false,
       -1,
       "sh ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // No row expects -2, so where -1 is expected the function must have set it itself.
    int code = -2;
    bool ok = c.detached ? platform::startDetached(c.argv, c.folder, err)
                         : platform::runAndWait(c.argv, code, err);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(err, c.err);
    // Detached starts have no exit status to give, so the -1 in their rows is only a filler that
    // is not compared.
    if (!c.detached) {
      EXPECT_EQ(code, c.exitCode);
    }
  }
}

}  // namespace
}  // namespace support
