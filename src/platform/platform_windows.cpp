// The process-level platform calls on Windows: the executable's path from the loader,
// the machine identifier from the registry.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <cctype>
#include <filesystem>

#include "platform/platform.h"
#include "platform/windows_text.h"

namespace platform {

std::string executablePath(std::string& err) {
  // Long paths (\\?\...) may exceed MAX_PATH: grow the buffer until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      err = win::lastErrorText("GetModuleFileName");
      return "";
    }
    if (n < buf.size()) {
      err.clear();
      return win::utf8(buf.data(), n);
    }
    if (buf.size() >= 32768) {
      err = "GetModuleFileName: path too long";
      return "";
    }
    buf.resize(buf.size() * 2);
  }
}

std::string executableDir() {
  std::string err;
  std::string p = executablePath(err);
  if (p.empty()) return ".";
  return win::utf8(std::filesystem::path(win::wide(p)).parent_path().wstring());
}

std::string machineGuid() {
  // The 64-bit view: a 32-bit build would otherwise read the WOW64 copy of the key.
  wchar_t buf[64];
  DWORD size = sizeof(buf);
  LSTATUS st = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                              L"MachineGuid", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr,
                              buf, &size);
  if (st != ERROR_SUCCESS) return "";
  std::string id = win::utf8(buf, wcsnlen(buf, sizeof(buf) / sizeof(buf[0])));
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id.size() == 36 ? id : "";
}

// Windows has no SIGPIPE: a write to a closed pipe or socket fails with an error.
void ignoreBrokenPipes() {}

// Handles and sockets have no per-process soft limit on Windows.
bool raiseOpenFileLimit(std::string& err) {
  err.clear();
  return true;
}

}  // namespace platform
