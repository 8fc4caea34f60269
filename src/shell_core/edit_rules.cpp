#include "shell_core/edit_rules.h"

#include "net/inet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

#include "net/socket.h"

namespace shell {

std::string trimField(const std::string& s, bool cr) {
  const char* set = cr ? " \n\t\r" : " \n\t";
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// The separators are tried by rank, not by position: "a,b c" splits at the blank into "a,b" and
// "c", although the comma comes first. Both halves are trimmed.
SplitIdKeyT splitDeviceIdAndDevicekey(const std::string& text) {
  for (char sep : {' ', ',', '\t'}) {
    size_t at = text.find(sep);
    if (at == std::string::npos) continue;
    return {true, trimField(text.substr(0, at)), trimField(text.substr(at + 1))};
  }
  return {};
}

std::string normalizeUiPolicy(const std::string& text) {
  std::string t = trimField(text);
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "on_demand" ? "on_demand" : "keepalive";
}

bool isTakenDeviceId(const std::string& id, const std::vector<std::string>& otherIds) {
  auto sameIgnoringCase = [&](const std::string& other) {
    // Sizes must match first: std::equal walks other's length through id and would read past the
    // end of a shorter one.
    return other.size() == id.size() &&
           std::equal(other.begin(), other.end(), id.begin(), [](unsigned char a, unsigned char b) {
             return std::tolower(a) == std::tolower(b);
           });
  };
  return std::any_of(otherIds.begin(), otherIds.end(), sameIgnoringCase);
}

std::optional<AccountInputT> acceptAccountInput(const std::string& idText,
                                                const std::string& keyText) {
  AccountInputT in{trimField(idText), trimField(keyText)};
  // A split in the id field replaces the password field too: "dev1 pw" with "x" as password gives
  // dev1 and pw. Splitting "dev1," leaves an empty password, so that input is refused.
  if (SplitIdKeyT s = splitDeviceIdAndDevicekey(in.deviceId); s.split) {
    in.deviceId = s.deviceId;
    in.deviceKey = s.deviceKey;
  }
  if (in.deviceId.empty() || in.deviceKey.empty()) return std::nullopt;
  return in;
}

namespace {

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool isDeviceIdText(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

std::vector<BulkLineT> parseBulkLines(const std::string& text,
                                      const std::vector<std::string>& listedIds) {
  std::set<std::string> seen;
  for (const auto& id : listedIds) seen.insert(lowerAscii(id));
  std::vector<BulkLineT> out;
  size_t pos = 0;
  int number = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // One past the end stops the loop; at text.size() itself the empty last line would be read
    // again and again.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++number;
    line = trimField(line, true);
    if (line.empty()) continue;
    BulkLineT r;
    r.line = number;
    size_t at = line.find_first_of(" \t");
    r.deviceId = trimField(line.substr(0, at), true);
    if (at != std::string::npos) r.deviceKey = trimField(line.substr(at + 1), true);
    // An id enters seen only after passing the format and password tests, so "abc" without a
    // password does not make a later "abc pw" a duplicate.
    if (!isDeviceIdText(r.deviceId)) {
      r.skipReason = kBulkBadFormat;
    } else if (r.deviceKey.empty()) {
      r.skipReason = kBulkNoPassword;
    } else if (!seen.insert(lowerAscii(r.deviceId)).second) {
      r.skipReason = kBulkDuplicate;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string bulkSummaryText(const std::vector<BulkLineT>& lines) {
  size_t added = 0;
  std::string skipped;
  size_t skippedCount = 0;
  for (const auto& l : lines) {
    if (l.skipReason.empty()) {
      ++added;
      continue;
    }
    ++skippedCount;
    skipped += "\n第 " + std::to_string(l.line) + " 行 " + l.deviceId + "：" + l.skipReason;
  }
  std::string text = "已添加 " + std::to_string(added) + " 个设备";
  if (skippedCount) text += "，跳过 " + std::to_string(skippedCount) + " 行：" + skipped;
  return text;
}

SettingsInputT checkSettingsInput(const std::string& ipText, const std::string& idleText) {
  SettingsInputT r;
  r.localIp = trimField(ipText, true);
  if (r.localIp.empty()) {
    r.error = "请填写本机映射 IP";
    return r;
  }
  std::string idle = trimField(idleText, true);
  if (idle.empty()) idle = "0";
  // At most nine digits keep stoi in range, as 999999999 fits an int. A sign fails the digit test,
  // so "-5" gets the error, while a blank field counts as 0.
  bool digits = idle.size() <= 9 && std::all_of(idle.begin(), idle.end(), [](unsigned char c) {
                  return std::isdigit(c) != 0;
                });
  if (!digits) {
    r.error = "空闲休眠秒数必须是 0 或正整数";
    return r;
  }
  r.idleSec = std::stoi(idle);
  return r;
}

namespace {

bool isReservedName(const std::string& ip) {
  return ip == "localhost" || ip == "127.0.0.1" || ip == "0.0.0.0";
}

bool parseV4(const std::string& s, uint32_t& out) {
  in_addr a{};
  if (!net::parseIpText(AF_INET, s, &a)) return false;
  out = ntohl(a.s_addr);
  return true;
}

uint32_t toU32(const std::array<uint8_t, 4>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

AddressCheckT checkNewAddress(const std::string& ip, const std::vector<std::string>& otherIps,
                              const std::vector<box::Iface>& ifaces) {
  for (const auto& other : otherIps) {
    if (other == ip)
      return {ip + " 已被使用，请切换另一个有效IP", "提示", false,
              "the local address " + ip + " is used by another device"};
    if (isReservedName(ip) && isReservedName(other))
      return {"0.0.0.0, localhost, 127.0.0.1 相互冲突，只能存在一个，请使用其他IP", "提示", false,
              "0.0.0.0, localhost and 127.0.0.1 overlap: another device uses " + other};
  }
  if (isReservedName(ip)) return {};
  uint32_t v = 0;
  if (parseV4(ip, v)) {
    if ((v >> 24) == 127) return {};
    for (const auto& f : ifaces) {
      uint32_t net = toU32(f.IpNet.IP), mask = toU32(f.IpNet.Mask);
      if ((v & mask) == (net & mask)) return {};
    }
  }
  return {"无效IP", "错误", true,
          "the local address " + ip +
              " is neither in 127.0.0.0/8 nor in a network of this machine's interfaces"};
}

std::string applyPortAsks(const std::vector<PortAskT>& asks, bool replaceAll, int& webPort,
                          std::map<int, int>& portMap) {
  std::map<int, int> pm = replaceAll ? std::map<int, int>{} : portMap;
  int web = webPort;
  std::set<int> boxSeen, localSeen;
  for (const auto& a : asks) {
    if (a.box < 1 || a.box > 65535 || a.local < 1 || a.local > 65535)
      return "port " + std::to_string(a.box) + ":" + std::to_string(a.local) +
             ": ports are whole numbers from 1 to 65535";
    if (!boxSeen.insert(a.box).second)
      return "box port " + std::to_string(a.box) + " is given twice";
    if (!localSeen.insert(a.local).second)
      return "local port " + std::to_string(a.local) + " is given twice";
  }
  for (const auto& a : asks) {
    if (a.box == kBoxWebPort) {
      web = a.local;
      continue;
    }
    // A box port has one local port: the one given replaces an earlier one.
    for (auto it = pm.begin(); it != pm.end();)
      it = it->second == a.box ? pm.erase(it) : std::next(it);
    pm[a.local] = a.box;
  }
  if (web <= 0) return "no local port for the box's web port 80 (give --port 80:LOCAL)";
  if (auto it = pm.find(web); it != pm.end())
    return "local port " + std::to_string(web) + " is both the web port and box port " +
           std::to_string(it->second) + "'s";
  webPort = web;
  portMap = std::move(pm);
  return {};
}

}  // namespace shell
