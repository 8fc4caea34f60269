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

std::string compactJson(const nlohmann::ordered_json& j) {
  return escapeHtmlChars(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace support
