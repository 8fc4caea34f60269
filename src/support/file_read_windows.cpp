// Reading a whole file of outside input on Windows, with the same bounds as on Linux:
// the UTF-8 path as UTF-16 (any character, long paths), regular disk files only (no
// pipe, console or device), never more than the limit, a handle that started programs
// do not inherit.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/windows_text.h"
#include "support/file_read.h"

namespace support {

namespace {
net::Error failure(const std::string& path, const std::string& why) {
  return {net::ErrKind::Other, "read " + path + ": " + why};
}

std::string systemText(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_SHARING_VIOLATION:
      return "in use by another program";
    default:
      return "system error " + std::to_string(code);
  }
}
}  // namespace

ReadResult readWholeFile(const std::string& path, std::string& out, net::Error& err, size_t limit) {
  out.clear();
  err = {};
  if (path.find('\0') != std::string::npos) {
    err = failure(path, "invalid file name");
    return ReadResult::Failed;
  }
  HANDLE h = ::CreateFileW(platform::win::wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_INVALID_NAME) {
      err = failure(path, "no such file");
      return ReadResult::Missing;
    }
    err = failure(path, code == ERROR_DIRECTORY ? "not a regular file" : systemText(code));
    return ReadResult::Failed;
  }
  auto fail = [&](const std::string& why) {
    err = failure(path, why);
    ::CloseHandle(h);
    out.clear();
    return ReadResult::Failed;
  };
  // What it is is asked of the handle, so nothing can swap the file in between.
  if (::GetFileType(h) != FILE_TYPE_DISK) return fail("not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(systemText(::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("not a regular file");
  const std::string tooLarge = "larger than the limit of " + std::to_string(limit) + " bytes";
  unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return fail(tooLarge);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(systemText(::GetLastError()));
    if (n == 0) break;
    if (out.size() + n > limit) return fail(tooLarge);
    out.append(buf, n);
  }
  ::CloseHandle(h);
  return ReadResult::Ok;
}

}  // namespace support
