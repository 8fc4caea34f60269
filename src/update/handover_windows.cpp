// The elevated copy on Windows: cmd's COPY started with the "runas" verb. Each path is
// its own quoted argument (cmdCopyParameters refuses paths cmd would read as more than
// a file name); the copy is waited for, so the replaced program is never started
// before its file is complete.
#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h depends on it.
#include <shellapi.h>

#include <string>

#include "update/updater.h"

namespace update {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

net::Error lastError(const std::string& op) {
  return {net::ErrKind::Other, op + ": error " + std::to_string(GetLastError())};
}

}  // namespace

net::Error copyFileElevate(const std::string& source, const std::string& target) {
  std::string params;
  if (net::Error e = cmdCopyParameters(source, target, params)) return e;
  wchar_t sysDir[MAX_PATH];
  UINT n = GetSystemDirectoryW(sysDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return lastError("GetSystemDirectory");
  std::wstring cmd = std::wstring(sysDir) + L"\\cmd.exe";
  std::wstring wparams = wide(params);
  wchar_t cwd[MAX_PATH];
  DWORD cwdLen = GetCurrentDirectoryW(MAX_PATH, cwd);

  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof(sei);
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  sei.lpVerb = L"runas";
  sei.lpFile = cmd.c_str();
  sei.lpParameters = wparams.c_str();
  sei.lpDirectory = cwdLen > 0 && cwdLen < MAX_PATH ? cwd : nullptr;
  sei.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&sei)) return lastError("ShellExecuteEx runas cmd");
  if (!sei.hProcess) return {};
  WaitForSingleObject(sei.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(sei.hProcess, &code);
  CloseHandle(sei.hProcess);
  if (code != 0) return {net::ErrKind::Other, "COPY exited with status " + std::to_string(code)};
  return {};
}

}  // namespace update
#endif
