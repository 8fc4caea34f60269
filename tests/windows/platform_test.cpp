// The platform layer's Windows side on a real system (Wine here): the registry, the
// process snapshot, program starts, the version resource, the system text, windows
// and the network watcher.
#include <gtest/gtest.h>
// windows.h (through test_util.h) before the shell headers.
#include "test_util.h"
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/net_watch.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "platform/windows_services.h"
#include "platform/windows_text.h"

namespace {

using platform::win::utf8;
using platform::win::wide;

// CompareStringOrdinal with TRUE ignores case by the system's own table, not by locale, and -1
// means both strings end at their null. Only the text is compared, so two spellings of one file,
// such as a short and a long name, count as different.
bool sameFile(const std::string& a, const std::string& b) {
  return ::CompareStringOrdinal(wide(a).c_str(), -1, wide(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The arguments a program would see for a command line (CommandLineToArgvW, the
// system's own parser).
std::vector<std::string> parseCommandLine(const std::string& line) {
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(wide(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(utf8(args[i], wcslen(args[i])));
  ::LocalFree(args);
  // CommandLineToArgvW returns the pointers and their strings in a single block, so one LocalFree
  // releases it all; the loop has copied each string by then.
  return out;
}

// ---- Executable and machine -----------------------------------------------------------

TEST(WindowsPlatform, ExecutablePathAndFolderAreThisProgram) {
  std::string err;
  std::string exe = platform::executablePath(err);
  ASSERT_TRUE(err.empty()) << err;
  // A missing file fails here as well: GetFileAttributesW then returns INVALID_FILE_ATTRIBUTES,
  // which has every bit set, including the directory bit.
  EXPECT_EQ(::GetFileAttributesW(wide(exe).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << exe;
  std::string name = exe.substr(exe.find_last_of('\\') + 1);
  EXPECT_TRUE(sameFile(name, "agent_windows_tests.exe")) << exe;
  // This also fixes the form of executableDir: no trailing backslash, or the joined path would
  // hold two.
  EXPECT_EQ(platform::executableDir() + "\\" + name, exe);
}

TEST(WindowsPlatform, MachineGuidIsTheRegistryValueInLowerCase) {
  std::string id = platform::machineGuid();
  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  ASSERT_EQ(id.size(), 36u) << "MachineGuid missing or malformed: \"" << id << "\"";
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                              "[0-9a-f]{12}")))
      << id;
  // The value as the plain registry calls read it, from the 64-bit view.
  HKEY key = nullptr;
  // KEY_WOW64_64KEY matters for a 32-bit build, which would otherwise be redirected to the 32-bit
  // view of SOFTWARE and could miss the value.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  wchar_t buf[64] = {};
  // RegQueryValueExW does not promise a terminating null. Offering 126 of the 128 bytes leaves the
  // last zeroed character untouched, so buf can be read as a string below.
  DWORD size = sizeof(buf) - sizeof(wchar_t);
  LSTATUS st = ::RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(buf), &size);
  ::RegCloseKey(key);
  ASSERT_EQ(st, ERROR_SUCCESS);
  std::wstring value(buf);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  EXPECT_EQ(id, utf8(value));
}

// ---- Start at login -------------------------------------------------------------------

// Program paths and the Run value written for them with "-tray": a path with a blank is
// quoted (else Windows would try C:\Program.exe first), one without stays as it is.
TEST(WindowsPlatform, RunKeyValueRoundTrip) {
  // The entry goes into the real Run key of the current user, so its name carries the process id
  // and a counter to keep clear of other entries and parallel runs.
  const std::string name = wintest::uniqueName("ZODoveziVudodezErezi-test");
  struct Case {
    std::string program, value;
  };
  // The last path holds non-ASCII UTF-8 bytes, which must survive the conversion to UTF-16 and
  // back without bringing on quotes.
  const Case cases[] = {
      {"C:\\Tools\\agent.exe", "C:\\Tools\\agent.exe -tray"},
      {"C:\\Program Files\\Nordwick\\nordwick-agent.exe",
       "\"C:\\Program Files\\Nordwick\\nordwick-agent.exe\" -tray"},
      {"D:\\\xe6\x89\x93\xe5\x8d\xb0\\agent.exe", "D:\\\xe6\x89\x93\xe5\x8d\xb0\\agent.exe -tray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string err, command;
    // Starts as true so that the EXPECT_FALSE below passes only if the call really writes false;
    // notFound further down is preset in the same way.
    bool found = true;
    ASSERT_TRUE(platform::readAutostartEntry(name, command, found, err)) << err;
    EXPECT_FALSE(found);
    const std::string written = platform::quoteExecArg(c.program) + " -tray";
    EXPECT_EQ(written, c.value);
    ASSERT_TRUE(platform::writeAutostartEntry(name, {}, written, err)) << err;

    // Where the system looks for it: HKCU\...\Run, a text value.
    wchar_t buf[512];
    DWORD size = sizeof(buf), type = 0;
    // RRF_RT_ANY lets a value of any type through, so that a wrong type shows up in the check of
    // type rather than as a failed read.
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                             wide(name).c_str(), RRF_RT_ANY, &type, buf, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(utf8(buf, wcsnlen(buf, 512)), c.value);
    // The quotes must vanish in parsing: the Program Files case gives two arguments, whereas
    // without quotes the blank would split it into three.
    EXPECT_EQ(parseCommandLine(written), (std::vector<std::string>{c.program, "-tray"}));

    ASSERT_TRUE(platform::readAutostartEntry(name, command, found, err)) << err;
    EXPECT_TRUE(found);
    EXPECT_EQ(command, c.value);

    bool notFound = true;
    ASSERT_TRUE(platform::removeAutostartEntry(name, notFound, err)) << err;
    EXPECT_FALSE(notFound);
    // Removing an absent entry returns false, and notFound is what tells this case from a real
    // failure. A later read still succeeds, with found false.
    EXPECT_FALSE(platform::removeAutostartEntry(name, notFound, err));
    EXPECT_TRUE(notFound) << err;
    ASSERT_TRUE(platform::readAutostartEntry(name, command, found, err)) << err;
    EXPECT_FALSE(found);
  }
}

// Whatever an argument holds, the system's parser gives it back.
TEST(WindowsPlatform, QuotedArgumentsParseBackUnchanged) {
  // The hard cases are the empty argument, which disappears unless written as a pair of quotes,
  // and backslashes before a quote. A path ending in a backslash, once quoted, would escape its
  // own closing quote unless that backslash is doubled, while those inside a\\b must stay as they
  // are.
  const std::vector<std::string> args = {
      "plain", "two words", "", "say \"hi\"", "C:\\dir with blank\\", "tab\there", "a\\\\b",
      "end\\\"", "\\\\server\\share\\x.exe"};
  // The parser treats the first word as a program name, under simpler rules without backslash
  // escapes, so a dummy takes that place and is erased before the comparison.
  std::string line = "prog.exe";
  for (const auto& a : args) line += " " + platform::quoteExecArg(a);
  std::vector<std::string> parsed = parseCommandLine(line);
  ASSERT_FALSE(parsed.empty());
  parsed.erase(parsed.begin());
  EXPECT_EQ(parsed, args) << line;
}

// ---- Processes ------------------------------------------------------------------------

TEST(WindowsPlatform, ProcessListHoldsThisTest) {
  std::vector<int> pids;
  std::string err;
  ASSERT_TRUE(platform::listProcessIds(pids, err)) << err;
  const int self = static_cast<int>(::GetCurrentProcessId());
  EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
  std::string exe;
  ASSERT_TRUE(platform::processExecutable(self, exe, err)) << err;
  EXPECT_TRUE(sameFile(exe, wintest::selfPath())) << exe;
}

TEST(WindowsPlatform, DetachedStartRunsTheProgram) {
  // The event must exist before the child starts: the child only opens it by name, and ends with
  // code 3 if it is not there.
  wintest::NamedEvent started(wintest::uniqueName("agent-test-detached"));
  ASSERT_TRUE(started.valid());
  wintest::TempDir dir;
  std::string err;
  ASSERT_TRUE(platform::startDetached({wintest::selfPath(), "--signal", started.name()},
                                      dir.path(), err))
      << err;
  EXPECT_TRUE(started.waitSet());

  // A program that cannot be found has to fail in the call itself, with its name in the message,
  // rather than be reported as started.
  EXPECT_FALSE(platform::startDetached({dir.path() + "\\missing.exe"}, "", err));
  EXPECT_NE(err.find("missing.exe"), std::string::npos) << err;
}

TEST(WindowsPlatform, RunAndWaitGivesTheExitCode) {
  // code begins at -1, which none of the wanted values equals, so an unwritten result is noticed.
  // 255 would turn into -1 if the code were narrowed to a signed byte.
  for (int want : {0, 7, 255}) {
    int code = -1;
    std::string err;
    ASSERT_TRUE(platform::runAndWait({wintest::selfPath(), "--exit", std::to_string(want)}, code,
                                     err))
        << err;
    EXPECT_EQ(code, want);
  }
}

// A copy of this program started detached is found by its path in the process list
// (case ignored, as Windows compares file names) and ended with exit code 1.
TEST(WindowsPlatform, ProgramFoundByPathAndTerminated) {
  wintest::TempDir dir;
  // The copy has a path of its own in a fresh folder, so the search can match only the sleeper and
  // never this test process, which would otherwise be killed too.
  const std::string copy = dir.path() + "\\Sleeper.exe";
  ASSERT_TRUE(::CopyFileW(wide(wintest::selfPath()).c_str(), wide(copy).c_str(), FALSE));
  wintest::NamedEvent started(wintest::uniqueName("agent-test-sleeper"));
  std::string err;
  ASSERT_TRUE(platform::startDetached({copy, "--signal-and-wait", started.name()}, "", err)) << err;
  // Once the event is set the child is surely running, so the snapshot taken next must contain it.
  ASSERT_TRUE(started.waitSet());

  std::vector<int> pids, found;
  ASSERT_TRUE(platform::listProcessIds(pids, err)) << err;
  // Lowering the path makes it differ from Sleeper.exe in case, so a match depends on the
  // comparison that ignores case.
  std::string lower = copy;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  for (int pid : pids) {
    std::string exe;
    // Processes that cannot be queried, such as protected ones or those that ended since the
    // snapshot, are passed over instead of failing the test.
    if (platform::processExecutable(pid, exe, err) && sameFile(exe, lower)) found.push_back(pid);
  }
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(platform::killProcess(found[0], err)) << err;
  // Waiting for the end also matters for cleanup: Windows will not delete the file of a running
  // program, and dir removes the copy when the test returns.
  EXPECT_EQ(wintest::waitForExit(found[0]), 1);
}

// The "runas" verb: the elevation prompt on Windows. Wine has no prompt and runs the
// program; an unelevated Windows session would wait for a person to answer.
TEST(WindowsPlatform, ElevatedStartRunsTheProgram) {
  if (!wintest::underWine() && !::IsUserAnAdmin())
    GTEST_SKIP() << "needs an elevated session on Windows (else the elevation prompt waits "
                    "for a person)";
  wintest::NamedEvent started(wintest::uniqueName("agent-test-runas"));
  std::string err;
  // The parameters go in as one ready-made string. The event name has no blanks, so it needs no
  // quotes to arrive as a single argument.
  ASSERT_TRUE(platform::startElevated(wintest::selfPath(), "--signal " + started.name(), "", 1,
                                      err))
      << err;
  EXPECT_TRUE(started.waitSet());
}

// ---- Version resource and system text -------------------------------------------------

TEST(WindowsPlatform, FileVersionResource) {
  std::string version, err;
  ASSERT_TRUE(platform::fileVersion(wintest::selfPath(), version, err)) << err;
  // Must agree with the version resource built into the test program: four numbers joined by dots
  // after a "v".
  EXPECT_EQ(version, "v2.7.18.9");

  wintest::TempDir dir;
  const std::string plain = dir.path() + "\\plain.exe";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before fileVersion opens it.
  std::ofstream(std::filesystem::path(wide(plain))) << "no resource here";
  for (const std::string& path : {plain, dir.path() + "\\missing.exe"}) {
    EXPECT_FALSE(platform::fileVersion(path, version, err));
    EXPECT_EQ(err, "GetFileVersionInfoSize failed " + path);
    // version still holds the text of the successful call when the loop begins, so this shows that
    // a failure clears it.
    EXPECT_EQ(version, "");
  }
}

TEST(WindowsPlatform, SystemTextNamesArchitectureAndVersion) {
  uint16_t machine = 0;
  std::string err;
  ASSERT_TRUE(platform::nativeMachine(machine, err)) << err;
  // The name feeds the expected text below: machine 0x8664 with release 10.0.19045 gives
  // "NTamd64.10.0.19045".
  const std::string arch = machine == 0xAA64 ? "arm64" : machine == 0x8664 ? "amd64" : "x86";
  platform::KernelInfo k;
  ASSERT_TRUE(platform::kernelInfo(k, err)) << err;
  EXPECT_TRUE(std::regex_match(k.release, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << k.release;
  EXPECT_EQ(platform::systemText(), "NT" + arch + "." + k.release);
  OSVERSIONINFOW v{};  // GetVersionEx, the manifest-bound call, may report less, never more
  // GetVersionExW fails unless the structure's size is filled in first.
  v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(::GetVersionExW(&v));
#pragma GCC diagnostic pop
  // stoul stops at the first dot, so "10.0.19045" compares as 10.
  EXPECT_GE(std::stoul(k.release), v.dwMajorVersion);
}

// ---- Bringing a window to the front ---------------------------------------------------

TEST(WindowsPlatform, MinimisedWindowComesToTheFront) {
  std::string err;
  // Has to run before the window is created, and relies on no other test leaving a visible window
  // in this process.
  EXPECT_FALSE(platform::bringWindowToFront(err));
  EXPECT_EQ(err, "no visible window of this process");

  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"AgentWindowsTest";
  ::RegisterClassW(&wc);
  HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"agent test", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                             100, nullptr, nullptr, wc.hInstance, nullptr);
  if (!w) GTEST_SKIP() << "no desktop to create a window on: " << ::GetLastError();
  ::ShowWindow(w, SW_SHOWMINIMIZED);
  // Without this the later check for a window that is not minimised would prove nothing.
  ASSERT_TRUE(::IsIconic(w));
  EXPECT_TRUE(platform::bringWindowToFront(err)) << err;
  EXPECT_FALSE(::IsIconic(w));
  EXPECT_TRUE(::IsWindowVisible(w));
  ::DestroyWindow(w);
}

// ---- Network changes ------------------------------------------------------------------

TEST(WindowsPlatform, NetworkWatcherStartsAndStops) {
  // Declared before the watcher and therefore destroyed after it, since the callback refers to it.
  // It is atomic so that the callback may run on another thread; no particular count is expected.
  std::atomic<int> reports{0};
  platform::NetworkWatcher w([&](const std::string&) { ++reports; });
  std::string err;
  ASSERT_TRUE(w.start(err)) << err;
  ASSERT_TRUE(w.start(err)) << "a second start of a running watcher is a no-op";
  w.stop();
  // A second stop must be harmless, and must leave the watcher fit for the start that follows.
  w.stop();
  ASSERT_TRUE(w.start(err)) << err;  // and it can start again
}

}  // namespace
