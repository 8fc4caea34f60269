#include "config/agent_config.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/legacy_config_reader.h"
#include "config/utf8.h"
#include "support/base64.h"
#include "support/file_read.h"
#include "support/json_text.h"
#include "support/logger.h"

namespace config {

namespace {

using Json = nlohmann::ordered_json;

// Files edited by hand in a non-UTF-8 editor hold stray bytes inside texts; each byte that
// is not part of a valid sequence is read as U+FFFD instead of failing the whole file.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) i = utf8::appendValidOrReplacement(out, s, i);
  return out;
}

// ---------------------------------------------------------------------------
// Encoding

void appendHex4(std::string& out, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// A JSON text literal. "<", ">" and "&" are escaped so the file stays safe to embed in
// HTML; U+2028 and U+2029 are escaped for JavaScript readers; invalid UTF-8 becomes
// "\ufffd".
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendHex4(out, c);
          break;
        default:
          if (c < 0x20) {
            appendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    uint32_t cp = utf8::decode(s, i, n);
    if (cp == 0x2028 || cp == 0x2029) {
      appendHex4(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

class Writer {
 public:
  std::string out;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 4, ' ');
  }
  // Starts a member of an object at the given depth; first tells whether a comma is due.
  void key(const char* name, int depth, bool& first) {
    if (!first) out += ',';
    first = false;
    newline(depth);
    appendQuoted(out, name);
    out += ": ";
  }
  void boolean(bool v) { out += v ? "true" : "false"; }
  void integer(long long v) { out += std::to_string(v); }
};

void writeProxy(Writer& w, const ProxyInfoT& p, int depth) {
  bool first = true;
  w.out += '{';
  w.key("deviceId", depth + 1, first);
  appendQuoted(w.out, p.DeviceId);
  w.key("password", depth + 1, first);
  appendQuoted(w.out, p.DeviceKey);
  if (!p.ConnectPolicy.empty()) {
    w.key("connectPolicy", depth + 1, first);
    appendQuoted(w.out, p.ConnectPolicy);
  }
  if (p.IdleDisconnectSec != 0) {
    w.key("idleDisconnectSec", depth + 1, first);
    w.integer(p.IdleDisconnectSec);
  }
  w.key("localIp", depth + 1, first);
  appendQuoted(w.out, p.LocalIp);
  w.key("remark", depth + 1, first);
  appendQuoted(w.out, p.Remark);
  w.key("portChecked", depth + 1, first);
  w.boolean(p.PortChecked);
  w.key("webPort", depth + 1, first);
  w.integer(p.WebPort);
  w.key("portMap", depth + 1, first);
  if (!p.PortMap) {
    w.out += "null";
  } else if (p.PortMap->empty()) {
    w.out += "{}";
  } else {
    // Keys are ordered by their texts, not their values: "17625" < "631" < "9100".
    std::vector<std::pair<std::string, int>> entries;
    for (const auto& [local, remote] : *p.PortMap)
      entries.emplace_back(std::to_string(local), remote);
    std::sort(entries.begin(), entries.end());
    bool firstEntry = true;
    w.out += '{';
    for (const auto& [local, remote] : entries) {
      w.key(local.c_str(), depth + 2, firstEntry);
      w.integer(remote);
    }
    w.newline(depth + 1);
    w.out += '}';
  }
  w.key("disableP2P", depth + 1, first);
  w.boolean(p.DisableP2P);
  w.key("useCompress", depth + 1, first);
  w.boolean(p.UseCompress);
  w.key("mems", depth + 1, first);
  w.integer(p.Mems);
  w.key("overviewJson", depth + 1, first);
  if (p.OverviewJson) {
    appendQuoted(w.out, support::base64Encode(*p.OverviewJson));
  } else {
    w.out += "null";
  }
  w.newline(depth);
  w.out += '}';
}

// ---------------------------------------------------------------------------
// Decoding

// Field names are matched the way case-insensitive JSON decoders fold them: ASCII case is
// ignored, and the long s (U+017F) and the Kelvin sign (U+212A) count as "s" and "k".
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// How a value's type reads in an error text.
std::string jsonTypeName(const Json& v) {
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "true or false";
  if (v.is_number_integer() || v.is_number_unsigned()) return "a number out of range";
  if (v.is_number()) return "a number with a fraction";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// The type a key of the file holds (folded key), for the error text.
std::string expectedType(const std::string& k) {
  static const std::map<std::string, std::string> types{
      {"autostart", "true or false"},
      {"warnoffline", "true or false"},
      {"proxylist", "a list of device entries"},
      {"conntimeout", "a whole number (milliseconds)"},
      {"deviceid", "a text"},
      {"password", "a text"},
      {"connectpolicy", "a text (keepalive or on_demand)"},
      {"idledisconnectsec", "a whole number (seconds)"},
      {"localip", "a text (an address)"},
      {"remark", "a text"},
      {"portchecked", "true or false"},
      {"webport", "a whole number (a port, not in quotes)"},
      {"portmap", "an object of \"local port\": box port"},
      {"disablep2p", "true or false"},
      {"usecompress", "true or false"},
      {"mems", "a whole number"},
      {"overviewjson", "a Base64 text"}};
  auto it = types.find(k);
  return it == types.end() ? "another type" : it->second;
}

// Each reader leaves the target unchanged for null, as the record's zero value stands.
bool readBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readString(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A decimal map key: optional sign, digits only, within the range of int.
bool parseIntKey(std::string_view s, int& out) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool readPortMap(const Json& v, std::optional<std::map<int, int>>& out, std::string& why) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  if (!out) out.emplace();
  for (const auto& [key, value] : v.items()) {
    int local = 0, remote = 0;
    if (!parseIntKey(key, local)) {
      why = "the key \"" + key + "\" is not a local port number (a whole number in quotes)";
      return false;
    }
    if (value.is_null()) {
      (*out)[local] = 0;  // a null value stands for the zero value
      continue;
    }
    if (!support::jsonInt(value, remote)) {
      why = "the value of \"" + key + "\" is " + jsonTypeName(value) +
            ", expected a box port number (a whole number)";
      return false;
    }
    (*out)[local] = remote;
  }
  return true;
}

// Bytes are Base64 text; an array of byte values is accepted as well.
bool readBytes(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.is_string()) {
    std::string bytes;
    if (!support::base64Decode(v.get_ref<const std::string&>(), bytes)) return false;
    out = std::move(bytes);
    return true;
  }
  if (v.is_array()) {
    std::string bytes;
    for (const auto& e : v) {
      int b = 0;
      if (!support::jsonInt(e, b) || b < 0 || b > 255) return false;
      bytes += static_cast<char>(b);
    }
    out = std::move(bytes);
    return true;
  }
  return false;
}

bool readProxy(const Json& v, ProxyInfoT& p, std::string& why) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    why = "is " + jsonTypeName(v) + ", expected an object (one device entry)";
    return false;
  }
  for (const auto& [key, value] : v.items()) {
    std::string k = foldKey(key);
    bool ok = true;
    std::string inner;
    if (k == "deviceid") {
      ok = readString(value, p.DeviceId);
    } else if (k == "password") {
      ok = readString(value, p.DeviceKey);
    } else if (k == "connectpolicy") {
      ok = readString(value, p.ConnectPolicy);
    } else if (k == "idledisconnectsec") {
      ok = support::jsonInt(value, p.IdleDisconnectSec);
    } else if (k == "localip") {
      ok = readString(value, p.LocalIp);
    } else if (k == "remark") {
      ok = readString(value, p.Remark);
    } else if (k == "portchecked") {
      ok = readBool(value, p.PortChecked);
    } else if (k == "webport") {
      ok = support::jsonInt(value, p.WebPort);
    } else if (k == "portmap") {
      ok = readPortMap(value, p.PortMap, inner);
    } else if (k == "disablep2p") {
      ok = readBool(value, p.DisableP2P);
    } else if (k == "usecompress") {
      ok = readBool(value, p.UseCompress);
    } else if (k == "mems") {
      ok = support::jsonInt(value, p.Mems);
    } else if (k == "overviewjson") {
      ok = readBytes(value, p.OverviewJson);
    }
    if (!ok) {
      why = "." + key + ": " +
            (inner.empty() ? "is " + jsonTypeName(value) + ", expected " + expectedType(k) : inner);
      return false;
    }
  }
  return true;
}

bool readProxyList(const Json& v, std::optional<std::vector<ProxyInfoT>>& out, std::string& why) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<ProxyInfoT> list;
  for (const auto& e : v) {
    ProxyInfoT p;
    if (!readProxy(e, p, why)) {
      why = "[" + std::to_string(list.size()) + "]" + (why.rfind(".", 0) == 0 ? "" : " ") + why;
      return false;
    }
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return true;
}

// Nesting deeper than this is refused before parsing, so that no input can exhaust the
// stack of the parser or of the value's destructor.
constexpr size_t kMaxDepth = 10000;

// ---------------------------------------------------------------------------
// Files

}  // namespace

