// Saving the configuration file on Windows: a temporary file beside it, written and
// flushed, then moved over the old one with MoveFileExW (REPLACE_EXISTING and
// WRITE_THROUGH: the move is on the disk when the call returns), so that a crash leaves
// either file whole. Paths are UTF-16 throughout.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "config/agent_config.h"
#include "platform/windows_text.h"

namespace config {

namespace {

namespace fs = std::filesystem;
using platform::win::utf8;
using platform::win::wide;

net::Error fileError(const std::string& op, const fs::path& path) {
  return {net::ErrKind::Other,
          platform::win::errorText(op + " " + utf8(path.wstring()), ::GetLastError())};
}

std::mutex g_saveMu;
std::atomic<unsigned> g_tempCounter{0};

// The file a save must replace: the target of a symbolic link, so that the link stays.
fs::path resolveTarget(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path real = fs::canonical(path, ec);
    if (!ec) return real;
  }
  return path;
}

bool processAlive(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

// Removes temporary files that saves of dead processes left behind (a process killed in
// the middle of a save). Files of running processes are theirs to finish.
void removeStaleTemporaries(const fs::path& dir, const std::wstring& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::wstring name = entry.path().filename().wstring();
    if (name.rfind(prefix, 0) != 0) continue;
    std::wstring_view rest = std::wstring_view(name).substr(prefix.size());
    size_t dash = rest.find(L'-');
    if (dash == 0 || dash == std::wstring_view::npos) continue;
    unsigned long pid = 0;
    for (wchar_t c : rest.substr(0, dash)) {
      if (c < L'0' || c > L'9' || pid > 1000000000UL) {
        pid = 0;
        break;
      }
      pid = pid * 10 + static_cast<unsigned long>(c - L'0');
    }
    if (pid == 0 || pid == ::GetCurrentProcessId()) continue;
    if (!processAlive(pid)) fs::remove(entry.path(), ec);
  }
}

}  // namespace

net::Error saveConfig(const std::string& path, const AgentConfigT& cfg) {
  const std::string data = encodeConfig(cfg);
  std::lock_guard<std::mutex> lock(g_saveMu);

  const fs::path target = resolveTarget(fs::path(wide(path)));
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = L".";

  // Hidden, and unique per process and save: ".agentConfig.json.tmp-<pid>-<n>".
  const std::wstring tempPrefix = L"." + target.filename().wstring() + L".tmp-";
  fs::path temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = dir / (tempPrefix + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                  std::to_wstring(g_tempCounter.fetch_add(1)));
    h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return fileError("create", temp);
  }
  if (h == INVALID_HANDLE_VALUE) return fileError("create", temp);

  auto fail = [&](net::Error e) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(temp.c_str());
    return e;
  };
  std::string_view rest(data);
  while (!rest.empty()) {
    DWORD n = 0;
    DWORD piece = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    if (!::WriteFile(h, rest.data(), piece, &n, nullptr)) return fail(fileError("write", temp));
    rest.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h)) return fail(fileError("sync", temp));
  BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return fail(fileError("close", temp));
  // The shown attributes of the old file (hidden, read-only) are not carried over: a
  // read-only file makes the move fail, as it should.
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(fileError("rename", temp));
  // The replaced file was hidden only as the temporary one.
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  removeStaleTemporaries(dir, tempPrefix);
  return {};
}

}  // namespace config
