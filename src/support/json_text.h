#pragma once
// JSON text as the agent's peers write it: compact, invalid UTF-8 replaced by U+FFFD,
// and <, > and & inside strings escaped as \u003c, \u003e and \u0026.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace support {

// Nesting that peers' replies and requests never come near; deeper text is refused
// before parsing, so that no input can exhaust a thread's stack in the recursive copy,
// dump or comparison of the parsed value.
constexpr size_t kMaxPeerJsonDepth = 128;

// True when no array or object in the JSON text is nested deeper than limit (brackets
// inside strings do not count). The text need not be valid JSON.
bool jsonNestingWithin(std::string_view text, size_t limit);

// A JSON integer that fits an int into out; false for anything else (a fraction, a
// number out of range, text). Null is true and leaves out as it was.
template <typename Json>
bool jsonInt(const Json& v, int& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto n = v.template get<uint64_t>();
    if (n > static_cast<uint64_t>(INT_MAX)) return false;
    out = static_cast<int>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.template get<int64_t>();
    if (n < INT_MIN || n > INT_MAX) return false;
    out = static_cast<int>(n);
    return true;
  }
  return false;
}

std::string escapeHtmlChars(const std::string& json);
std::string compactJson(const nlohmann::ordered_json& j);

}  // namespace support
