// The updater's pure rules: which offered builds are worth installing, the question's
// description, download addresses, progress texts, the https rule and the quoting of
// the elevated copy's command line.
#include <gtest/gtest.h>

#include "tests/testsupport/fixtures.h"
#include "update/updater.h"

using update::UpdateInfo;

namespace {

// An empty md5 means the service published none. Date, Desc and Path stay empty; tests that need
// them set them afterwards.
UpdateInfo info(const std::string& version, const std::string& md5 = "", bool force = false) {
  UpdateInfo u;
  u.Version = version;
  u.Md5 = md5;
  u.Force = force;
  u.Exe = "agent";
  return u;
}

// Reduces the entries to their version strings, so one comparison checks both which entries were
// kept and their order.
std::vector<std::string> versions(const std::vector<UpdateInfo>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.Version);
  return out;
}

}  // namespace

TEST(FilterVersion, KeepsNewerAndRepublishedBuildsInOrder) {
  const std::string mine = "0123456789abcdef0123456789abcdef";
  const std::string other = "ffffffffffffffffffffffffffffffff";
  struct Case {
    const char* name;
    std::string current, exeMd5;
    std::vector<UpdateInfo> offered;
    std::vector<std::string> kept;
    // Whether the log must name the two digests. It is checked in both directions, so an
    // unexpected mismatch line fails the case too.
    bool mismatchLogged;
    // Further text the log must contain; left empty, nothing more is checked.
    std::string logged = "";
  } cases[] = {
      {"newer offered, older dropped",
       "v1.5.1.0",
       mine,
       {info("1.5.2"), info("1.5.0")},
       {"1.5.2"},
       false},
      {"equal with another md5 is kept", "v1.5.1.0", mine, {info("1.5.1", other)}, {"1.5.1"}, true},
      {"equal with the same md5 in other case is dropped",
       "v1.5.1.0",
       mine,
       {info("1.5.1", "0123456789ABCDEF0123456789ABCDEF")},
       {},
       false},
      {"equal without a published md5 is dropped",
       "v1.5.1.0",
       mine,
       {info("1.5.1", "")},
       {},
       false},
      {"equal without our md5 is dropped", "v1.5.1.0", "", {info("1.5.1", other)}, {}, false},
      {"order of the service is kept",
       "v1.5.1.0",
       mine,
       {info("1.6.0"), info("v1.5.9"), info("1.5.1.0"), info("1.10")},
       {"1.6.0", "v1.5.9", "1.10"},
       false},
      {"nothing offered", "v1.5.1.0", mine, {}, {}, false},
      // A release whose build reports an older version than its entry: once it runs,
      // its own entry must not be installed again (and again, after every hand-over).
      {"a newer entry with the running build's md5 is not an update",
       "v1.5.1.0",
       mine,
       {info("1.5.2", "0123456789ABCDEF0123456789ABCDEF"), info("1.5.3", other)},
       {"1.5.3"},
       false,
       "not an update: 1.5.2 is the running build, md5 " + mine},
      {"a newer entry without a published md5 stays",
       "v1.5.1.0",
       mine,
       {info("1.5.2", "")},
       {"1.5.2"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    EXPECT_EQ(versions(update::FilterVersion(c.current, c.exeMd5, c.offered)), c.kept);
    bool logged = false;
    // The running build's digest comes first, then the offered one. The pattern can use other
    // throughout, because it is the only differing digest in the table.
    for (const auto& l : log.lines())
      logged |= l.find("md5 mismatch " + c.exeMd5 + " " + other) != std::string::npos;
    EXPECT_EQ(logged, c.mismatchLogged);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
  }
}

// An empty settings text gives the defaults, 200 << 20 = 209715200 bytes and ten minutes.
// updateTimeLimit counts seconds, so 2 becomes two seconds. Zero, negative numbers and a number
// written as a string are refused.
TEST(UpdaterSettings, DownloadLimitsComeFromTheDeploymentSettings) {
  struct Case {
    std::string text;
    bool ok;
    int64_t maxBytes;
    std::chrono::milliseconds timeLimit;
  } cases[] = {
      {R"({})", true, 200 << 20, std::chrono::minutes(10)},
      {R"({"updateMaxBytes":65536,"updateTimeLimit":2})", true, 65536, std::chrono::seconds(2)},
      {R"({"updateMaxBytes":0})", false, 0, {}},
      {R"({"updateMaxBytes":-5})", false, 0, {}},
      {R"({"updateTimeLimit":0})", false, 0, {}},
      {R"({"updateTimeLimit":"600"})", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    support::Settings s;
    net::Error e = support::parseSettings(c.text, "agent-settings.json", s);
    // Fatal, because after an unexpected parse error the settings below would mean nothing.
    ASSERT_EQ(static_cast<bool>(e), !c.ok) << e.text;
    // Refused texts end here, so the zero limits in their rows are never compared.
    if (!c.ok) continue;
    update::UpdaterConfig u = update::configFromSettings(s);
    EXPECT_EQ(u.maxDownloadBytes, c.maxBytes);
    EXPECT_EQ(u.downloadTimeLimit, c.timeLimit);
  }
}

TEST(UpdateDescription, ThreeLinesPerEntryAndABlankLineBetween) {
  UpdateInfo a = info("1.6.0");
  a.Date = "2026-12-01";
  a.Desc = "faster";
  UpdateInfo b = info("1.5.9");
  b.Date = "2026-11-02";
  b.Desc = "fixes";
  // Each entry ends its own last line, and one more line break separates it from the next. The
  // text therefore has a blank line between entries but none at the end.
  EXPECT_EQ(update::makeUpdateDesc({a, b}),
            "版本: 1.6.0\n日期: 2026-12-01\n描述: faster\n\n"
            "版本: 1.5.9\n日期: 2026-11-02\n描述: fixes\n");
  EXPECT_EQ(update::makeUpdateDesc({}), "");
}

// Only the version is given in the second entry, so it shows that absent fields are accepted and
// leave Force false. A field that is present with the wrong type makes the whole reply fail.
TEST(VersionReply, DecodesEntriesAndRefusesOtherShapes) {
  int code = 0;
  std::string msg;
  std::vector<UpdateInfo> list;
  // The result is an error value, so false means the reply was decoded.
  ASSERT_FALSE(update::decodeVersionResp(
      R"({"code":200,"msg":"","data":[{"version":"1.5.2","force":true,"date":"d","desc":"x",)"
      R"("exe":"agent","md5":"ab","path":"/b"},{"version":"1.5.3"}]})",
      code, msg, list));
  EXPECT_EQ(code, 200);
  // Fatal, since the checks below index both entries.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Force);
  EXPECT_EQ(list[0].Exe, "agent");
  EXPECT_EQ(list[0].Path, "/b");
  EXPECT_FALSE(list[1].Force);
  // Besides wrong types, this covers codes that no int can hold: one beyond 64 bits, 1e300 and the
  // fraction 2.5. They must be refused, not cut down to some other number.
  for (const char* bad :
       {"not json", "[1]", R"({"code":"200"})", R"({"code":200,"data":{}})",
        R"({"code":200,"data":[{"force":"yes"}]})", R"({"code":6600000000000000004200})",
        R"({"code":1e300})", R"({"code":2.5})"}) {
    SCOPED_TRACE(bad);
    std::vector<UpdateInfo> l;
    EXPECT_TRUE(update::decodeVersionResp(bad, code, msg, l));
  }
}

// Path and name are joined and cleaned before the base goes in front: "a/./b//../c" becomes "a/c",
// as ".." removes "b". Leading ".." parts are dropped, so "../../x" stays below the base as "/x",
// and a slash at the end of the base is not doubled.
TEST(DownloadAddress, BaseThenTheCleanedJoinOfPathAndName) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"https://dl.test", "/builds/1.5.2", "agent", "https://dl.test/builds/1.5.2/agent"},
      {"https://dl.test/", "builds/", "agent", "https://dl.test/builds/agent"},
      {"https://dl.test/base", "", "agent", "https://dl.test/base/agent"},
      {"https://dl.test", "a/./b//../c", "agent", "https://dl.test/a/c/agent"},
      {"https://dl.test", "../../x", "agent", "https://dl.test/x/agent"},
  };
  for (const auto& [base, path, exe, want] : cases)
    EXPECT_EQ(update::downloadFileUrl(base, path, exe), want) << base << " " << path;
}

