// Operating-system services on Windows: the start-at-login entry is a value of the
// current user's Run key; processes come from a Toolhelp snapshot; programs start with
// CreateProcess (detached: no console, not in our job of handles) or, elevated, through
// the shell's "runas" verb; the system's version comes from RtlGetVersion, which,
// unlike GetVersionEx, does not depend on the program's compatibility manifest.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <shellapi.h>
#include <tlhelp32.h>
#include <winver.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/system.h"
#include "platform/windows_services.h"
#include "platform/windows_text.h"

namespace platform {

namespace {

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool validEntryName(const std::string& name, std::string& err) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    err = "invalid autostart entry name \"" + name + "\"";
    return false;
  }
  return true;
}

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The command line of argv, each argument quoted as the C runtime's parser reads it.
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + quoteExecArg(a);
  return win::wide(line);
}

// CreateProcess for startDetached and runAndWait; pi's handles belong to the caller.
bool create(const std::vector<std::string>& argv, const std::string& dir, DWORD flags,
            PROCESS_INFORMATION& pi, std::string& err) {
  if (argv.empty() || argv[0].empty()) {
    err = "no program to start";
    return false;
  }
  std::wstring line = commandLine(argv);  // CreateProcessW may write into it
  std::wstring wdir = win::wide(dir);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
    err = win::lastErrorText(dir.empty() ? "start " + argv[0] : "start " + argv[0] + " in " + dir);
    return false;
  }
  return true;
}

// RtlGetVersion from ntdll: the real version whatever the manifest says.
bool systemVersion(DWORD& major, DWORD& minor, DWORD& build) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (!fn || fn(&v) != 0) return false;
  major = v.dwMajorVersion;
  minor = v.dwMinorVersion;
  build = v.dwBuildNumber;
  return true;
}

// The kernel's name of a native machine, as uname reports it on Linux.
std::string machineName(uint16_t machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
      return "x86_64";
    case 0xAA64:  // IMAGE_FILE_MACHINE_ARM64
      return "aarch64";
    case IMAGE_FILE_MACHINE_ARMNT:
    case IMAGE_FILE_MACHINE_ARM:
      return "arm";
    case IMAGE_FILE_MACHINE_IA64:
      return "ia64";
    case IMAGE_FILE_MACHINE_I386:
      return "i686";
    default:
      return "";
  }
}

// The processor architecture when IsWow64Process2 is missing.
std::string processorName() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    case PROCESSOR_ARCHITECTURE_IA64:
      return "ia64";
    case PROCESSOR_ARCHITECTURE_INTEL: {
      int level = std::clamp<int>(si.wProcessorLevel, 3, 6);
      return "i" + std::to_string(level) + "86";
    }
    default:
      return "";
  }
}

}  // namespace

// ---- Start at login -------------------------------------------------------------------

std::string autostartDir() { return "HKEY_CURRENT_USER\\" + win::utf8(kRunKey); }

// The quoting of CommandLineToArgvW and the C runtime: an argument with a blank, a tab,
// a quote or nothing in it is enclosed in quotes; a quote in it is escaped with a
// backslash and the backslashes before a quote (or before the closing one) are doubled.
// A program path with a blank is therefore always quoted, so that the Run value of
// C:\Program Files\x.exe can never start C:\Program.exe.
std::string quoteExecArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

bool writeAutostartEntry(const std::string& name, const AutostartLabel& /*label*/,
                         const std::string& command, std::string& err) {
  // The Run list of the task manager shows the program's own description, not a label.
  if (!validEntryName(name, err)) return false;
  HKEY key = nullptr;
  LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                 nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) {
    err = win::errorText("open " + autostartDir(), static_cast<DWORD>(st));
    return false;
  }
  std::wstring value = win::wide(command);
  st = ::RegSetValueExW(key, win::wide(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (st != ERROR_SUCCESS) {
    err = win::errorText("write " + name, static_cast<DWORD>(st));
    return false;
  }
  return true;
}

bool removeAutostartEntry(const std::string& name, bool& notFound, std::string& err) {
  notFound = false;
  if (!validEntryName(name, err)) return false;
  LSTATUS st = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, win::wide(name).c_str());
  if (st != ERROR_SUCCESS) {
    notFound = st == ERROR_FILE_NOT_FOUND;
    err = win::errorText("remove " + name, static_cast<DWORD>(st));
    return false;
  }
  return true;
}

