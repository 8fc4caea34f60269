/*
 * Reads JSON in two ways: through parsed values, where lookup finds a node and textOf, intOf or
 * boolOf converts it leniently, and through raw text, where Scanner marks where members begin and
 * end without building their values. rawMembers splits one object, and rawAt repeats that for each
 * key of a path. Pointers and views returned here refer to the caller's value or text, which must
 * outlive them.
 */
#include "box/json_read.h"

#include <charconv>
#include <cmath>

#include "support/json_text.h"

namespace box {

// An empty path gives root itself. Array steps are not supported: a path that meets an array
// before its last key gives nullptr.
const Json* lookup(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* cur = &root;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string textOf(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get_ref<const std::string&>();
  return v->dump();
}

std::optional<long long> parseDecimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so one leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long long out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: "91x" stops early and fails, and a value beyond long long
  // fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

long long intOf(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    // Unsigned values beyond the signed range are not ports or counts; give 0.
    if (v->is_number_unsigned() && v->get<unsigned long long>() > 0x7fffffffffffffffULL) return 0;
    return v->get<long long>();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Converting a double outside the range of long long is undefined, so the range is checked
    // first. The bound lies just below 2^63, about 9.22e18; NaN and infinities give 0 as well.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<long long>(d);
  }
  if (v->is_string()) return parseDecimal(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

bool boolOf(const Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

namespace {

// Walks JSON text without building values. The text has usually been validated by a
// full parse already; on malformed text every step fails instead of reading past it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A forward-only cursor over borrowed text. A failed step may leave the position in the middle of
// a token, so callers give up instead of retrying.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  bool consume(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }
  // Expects the cursor on the opening quote and leaves it just after the closing one.
  bool string() {
    if (peek() != '"') return false;
    ++i_;
    while (!atEnd()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (atEnd()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  bool value() {
    skipSpace();
    if (atEnd()) return false;
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      // Both bracket kinds share one counter, and strings are stepped over whole so brackets
      // inside them do not count. {"a":[1,"]"]} goes 1, 2, 1, 0 and ends at the last brace. A
      // counter instead of recursion keeps stack use constant.
      int depth = 0;
      while (!atEnd()) {
        char d = s_[i_];
        if (d == '"') {
          if (!string()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    size_t start = i_;
    while (!atEnd() && !isSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    // An empty scalar fails, as in {"a":,}.
    return i_ > start;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// On failure out may hold the members read before the fault. Text after the closing brace is not
// looked at.
bool rawMembers(std::string_view objectText, std::vector<RawMember>& out) {
  out.clear();
  Scanner sc(objectText);
  if (!sc.consume('{')) return false;
  if (sc.consume('}')) return true;
  for (;;) {
    sc.skipSpace();
    size_t keyStart = sc.pos();
    if (!sc.string()) return false;
    Json key = parseOrNull(objectText.substr(keyStart, sc.pos() - keyStart));
    if (!key.is_string()) return false;
    if (!sc.consume(':')) return false;
    sc.skipSpace();
    size_t valueStart = sc.pos();
    if (!sc.value()) return false;
    out.push_back({key.get<std::string>(), objectText.substr(valueStart, sc.pos() - valueStart)});
    if (sc.consume('}')) return true;
    if (!sc.consume(',')) return false;
  }
}

std::optional<std::string_view> rawAt(std::string_view doc,
                                      std::initializer_list<std::string_view> path) {
  std::string_view cur = doc;
  std::vector<RawMember> members;
  for (std::string_view key : path) {
    if (!rawMembers(cur, members)) return std::nullopt;
    const RawMember* found = nullptr;
    // The last of repeated keys wins, as in the parsed value.
    for (const auto& m : members) {
      if (m.key == key) found = &m;
    }
    if (found == nullptr) return std::nullopt;
    // The view points into doc, not into members, so it survives the clearing of that vector in
    // the next round.
    cur = found->raw;
  }
  return cur;
}

Json parseOrNull(std::string_view raw) {
  // Depth is checked on the text before any value is built. Both failures return JSON null, which
  // callers cannot tell from a literal null.
  if (!support::jsonNestingWithin(raw, support::kMaxPeerJsonDepth)) return nullptr;
  Json j = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return nullptr;
  return j;
}

}  // namespace box
