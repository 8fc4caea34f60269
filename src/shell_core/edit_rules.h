#pragma once
// Rules of the editing dialogs that do not need a widget: trimming, the split of
// "id password" pasted into the account field, the bulk text, the connect policy
// choice and the checks of the device settings dialog. Pure functions.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "box/discovery.h"

namespace shell {

// Trims blanks, line feeds and tabs (and, with cr, carriage returns) from both ends.
std::string trimField(const std::string& s, bool cr = false);

struct SplitIdKeyT {
  bool split = false;
  std::string deviceId;
  std::string deviceKey;
};
// Splits at the first blank, else the first comma, else the first tab.
SplitIdKeyT splitDeviceIdAndDevicekey(const std::string& text);

// "on_demand" when the trimmed text equals it ignoring case, else "keepalive".
std::string normalizeUiPolicy(const std::string& text);

// The add/edit dialog's OK: trimmed fields, the pasted split applied. Empty when the
// id or the password is empty (the dialog then shows "账号或密码不能为空！").
struct AccountInputT {
  std::string deviceId;
  std::string deviceKey;
};
std::optional<AccountInputT> acceptAccountInput(const std::string& idText,
                                                const std::string& keyText);

// Notice of the add and edit dialogs for an id that another entry of the list has.
inline constexpr const char* kDuplicateDeviceText = "列表已存在该设备，无需重复添加";
// Whether id names one of the other entries, ignoring case as the add dialog does (it
// stores ids lower-cased): two entries that differ only in case are one box.
bool isTakenDeviceId(const std::string& id, const std::vector<std::string>& otherIds);

// The bulk dialog's text: one "id password" per line, the two split at the first blank
// or tab (the password keeps any later ones). Every non-empty line gives one record, in
// the order of the text; a line that cannot be added carries the reason it is skipped:
// no password, an id used by an earlier line or by the list (ignoring case), or an id
// that is not a device id at all (letters, digits, '-', '_' and '.').
struct BulkLineT {
  int line = 0;  // 1-based line number in the text
  std::string deviceId;
  std::string deviceKey;
  std::string skipReason;  // empty: to be added
};
inline constexpr const char* kBulkNoPassword = "缺少密码";
inline constexpr const char* kBulkDuplicate = "账号重复";
inline constexpr const char* kBulkBadFormat = "格式错误";
inline constexpr const char* kBulkNoAddress = "没有可用的本机地址";
std::vector<BulkLineT> parseBulkLines(const std::string& text,
                                      const std::vector<std::string>& listedIds);
// The summary shown after a bulk add: how many were added, and each skipped line with
// its number, its id and the reason.
std::string bulkSummaryText(const std::vector<BulkLineT>& lines);

// The device settings dialog's "保存": empty error when valid.
struct SettingsInputT {
  std::string localIp;
  int idleSec = 0;
  std::string error;  // the plain message to show; empty when valid
};
SettingsInputT checkSettingsInput(const std::string& ipText, const std::string& idleText);

// Whether a new local address may be used by a device, given the other devices'
// addresses and the PC's networks. Empty when allowed; otherwise the message and title.
struct AddressCheckT {
  std::string message;
  std::string title;
  bool isError = false;  // error icon ("无效IP")
  std::string plain;     // the same in plain English, for the command line
};
AddressCheckT checkNewAddress(const std::string& ip, const std::vector<std::string>& otherIps,
                              const std::vector<box::Iface>& ifaces);

// A device id as the bulk dialog accepts one: letters, digits, '-', '_' and '.'.
bool isDeviceIdText(const std::string& id);

// The box's web port, always mapped to the entry's webPort.
inline constexpr int kBoxWebPort = 80;
// One mapping asked for on the command line: box port -> local port.
struct PortAskT {
  int box = 0;
  int local = 0;
};
// Applies the asked mappings to an entry's web port and port map: box port 80 sets the
// web port; any other replaces the local port of that box port (or, with replaceAll, the
// map holds only the asked ones). Empty when applied; otherwise why not, and nothing is
// changed.
std::string applyPortAsks(const std::vector<PortAskT>& asks, bool replaceAll, int& webPort,
                          std::map<int, int>& portMap);

}  // namespace shell