std::string encodeConfig(const AgentConfigT& cfg) {
  Writer w;
  bool first = true;
  w.out += '{';
  w.key("autoStart", 1, first);
  w.boolean(cfg.AutoStart);
  w.key("warnOffline", 1, first);
  w.boolean(cfg.WarnOffline);
  w.key("proxyList", 1, first);
  if (!cfg.ProxyList) {
    w.out += "null";
  } else if (cfg.ProxyList->empty()) {
    w.out += "[]";
  } else {
    w.out += '[';
    for (size_t i = 0; i < cfg.ProxyList->size(); ++i) {
      if (i > 0) w.out += ',';
      w.newline(2);
      writeProxy(w, (*cfg.ProxyList)[i], 2);
    }
    w.newline(1);
    w.out += ']';
  }
  w.key("connTimeout", 1, first);
  w.integer(cfg.ConnTimeout);
  w.newline(0);
  w.out += '}';
  return std::move(w.out);
}

bool decodeConfig(std::string_view bytes, AgentConfigT& out) {
  std::string why;
  return decodeConfig(bytes, out, why);
}

namespace {

// Line and column (both from 1) of a byte offset of text.
std::string positionText(const std::string& text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

// The parser's description without its "last read" token: that may be part of a password.
std::string syntaxText(const std::string& what) {
  std::string t = what;
  if (size_t colon = t.find(": "); colon != std::string::npos) t = t.substr(colon + 2);
  if (size_t last = t.find("; last read:"); last != std::string::npos) t = t.substr(0, last);
  if (size_t dash = t.find(" - "); dash != std::string::npos && t.size() > dash + 3)
    t = t.substr(dash + 3) + " (" + t.substr(0, dash) + ")";
  return t;
}

}  // namespace

bool decodeConfig(std::string_view bytes, AgentConfigT& out, std::string& why) {
  // A byte order mark is not JSON; refuse it rather than guess at the encoding.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    why = "line 1, column 1: the file starts with a byte order mark (save it as UTF-8 without one)";
    return false;
  }
  if (!support::jsonNestingWithin(bytes, kMaxDepth)) {
    why = "values nested more than " + std::to_string(kMaxDepth) + " levels deep";
    return false;
  }
  try {
    const std::string text = replaceInvalidUtf8(bytes);
    Json j;
    try {
      j = Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      why = positionText(text, e.byte > 0 ? e.byte - 1 : 0) + ": " + syntaxText(e.what());
      return false;
    }
    AgentConfigT cfg;
    if (j.is_null()) {
      out = cfg;
      return true;
    }
    if (!j.is_object()) {
      why = "the file holds " + jsonTypeName(j) + ", expected an object";
      return false;
    }
    for (const auto& [key, value] : j.items()) {
      std::string k = foldKey(key);
      bool ok = true;
      std::string inner;
      if (k == "autostart") {
        ok = readBool(value, cfg.AutoStart);
      } else if (k == "warnoffline") {
        ok = readBool(value, cfg.WarnOffline);
      } else if (k == "proxylist") {
        ok = readProxyList(value, cfg.ProxyList, inner);
      } else if (k == "conntimeout") {
        ok = support::jsonInt(value, cfg.ConnTimeout);
      }
      if (!ok) {
        why = key + (inner.empty() ? ": is " + jsonTypeName(value) + ", expected " + expectedType(k)
                                   : inner);
        return false;
      }
    }
    out = std::move(cfg);
    return true;
  } catch (const std::exception&) {
    why = "not a valid configuration";
    return false;
  }
}

