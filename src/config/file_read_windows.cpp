// Reading a whole file on Windows: the UTF-8 path as UTF-16 (any character, long
// paths), a handle that started programs do not inherit, errors as errno values.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>

#include "config/file_read.h"
#include "platform/windows_text.h"

namespace config {

namespace {
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}
}  // namespace

ReadResult readWholeFile(const std::string& path, std::string& out, int& err) {
  HANDLE h = ::CreateFileW(platform::win::wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = errnoOf(::GetLastError());
    return err == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      err = errnoOf(::GetLastError());
      ::CloseHandle(h);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return ReadResult::Ok;
}

}  // namespace config
