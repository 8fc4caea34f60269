/*
 * Writes JSON compactly with certain characters escaped, and measures bracket depth in raw text
 * without parsing it. Both scans are single passes over bytes.
 */
#include "support/json_text.h"

namespace support {

// Escapes <, > and & inside the serialised JSON (they only occur inside strings there),
// and the two line separators that some JavaScript readers choke on.
std::string escapeHtmlChars(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9; the two extra bytes are
      // skipped after the match.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool jsonNestingWithin(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string compactJson(const nlohmann::ordered_json& j) {
  // Escaping must follow the dump, which would otherwise double the added backslashes. The replace
  // handler keeps invalid UTF-8 from throwing.
  return escapeHtmlChars(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace support
