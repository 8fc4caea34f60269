// Standard Base64: RFC 4648 vectors, round trips and refused input.
#include "support/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(support::base64Encode(plain), coded);
    std::string out;
    ASSERT_TRUE(support::base64Decode(coded, out)) << coded;
    EXPECT_EQ(out, plain);
  }
}

TEST(Base64Test, RoundTripOfRandomBytes) {
  std::mt19937 rng(1);
  for (size_t len = 0; len < 200; ++len) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string out;
    ASSERT_TRUE(support::base64Decode(support::base64Encode(bytes), out));
    EXPECT_EQ(out, bytes);
  }
}

TEST(Base64Test, DecodeCases) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Zm9v\r\nYmFy", true, "foobar"},  // line breaks are skipped
      {"Zm9=", true, "fo"},              // unused low bits are ignored
      {"Zg", false, ""},                 // padding is required
      {"Zg=", false, ""},
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},  // padding only at the end
      {"Zm9v!A==", false, ""},
      {"Zm 9v", false, ""},
      {"Zm-_", false, ""},  // the URL alphabet is not this one
      {"=", false, ""},
  };
  for (const auto& tc : cases) {
    std::string out = "stale";
    EXPECT_EQ(support::base64Decode(tc.text, out), tc.ok) << tc.text;
    EXPECT_EQ(out, tc.want) << tc.text;
  }
}

}  // namespace