bool readAutostartEntry(const std::string& name, std::string& command, bool& found,
                        std::string& err) {
  command.clear();
  found = false;
  if (!validEntryName(name, err)) return false;
  std::wstring wname = win::wide(name);
  DWORD size = 0;
  LSTATUS st = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, wname.c_str(), RRF_RT_REG_SZ, nullptr,
                              nullptr, &size);
  if (st == ERROR_FILE_NOT_FOUND) return true;  // no key or no value
  std::wstring value;
  while (st == ERROR_SUCCESS || st == ERROR_MORE_DATA) {
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    st = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, wname.c_str(), RRF_RT_REG_SZ, nullptr,
                        value.data(), &size);
    if (st == ERROR_SUCCESS) break;
  }
  if (st == ERROR_FILE_NOT_FOUND) return true;  // removed in between
  if (st != ERROR_SUCCESS) {
    err = win::errorText("read " + name, static_cast<DWORD>(st));
    return false;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  command = win::utf8(value);
  found = true;
  return true;
}

// ---- Kernel ---------------------------------------------------------------------------

bool nativeMachine(uint16_t& machine, std::string& err) {
  machine = 0;
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel32 ? reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(
                           ::GetProcAddress(kernel32, "IsWow64Process2")))
                     : nullptr;
  if (!fn) {
    err = "not support IsWow64Process2: " + win::lastErrorText("GetProcAddress");
    return false;
  }
  USHORT process = 0, native = 0;
  if (!fn(::GetCurrentProcess(), &process, &native)) {
    err = "not support IsWow64Process2";
    return false;
  }
  machine = native;
  return true;
}

bool kernelInfo(KernelInfo& out, std::string& err) {
  uint16_t machine = 0;
  std::string ignored;
  out.machine = nativeMachine(machine, ignored) ? machineName(machine) : processorName();
  DWORD major = 0, minor = 0, build = 0;
  if (!systemVersion(major, minor, build)) {
    err = "RtlGetVersion failed";
    return false;
  }
  out.release = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  return true;
}

std::string systemText() {
  uint16_t machine = 0;
  std::string err;
  bool known = nativeMachine(machine, err);
  std::string arch;
  if (machine == 0xAA64) {
    arch = "arm64";
  } else {
    arch = known ? machineName(machine) : processorName();
    arch = arch.find("64") != std::string::npos ? "amd64" : "x86";
  }
  DWORD major = 0, minor = 0, build = 0;
  std::string version;
  if (systemVersion(major, minor, build))
    version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  return "NT" + arch + "." + version;
}

// ---- Processes ------------------------------------------------------------------------

bool listProcessIds(std::vector<int>& out, std::string& err) {
  out.clear();
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) {
    err = win::lastErrorText("CreateToolhelp32Snapshot");
    return false;
  }
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  BOOL ok = ::Process32FirstW(snap.get(), &e);
  while (ok) {
    if (e.th32ProcessID != 0) out.push_back(static_cast<int>(e.th32ProcessID));
    ok = ::Process32NextW(snap.get(), &e);
  }
  DWORD code = ::GetLastError();
  if (code != ERROR_NO_MORE_FILES) {
    err = win::errorText("Process32Next", code);
    return false;
  }
  return true;
}

bool processExecutable(int pid, std::string& out, std::string& err) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    err = win::lastErrorText("OpenProcess " + std::to_string(pid));
    return false;
  }
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) {
    err = win::lastErrorText("QueryFullProcessImageName " + std::to_string(pid));
    return false;
  }
  out = win::utf8(buf.data(), n);
  return true;
}

// A running program's file cannot be replaced or removed on Windows.
std::string startablePath(const std::string& executable) { return executable; }

// Ends the process with exit code 1.
bool killProcess(int pid, std::string& err) {
  if (pid <= 0) {
    err = "invalid process id " + std::to_string(pid);
    return false;
  }
  Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    err = win::lastErrorText("OpenProcess " + std::to_string(pid));
    return false;
  }
  if (!::TerminateProcess(h.get(), 1)) {
    err = win::lastErrorText("TerminateProcess " + std::to_string(pid));
    return false;
  }
  return true;
}

