#include "config/legacy_config_reader.h"

#include <climits>
#include <cstdio>
#include <unordered_map>

#include "config/utf8.h"
#include "support/file_read.h"
#include "support/logger.h"

namespace config {

namespace legacy_table {

// The bound covers the text between the quotes, with end at the closing quote itself. In a"b\"c"
// the quote at index 4 is escaped and passed over, so the result is {2, 6}.
std::optional<Bound> locateQuoteBound(std::string_view text, size_t from) {
  std::optional<size_t> open;
  bool escaped = false;
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      if (!open) {
        open = i;
      } else {
        return Bound{*open + 1, i};
      }
    }
  }
  return std::nullopt;
}

// Only open and its partner are counted; brackets of the other kind pass as plain text. For
// {a={b}} the depth runs 1, 2, 1, and the last brace closes the block with the bound {1, 6}.
std::optional<Bound> locateTokenBound(std::string_view text, char open, size_t from) {
  const char close = open == '[' ? ']' : '}';
  size_t start = from < text.size() ? text.find(open, from) : std::string_view::npos;
  if (start == std::string_view::npos) {
    std::puts("start sucks");
    return std::nullopt;
  }
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) return Bound{start + 1, i};
      --depth;
    } else if (c == '"') {
      auto quoted = locateQuoteBound(text, i);
      if (!quoted) return std::nullopt;
      // Brackets inside a quoted string must not change the depth, so the scan jumps to the
      // closing quote and the loop's own step moves past it.
      i = quoted->end;
    }
  }
  return std::nullopt;
}

namespace {

// Gives the position just after the '=', which must follow the key directly.
size_t findAssignment(std::string_view text, std::string_view key) {
  std::string needle(key);
  needle += '=';
  size_t pos = text.find(needle);
  return pos == std::string_view::npos ? pos : pos + needle.size();
}

}  // namespace

std::string getObjectByKey(std::string_view text, std::string_view key) {
  size_t from = findAssignment(text, key);
  if (from == std::string_view::npos) return {};
  auto block = locateTokenBound(text, '{', from);
  if (!block) return {};
  // The braces are taken back in because getKeyValuePair looks for them: the bound {1, 6} becomes
  // seven characters from index 0.
  return std::string(text.substr(block->begin - 1, block->end - block->begin + 2));
}

// The value runs to the next ';' outside quotes, or to the end of the text when there is none.
// Quotes around it are kept, while blanks and line ends at both sides are cut off.
std::string getValueStrByKey(std::string_view text, std::string_view key) {
  size_t from = findAssignment(text, key);
  if (from == std::string_view::npos) return {};
  size_t i = from;
  while (i < text.size() && text[i] != ';') {
    if (text[i] == '"') {
      auto quoted = locateQuoteBound(text, i);
      if (!quoted) return {};
      i = quoted->end + 1;
    } else {
      ++i;
    }
  }
  std::string_view value = text.substr(from, i - from);
  size_t b = value.find_first_not_of(" \r\n");
  if (b == std::string_view::npos) return {};
  size_t e = value.find_last_not_of(" \r\n");
  return std::string(value.substr(b, e - b + 1));
}

// Bytes collect in key until a '=' and in value after it. Quoted strings and inner tables are
// copied whole, so a ';' or '=' within them does not split the pair: {a=1;b={c=2;};} gives a with
// 1 and b with {c=2;}.
std::optional<TableEntries> getKeyValuePair(std::string_view text) {
  size_t first = text.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = text.rfind('}');
  // A "{" without a later "}" holds no table.
  if (last == std::string_view::npos || last < first) return std::nullopt;
  std::string_view inner = text.substr(first + 1, last - first - 1);

  TableEntries entries;
  std::unordered_map<std::string, size_t> index;
  std::string key, value;
  bool valueMode = false;
  auto store = [&] {
    // index maps each key to its place in entries, so a repeated key replaces the value but keeps
    // its first position: a=1;b=2;a=3 gives a with 3, then b with 2.
    auto [it, inserted] = index.emplace(key, entries.size());
    if (inserted) {
      entries.emplace_back(key, value);
    } else {
      entries[it->second].second = value;
    }
    key.clear();
    value.clear();
    valueMode = false;
  };

  for (size_t i = 0; i < inner.size();) {
    char c = inner[i];
    if (c == '"') {
      auto quoted = locateQuoteBound(inner, i);
      if (!quoted) return std::nullopt;
      value.append(inner.substr(quoted->begin - 1, quoted->end - quoted->begin + 2));
      i = quoted->end + 1;
      continue;
    }
    if (c == '{') {
      auto block = locateTokenBound(inner, '{', i);
      if (!block) return std::nullopt;
      value.append(inner.substr(block->begin - 1, block->end - block->begin + 2));
      i = block->end + 1;
      continue;
    }
    if (c == '=') {
      valueMode = true;
    } else if (c == ';') {
      if (valueMode) store();
    } else {
      // Each byte stands for the character of that code (U+0000 to U+00FF).
      utf8::append(valueMode ? value : key, static_cast<uint8_t>(c));
    }
    ++i;
  }
  // The last pair may come without its ';'.
  if (valueMode) store();
  return entries;
}