TEST(UpdateAddresses, OnlyHttpsIsAccepted) {
  for (const char* ok : {"https://update.test", "HTTPS://127.0.0.1:8443/base"})
    EXPECT_FALSE(update::checkSecureUrl(ok)) << ok;
  for (const char* bad : {"", "http://update.test", "https://", "https:///x", "ftp://update.test",
                          "update.test", "file:///etc/passwd"})
    EXPECT_TRUE(update::checkSecureUrl(bad)) << bad;
}

// The total comes first: 420 of 1000 gives 42, and 1 of 3 gives a whole 33. An unknown total of -1
// gives -1, and the label then shows the amount received, 2048 / 1024 = 2.00KB.
TEST(Progress, PercentAndLabel) {
  EXPECT_EQ(update::progressPercent(1000, 420), 42);
  EXPECT_EQ(update::progressPercent(3, 1), 33);
  EXPECT_EQ(update::progressPercent(-1, 10), -1);
  EXPECT_EQ(update::progressLabel(42, 420), "正在更新，请稍后...42%");
  EXPECT_EQ(update::progressLabel(-1, 2048), "正在更新，请稍后...2.00KB");
}

// The match includes the slash after "/usr", which is why "/usrlocal" does not count as the
// system's.
TEST(PackageManager, ProgramsUnderUsrAreTheSystems) {
  EXPECT_TRUE(update::installedByPackageManager("/usr/bin/nordwick-agent"));
  EXPECT_FALSE(update::installedByPackageManager("/home/u/agent/nordwick-agent"));
  EXPECT_FALSE(update::installedByPackageManager("/usrlocal/nordwick-agent"));
}

