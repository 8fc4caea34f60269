/*
 * Converts text between the two encodings by asking the API for the length first and then filling
 * a string of that size, and turns system error codes into UTF-8 messages through the same
 * conversion.
 */
#pragma once
// UTF-8 and UTF-16 conversions and error texts for the Windows sources of the platform
// layer (include after windows.h).
#include <string>

namespace platform::win {

inline std::wstring wide(const std::string& s) {
  // The API rejects a length of 0, so empty input returns early. The explicit length keeps a
  // terminator out of the count: the two bytes of "é" give n = 1.
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string utf8(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

inline std::string utf8(const std::wstring& s) { return utf8(s.data(), s.size()); }

// "op: <the system's message> (error N)".
inline std::string errorText(const std::string& op, DWORD code) {
  wchar_t* msg = nullptr;
  // ALLOCATE_BUFFER makes the system store the address of its own buffer in msg, hence the cast
  // and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg) {
    text = utf8(msg, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (msg) ::LocalFree(msg);
  if (text.empty()) text = "Windows error";
  return op + ": " + text + " (error " + std::to_string(code) + ")";
}

// Call it straight after the failed call, before another API call replaces the thread's error
// code.
inline std::string lastErrorText(const std::string& op) { return errorText(op, ::GetLastError()); }

}  // namespace platform::win
