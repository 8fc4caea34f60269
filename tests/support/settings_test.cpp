// The deployment settings file: the shipped examples load, and numbers that do not fit
// their setting are refused with the key named instead of being cut to an int.
#include "support/settings.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/fixtures.h"

namespace {

// The static counter gives every call its own file name, so a row of the table below cannot read
// what an earlier row wrote.
std::string writeSettings(const std::string& text) {
  static int n = 0;
  std::string path = testsupport::tempDir() + "/settings-" + std::to_string(++n) + ".json";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

TEST(SettingsTest, ShippedFilesLoad) {
  for (const char* file : {"/config/agent-settings.example.json", "/data/agent-settings.json"}) {
    SCOPED_TRACE(file);
    support::Settings s;
    net::Error e = support::loadSettings(testsupport::sourceDir() + file, s);
    EXPECT_FALSE(e) << e.text;
    EXPECT_EQ(s.brokerPort, 9999);
  }
}

TEST(SettingsTest, NumbersAreRangeChecked) {
  struct Case {
    std::string text;
    bool ok;
    int brokerPort;
    int answerByte;
  };
  const Case cases[] = {
      {R"({})", true, 9999, 0},
      {R"({"brokerPort":1,"alpnAnswerByte":0})", true, 1, 0},
      {R"({"brokerPort":65535,"alpnAnswerByte":255})", true, 65535, 255},
      {R"({"brokerPort":null,"alpnAnswerByte":null})", true, 9999, 0},
      {R"({"brokerPort":1e300})", false, 0, 0},
      {R"({"brokerPort":443.5})", false, 0, 0},
      {R"({"brokerPort":0})", false, 0, 0},
      {R"({"brokerPort":-1})", false, 0, 0},
      {R"({"brokerPort":65536})", false, 0, 0},
      {R"({"brokerPort":"9999"})", false, 0, 0},
      {R"({"brokerPort":18446744073709551615})", false, 0, 0},
      {R"({"alpnAnswerByte":99999999999999999999999})", false, 0, 0},
      {R"({"alpnAnswerByte":256})", false, 0, 0},
      {R"({"alpnAnswerByte":-1})", false, 0, 0},
      {R"({"alpnAnswerByte":true})", false, 0, 0},
      {R"({"startRetryFirstMs":0})", false, 0, 0},
      {R"({"startRetryMaxMs":86400001})", false, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    support::Settings s;
    s.brokerPort = 7;  // a failed load leaves the caller's value alone
    net::Error e = support::loadSettings(writeSettings(tc.text), s);
    if (tc.ok) {
      EXPECT_FALSE(e) << e.text;
      EXPECT_EQ(s.brokerPort, tc.brokerPort);
      EXPECT_EQ(s.alpnAnswerByte, tc.answerByte);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.kind, net::ErrKind::Invalid);
      EXPECT_NE(e.text.find(tc.text.substr(2, tc.text.find('"', 2) - 2)), std::string::npos)
          << e.text;
      EXPECT_EQ(s.brokerPort, 7);
    }
  }
}

}  // namespace
