/*
 * Converts between bytes and Base64 by packing three bytes into a 24-bit number and cutting it
 * into four 6-bit alphabet indices, or the reverse. Decoding uses a table derived from the
 * encoding alphabet at compile time, so the two directions cannot drift apart.
 */
#include "support/base64.h"

#include <array>
#include <cstdint>

namespace support {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character, -1 for everything else.
constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    // The shift binds tighter than the mask. "Man" packs to 0x4D616E, whose indices 19, 22, 5 and
    // 46 give "TWFu".
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero bits: a lone "M" becomes "TQ==", and two bytes need a
    // single "=".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64Decode(std::string_view text, std::string& out) {
  out.clear();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return false;
  std::string result;
  result.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group; an "=" anywhere else maps to -1 and
    // is rejected below. "TQ==" has pad 2 and yields one byte.
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = kReverse[static_cast<uint8_t>(clean[i + k])];
        if (v < 0) return false;
      }
      n = n << 6 | static_cast<uint32_t>(v);
    }
    result += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) result += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) result += static_cast<char>(n & 0xff);
  }
  // Assigned only after every group has passed, so a failure midway leaves no partial result in
  // out.
  out = std::move(result);
  return true;
}

}  // namespace support