std::string checkEntries(const AgentConfigT& cfg) {
  if (!cfg.ProxyList) return {};
  std::string out;
  auto bad = [](int p) { return p < 1 || p > 65535; };
  for (size_t i = 0; i < cfg.ProxyList->size(); ++i) {
    const ProxyInfoT& e = (*cfg.ProxyList)[i];
    std::string at = "proxyList[" + std::to_string(i) + "]";
    if (!e.DeviceId.empty()) at += " (" + e.DeviceId + ")";
    auto add = [&](const std::string& what) { out += (out.empty() ? "" : "\n") + at + what; };
    if (e.DeviceId.empty()) add(".deviceId: missing or empty");
    if (e.LocalIp.empty()) add(".localIp: missing or empty: no address to listen on");
    if (bad(e.WebPort))
      add(".webPort: " +
          (e.WebPort == 0 ? std::string("missing or 0") : std::to_string(e.WebPort)) +
          ": the local port of the box's web page must be a port from 1 to 65535");
    if (e.PortMap)
      for (const auto& [local, box] : *e.PortMap)
        if (bad(local) || bad(box))
          add(".portMap: \"" + std::to_string(local) + "\": " + std::to_string(box) +
              ": local and box ports are ports from 1 to 65535");
  }
  return out;
}

std::pair<AgentConfigT, bool> loadConfig(const std::string& path) {
  ConfigLoad l = loadConfigFile(path);
  return {std::move(l.cfg), l.ok};
}

