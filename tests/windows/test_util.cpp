/*
 * Lets one test executable play both parent and child. A test creates a named event, starts its
 * own executable in a child mode and waits; in the child, runChildMode opens the event by the name
 * it was given and sets it. The event must therefore exist before the child starts.
 */
#include "test_util.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/platform.h"
#include "platform/windows_text.h"

namespace wintest {

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string selfPath() {
  std::string err;
  return platform::executablePath(err);
}

std::string uniqueName(const std::string& prefix) {
  // The process id separates parallel runs and the counter separates calls within one run; being
  // atomic, it serves several threads.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

NamedEvent::NamedEvent(const std::string& name)
    : name_(name), h_(::CreateEventW(nullptr, TRUE, FALSE, platform::win::wide(name).c_str())) {}

NamedEvent::~NamedEvent() {
  if (h_) ::CloseHandle(h_);
}

// A null handle gives false at once. The event is manual-reset, so it stays set and a repeated
// wait succeeds too.
bool NamedEvent::waitSet() { return h_ && ::WaitForSingleObject(h_, 120000) == WAIT_OBJECT_0; }

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  std::filesystem::path p = std::filesystem::path(std::wstring(base, n)) /
                            platform::win::wide(uniqueName("agent-windows-test"));
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  path_ = platform::win::utf8(p.wstring());
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(platform::win::wide(path_)), ec);
}

int waitForExit(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
  if (!h) return -1;
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  return static_cast<int>(code);
}

namespace {

bool setEvent(const char* name) {
  HANDLE h = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, platform::win::wide(name).c_str());
  if (!h) return false;
  bool ok = ::SetEvent(h) != FALSE;
  ::CloseHandle(h);
  return ok;
}

}  // namespace

bool runChildMode(int argc, char** argv, int& code) {
  // Any other argument count, such as a plain test run, is no child mode.
  if (argc != 3) return false;
  std::string_view mode = argv[1];
  if (mode == "--signal") {
    code = setEvent(argv[2]) ? 0 : 3;
    return true;
  }
  if (mode == "--signal-and-wait") {
    if (!setEvent(argv[2])) {
      code = 3;
      return true;
    }
    // Never returns, so the process lasts until it is killed and code stays unset.
    for (;;) ::Sleep(INFINITE);
  }
  if (mode == "--exit") {
    code = std::atoi(argv[2]);
    return true;
  }
  return false;
}

}  // namespace wintest
