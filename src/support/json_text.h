#pragma once
// JSON text as the agent's peers write it: compact, invalid UTF-8 replaced by U+FFFD,
// and <, > and & inside strings escaped as \u003c, \u003e and \u0026.
#include <nlohmann/json.hpp>
#include <string>

namespace support {

std::string escapeHtmlChars(const std::string& json);
std::string compactJson(const nlohmann::ordered_json& j);

}  // namespace support