ConfigLoad loadConfigFile(const std::string& path) {
  std::error_code ec;
  logx::print("loadConfig Getwd", std::filesystem::current_path(ec).string());

  ConfigLoad out;
  std::string bytes;
  net::Error err;
  switch (support::readWholeFile(path, bytes, err)) {
    case support::ReadResult::Ok:
      break;
    case support::ReadResult::Failed:
      // The file exists but cannot be read now (locked, no permission), or it is no
      // configuration file at all (a device, a FIFO, far too large): keep it, and keep
      // the older table file out of it, so that nothing overwrites what is there.
      logx::print("loadConfig read", path, "failed:", err);
      out.fileKept = true;
      out.err = err;
      return out;
    case support::ReadResult::Missing: {
      auto [found, imported] = tryReadLegacyTable();
      if (!found) {
        out.err = err;
        return out;
      }
      logx::print("old aardio config found, replace current empty config");
      (void)saveConfig(path, imported);
      out.cfg = std::move(imported);
      out.ok = true;
      return out;
    }
  }

  std::string why;
  if (!decodeConfig(bytes, out.cfg, why)) {
    logx::print("loadConfig decode", path, "failed: not a valid configuration:", why);
    out.cfg = AgentConfigT{};
    out.fileKept = true;
    out.err = {net::ErrKind::Invalid, path + ": not a valid configuration file: " + why};
    return out;
  }
  if (std::string faults = checkEntries(out.cfg); !faults.empty())
    logx::print("loadConfig", path, "has entries no device can start from:", faults);
  out.ok = true;
  return out;
}

std::string normalizePolicy(std::string_view policy) {
  // Blanks as Unicode defines them, so that an ideographic space typed by the user is
  // trimmed as well.
  auto spaceLength = [](std::string_view s, size_t i) -> size_t {
    size_t n = utf8::sequenceLength(s, i);
    if (n == 0) return 0;
    uint32_t cp = utf8::decode(s, i, n);
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                 cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return space ? n : 0;
  };
  size_t begin = 0;
  while (begin < policy.size()) {
    size_t n = spaceLength(policy, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = policy.size();
  while (end > begin) {
    // Step back over one UTF-8 sequence and test it.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(policy[start]) & 0xC0) == 0x80) --start;
    size_t n = spaceLength(policy, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  std::string text(policy.substr(begin, end - begin));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text == kPolicyOnDemand ? kPolicyOnDemand : kPolicyKeepalive;
}

void normalizeConfigPolicies(AgentConfigT& cfg) {
  if (!cfg.ProxyList) return;
  for (auto& p : *cfg.ProxyList) {
    p.ConnectPolicy = normalizePolicy(p.ConnectPolicy);
    if (p.IdleDisconnectSec < 0) p.IdleDisconnectSec = kDefaultIdleDisconnectSec;
  }
}

}  // namespace config