// No console, a process group of its own (a Ctrl+C of ours does not reach it), no
// inherited handles; the handles we get are closed at once.
bool startDetached(const std::vector<std::string>& argv, const std::string& dir, std::string& err) {
  PROCESS_INFORMATION pi{};
  if (!create(argv, dir, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, pi, err)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

bool runAndWait(const std::vector<std::string>& argv, int& exitCode, std::string& err) {
  exitCode = -1;
  PROCESS_INFORMATION pi{};
  if (!create(argv, "", CREATE_NO_WINDOW, pi, err)) return false;
  Handle process(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    err = win::lastErrorText("GetExitCodeProcess");
    return false;
  }
  exitCode = static_cast<int>(code);
  return true;
}

bool startElevated(const std::string& file, const std::string& params, const std::string& dir,
                   int show, std::string& err) {
  if (file.empty()) {
    err = "no program to start";
    return false;
  }
  std::wstring wfile = win::wide(file), wparams = win::wide(params), wdir = win::wide(dir);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof(sei);
  // NOASYNC: the call may come from a thread that ends right after it.
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"runas";
  sei.lpFile = wfile.c_str();
  sei.lpParameters = wparams.empty() ? nullptr : wparams.c_str();
  sei.lpDirectory = wdir.empty() ? nullptr : wdir.c_str();
  sei.nShow = show;
  if (!::ShellExecuteExW(&sei)) {
    err = win::lastErrorText("ShellExecuteEx runas " + file);
    return false;
  }
  return true;
}

bool fileVersion(const std::string& path, std::string& version, std::string& err) {
  version.clear();
  std::wstring wpath = win::wide(path);
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
  if (size == 0) {
    err = "GetFileVersionInfoSize failed " + path;
    return false;
  }
  std::string data(size, '\0');
  if (!::GetFileVersionInfoW(wpath.c_str(), 0, size, data.data())) {
    err = "GetFileVersionInfo failed " + path;
    return false;
  }
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    err = "VerQueryValueRoot failed";
    return false;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "v%u.%u.%u.%u", HIWORD(info->dwFileVersionMS),
                LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                LOWORD(info->dwFileVersionLS));
  version = buf;
  return true;
}

// ---- Windows --------------------------------------------------------------------------

namespace {

BOOL CALLBACK findOwnWindow(HWND w, LPARAM param) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(w, &pid);
  if (pid != ::GetCurrentProcessId() || !::IsWindowVisible(w) || ::GetWindow(w, GW_OWNER))
    return TRUE;
  *reinterpret_cast<HWND*>(param) = w;
  return FALSE;
}

}  // namespace

bool bringWindowToFront(std::string& err) {
  HWND w = nullptr;
  ::EnumWindows(findOwnWindow, reinterpret_cast<LPARAM>(&w));
  if (!w) {
    err = "no visible window of this process";
    return false;
  }
  if (::IsIconic(w)) ::ShowWindow(w, SW_RESTORE);
  ::BringWindowToTop(w);
  if (!::SetForegroundWindow(w)) ::FlashWindow(w, TRUE);
  return true;
}

// ---- Files and programs ---------------------------------------------------------------

// The access list decides (a folder under Program Files is not read-only, yet only an
// administrator may write there): a file is created and removed again.
std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void keepFolderPrivate(const std::string&) {}

bool folderWritable(const std::string& dir) {
  std::wstring probe = (std::filesystem::path(win::wide(dir)) /
                        (L".write-check-" + std::to_wstring(::GetCurrentProcessId())))
                           .wstring();
  HANDLE h = ::CreateFileW(
      probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_EXISTS;
  ::CloseHandle(h);
  return true;
}

bool mkdirAll(const std::string& dir, std::string& err) {
  std::filesystem::path p(win::wide(dir));
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) {
    err = "mkdir " + dir + ": " + ec.message();
    return false;
  }
  if (!std::filesystem::is_directory(p, ec)) {
    err = "mkdir " + dir + ": not a directory";
    return false;
  }
  return true;
}

std::string findInPath(const std::string& name) {
  std::wstring wname = win::wide(name);
  std::wstring buf(32768, L'\0');
  DWORD n = ::SearchPathW(nullptr, wname.c_str(), L".exe", static_cast<DWORD>(buf.size()),
                          buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return "";
  return win::utf8(buf.data(), n);
}

}  // namespace platform
