// The update's download folders on Windows: under the user's local application data
// folder (%LOCALAPPDATA%\orvane\update), or the temporary folder for the shared one.
// A folder counts as this user's own when it is a real folder (no junction or link)
// whose owner is this user.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/windows_text.h"
#include "update/updater.h"

namespace update {

namespace fs = std::filesystem;

namespace {

net::Error lastError(const std::string& op) {
  return {net::ErrKind::Other, platform::win::errorText(op, ::GetLastError())};
}

std::string knownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path)
    out = platform::win::utf8(path);
  ::CoTaskMemFree(path);
  return out;
}

// True when the owner of the file or folder at p is the user this process runs as.
bool ownedByThisUser(const std::wstring& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool same = false;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<unsigned char> buf(len);
    if (len > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
      same = ::EqualSid(user->User.Sid, owner) != 0;
    }
    ::CloseHandle(token);
  }
  ::LocalFree(sd);
  return same;
}

net::Error checkOwnFolder(const fs::path& p) {
  const std::wstring w = p.wstring();
  const std::string text = platform::win::utf8(w);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError("stat " + text);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return {net::ErrKind::Invalid, text + " is not a folder"};
  if (!ownedByThisUser(w))
    return {net::ErrKind::Invalid, text + " is not a private folder of this user"};
  return {};
}

net::Error noDownloadFolder() {
  return {net::ErrKind::Invalid,
          "no folder for downloads: the local application data folder is unknown"};
}

net::Error makeFolder(const fs::path& p) {
  if (::CreateDirectoryW(p.wstring().c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return {};
  return lastError("mkdir " + platform::win::utf8(p.wstring()));
}

}  // namespace

std::string userDownloadBase() { return knownFolder(FOLDERID_LocalAppData); }

std::string sharedDownloadFolder() {
  wchar_t base[MAX_PATH + 2] = {0};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  fs::path tmp = n > 0 && n <= MAX_PATH ? fs::path(base) : fs::path(L"C:\\Windows\\Temp");
  return platform::win::utf8((tmp / L"orvane" / L"update").wstring());
}

net::Error prepareDownloadFolder(const std::string& folder) {
  fs::path update(platform::win::wide(folder));
  if (!update.is_absolute()) return noDownloadFolder();
  fs::path orvane = update.parent_path();
  std::error_code ec;
  fs::create_directories(orvane.parent_path(), ec);
  for (const fs::path& p : {orvane, update}) {
    if (net::Error e = makeFolder(p)) return e;
    if (net::Error e = checkOwnFolder(p)) return e;
  }
  return {};
}

net::Error checkDownloadFolder(const std::string& folder) {
  fs::path update(platform::win::wide(folder));
  if (!update.is_absolute()) return noDownloadFolder();
  for (const fs::path& p : {update.parent_path(), update})
    if (net::Error e = checkOwnFolder(p)) return e;
  return {};
}

}  // namespace update