// The whole text must be one quoted literal. A bad escape or a raw line end refuses all of it, so
// callers do not get a half-decoded string.
std::optional<std::string> unquoteLiteral(std::string_view raw) {
  if (raw.size() < 2 || raw[0] != '"') return std::nullopt;
  auto hexValue = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  size_t i = 1;
  while (i < raw.size() && raw[i] != '"') {
    auto c = static_cast<uint8_t>(raw[i]);
    if (c == '\n') return std::nullopt;
    if (c >= 0x80) {
      i = utf8::appendValidOrReplacement(out, raw, i);
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return std::nullopt;
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i already stands past the escape letter, and the digits must all lie within raw before
        // they are indexed.
        if (i + digits > raw.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = hexValue(raw[i + k]);
          if (h < 0) return std::nullopt;
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);  // one byte, not necessarily UTF-8
        } else {
          // Surrogates and values above U+10FFFF are not characters and have no valid UTF-8 form.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          utf8::append(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        if (i + 2 > raw.size()) return std::nullopt;
        // The first of three octal digits is already in e: \101 goes 1, 8, 65 and gives 'A'.
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = raw[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v << 3 | static_cast<uint32_t>(d - '0');
        }
        i += 2;
        // Three octal digits reach 511, but the escape stands for a single byte.
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // Exactly one literal: the closing quote must be the last character.
  if (i + 1 != raw.size()) return std::nullopt;
  return out;
}

}  // namespace legacy_table

namespace {

// A decimal integer with an optional sign, 0 when the text is anything else or out of
// range.
int numberOrZero(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // Stopping here keeps v from overflowing however many digits follow. One above INT_MAX is let
    // through so that -2147483648 can be read; without the minus sign the range test below refuses
    // it.
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

// The pointer leads into entries and is good only as long as they are; null means the key is
// absent.
const std::string* lookup(const legacy_table::TableEntries& entries, std::string_view key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An absent key and a value that is not a proper literal both give an empty string.
std::string unquotedField(const legacy_table::TableEntries& entries, std::string_view key) {
  const std::string* raw = lookup(entries, key);
  if (!raw) return {};
  return legacy_table::unquoteLiteral(*raw).value_or(std::string());
}

// Adds the pairs of a port table: the key "[n]" names local port base + n. A pair whose
// local port falls outside 0..65535 names no port and is skipped.
void addPorts(std::map<int, int>& ports, const std::string* table, int base) {
  if (!table) return;
  auto pairs = legacy_table::getKeyValuePair(*table);
  if (!pairs) return;
  for (const auto& [key, value] : *pairs) {
    if (key.size() < 2) continue;  // nothing to strip: not a port key
    // Wide arithmetic: the key may be any int.
    long long local = static_cast<long long>(base) +
                      numberOrZero(std::string_view(key).substr(1, key.size() - 2));
    // With base 9099 the key "[2]" is stripped to 2 and names local port 9101.
    if (local < 0 || local > 65535) continue;
    ports[static_cast<int>(local)] = numberOrZero(value);
  }
}

bool readFile(const char* path, std::string& out) {
  net::Error err;
  support::ReadResult r = support::readWholeFile(path, out, err);
  // A table that is there but cannot be taken (a device, far too large) is said so;
  // the import then goes on as without it.
  if (r == support::ReadResult::Failed) logx::print("legacy config", err);
  return r == support::ReadResult::Ok;
}

}  // namespace

AgentConfigT parseLegacyTable(std::string_view text) {
  AgentConfigT cfg;
  auto servers = legacy_table::getKeyValuePair(legacy_table::getObjectByKey(text, "remoteServers"));
  // An absent block arrives here as an empty string, which holds no '{', so the record is returned
  // with its defaults.
  if (!servers) return cfg;

  for (const auto& [serverKey, serverValue] : *servers) {
    auto entry = legacy_table::getKeyValuePair(serverValue);
    // A server whose value is not a table is left out, and the others are still imported.
    if (!entry) continue;
    ProxyInfoT p;
    p.DeviceId = unquotedField(*entry, "username");
    p.DeviceKey = unquotedField(*entry, "password");
    p.LocalIp = unquotedField(*entry, "ip");
    if (const std::string* web = lookup(*entry, "webPort")) p.WebPort = numberOrZero(*web);
    // Set even when the server has no port tables, so the map is empty, not absent.
    p.PortMap.emplace();
    addPorts(*p.PortMap, lookup(*entry, "otherPort"), 0);
    // Added second, so where both tables name the same local port, this one's box port stays.
    addPorts(*p.PortMap, lookup(*entry, "usbPort"), 9099);
    if (!cfg.ProxyList) cfg.ProxyList.emplace();
    cfg.ProxyList->push_back(std::move(p));
  }
  // The older edition spelled the key this way.
  cfg.WarnOffline = legacy_table::getValueStrByKey(text, "warnOffine") == "true";
  cfg.AutoStart = false;
  cfg.ConnTimeout = 0;
  return cfg;
}

std::pair<bool, AgentConfigT> tryReadLegacyTable() {
  std::string bytes;
  // The second path is tried whenever the first cannot be read, whatever the reason. The result is
  // true once bytes were read, even if they held no servers.
  if (!readFile("config/serverConfig.table", bytes) && !readFile("serverConfig.table", bytes)) {
    return {false, AgentConfigT{}};
  }
  return {true, parseLegacyTable(bytes)};
}

}  // namespace config