// Quotes are added only where needed, here for blanks, inner quotes and the empty argument. A
// backslash before the closing quote is doubled, because a single one would turn that quote into a
// literal character.
TEST(WindowsCommandLine, EachPathIsOneQuotedArgument) {
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"C:\\agent\\agent.exe", "C:\\agent\\agent.exe"},
      {"C:\\Program Files\\agent.exe", "\"C:\\Program Files\\agent.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : quoted) EXPECT_EQ(update::quoteWindowsArg(in), want) << in;

  std::string params;
  // Both paths contain blanks and come out quoted, which also makes cmd take the "&" in the file
  // name literally. /y lets copy overwrite the existing program without asking.
  ASSERT_FALSE(update::cmdCopyParameters("C:\\Temp\\orvane\\update\\a & b.exe",
                                         "C:\\Program Files\\agent.exe", params));
  EXPECT_EQ(
      params,
      "/d /c copy /y \"C:\\Temp\\orvane\\update\\a & b.exe\" \"C:\\Program Files\\agent.exe\"");
  // Quoting cannot help with these: a quote in the path would end the quoted part and let "&"
  // begin another command, and cmd expands %PATH% even between quotes. Line breaks and empty paths
  // are refused as well.
  for (const char* bad : {"C:\\x\" & del C:\\y", "C:\\%PATH%\\a.exe", "C:\\a\r\nb", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(update::cmdCopyParameters(bad, "C:\\agent.exe", params));
    // The same values are tried as source and as target, since both end up in the command line.
    EXPECT_TRUE(update::cmdCopyParameters("C:\\agent.exe", bad, params));
  }
}
