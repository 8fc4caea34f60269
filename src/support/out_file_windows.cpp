// Download files on Windows: UTF-16 paths, handles that started programs do not
// inherit, a fresh folder under %TEMP% with a random name.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <random>

#include "platform/windows_text.h"
#include "support/out_file.h"

namespace support {

namespace {
HANDLE handleOf(long long v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }
net::Error lastError(const std::string& op) {
  return {net::ErrKind::Other, platform::win::errorText(op, ::GetLastError())};
}
}  // namespace

OutFile::~OutFile() {
  if (handle_ >= 0) ::CloseHandle(handleOf(handle_));
}

net::Error OutFile::create(const std::string& path) {
  path_ = path;
  HANDLE h = ::CreateFileW(platform::win::wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
  return {};
}

net::Error OutFile::write(const char* data, size_t len) {
  while (len > 0) {
    DWORD piece = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD n = 0;
    if (!::WriteFile(handleOf(handle_), data, piece, &n, nullptr))
      return lastError("write " + path_);
    data += n;
    len -= n;
  }
  return {};
}

net::Error makeTempFolder(std::string& out) {
  wchar_t base[MAX_PATH + 2] = {0};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return lastError("temporary folder");
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[32];
    std::swprintf(name, 32, L"download%08x", static_cast<unsigned>(rd()));
    std::wstring dir = std::wstring(base) + name;
    if (::CreateDirectoryW(dir.c_str(), nullptr)) {
      out = platform::win::utf8(dir);
      return {};
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      return lastError("mkdir " + platform::win::utf8(dir));
  }
  return {net::ErrKind::Other, "mkdir: no free name for a download folder"};
}

}  // namespace support
