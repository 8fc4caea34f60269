#pragma once
// Tolerant reading of the box's JSON replies. A box may send a port as 9100 or "9100"
// and a flag as true or 1, and may leave keys out: absent keys and values of another
// kind give the empty value of the wanted kind instead of failing a request.
//
// The raw-member scanner keeps what a parsed value loses: the order of an object's
// keys and each value's text exactly as the box wrote it.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace box {

using Json = nlohmann::json;

// The value at a key path, or nullptr when a key is absent or a step is not an object.
const Json* lookup(const Json& root, std::initializer_list<std::string_view> path);

// Text: a string gives its content, numbers and booleans their JSON text, objects and
// arrays their JSON text, null or absent an empty text.
std::string textOf(const Json* v);
// Integer: a number (fractions cut off), or a string holding a decimal integer; else 0.
long long intOf(const Json* v);
// Boolean: true; a non-zero number; the strings "1", "t", "T", "true", "TRUE", "True".
bool boolOf(const Json* v);

inline std::string readText(const Json& root, std::initializer_list<std::string_view> path) {
  return textOf(lookup(root, path));
}
inline long long readInt(const Json& root, std::initializer_list<std::string_view> path) {
  return intOf(lookup(root, path));
}
inline bool readBool(const Json& root, std::initializer_list<std::string_view> path) {
  return boolOf(lookup(root, path));
}

// A decimal integer text ("+5", "-12", "9100"); nullopt for anything else.
std::optional<long long> parseDecimal(std::string_view text);

// One member of a JSON object as written: the decoded key and the value's raw text.
struct RawMember {
  std::string key;
  std::string_view raw;
};

// Members of the object in objectText, in the order written. False when the text does
// not hold an object.
bool rawMembers(std::string_view objectText, std::vector<RawMember>& out);

// The raw text of the value at a key path in doc; nullopt when absent.
std::optional<std::string_view> rawAt(std::string_view doc,
                                      std::initializer_list<std::string_view> path);

// Parses a raw value; a null value when it is not JSON or nested deeper than peers
// ever nest (support::kMaxPeerJsonDepth).
Json parseOrNull(std::string_view raw);

}  // namespace box
