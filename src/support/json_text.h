#pragma once
// JSON text as the agent's peers write it: compact, invalid UTF-8 replaced by U+FFFD,
// and <, > and & inside strings escaped as \u003c, \u003e and \u0026.
#include <cstddef>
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

std::string escapeHtmlChars(const std::string& json);
std::string compactJson(const nlohmann::ordered_json& j);

}  // namespace support
