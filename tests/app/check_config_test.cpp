// nordwick-agent --check-config on damaged device list files, as the program itself: each
// answer names the line and column of a JSON error, or the key and the type expected of
// a wrong value, or the entry a device cannot start from; status 1. A sound file: 0.
// The load of the running agent reports the same texts (config_test covers decodeConfig).
#include <gtest/gtest.h>

#include <fstream>

#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/headless_agent.h"

using namespace std::chrono_literals;

namespace {

TEST(CheckConfig, NamesWhereAndWhatIsWrong) {
  const std::string dir = testsupport::tempDir();
  struct Case {
    const char* name;
    std::string text;
    int status;
    std::string out;  // after "PATH: "
  } cases[] = {
      {"a comma before the closing brace",
       "{\"proxyList\": [\n  {\"deviceId\": \"a\",\n   \"webPort\": 28000,}\n]}", 1,
       "line 3, column 21: unexpected '}'; expected string literal (syntax error while parsing "
       "object key)"},
      {"the file ends inside a text (the password's bytes are not repeated)",
       "{\"proxyList\": [{\"deviceId\": \"a\", \"password\": \"s3cr3t-pw", 1,
       "line 1, column 56: invalid string: missing closing quote (syntax error while parsing "
       "value)"},
      {"a port in quotes",
       R"({"proxyList": [{"deviceId": "a", "localIp": "127.8.8.2", "webPort": "28000"}]})", 1,
       "proxyList[0].webPort: is a text, expected a whole number (a port, not in quotes)"},
      {"a port map key that is no port",
       R"({"proxyList": [{"deviceId": "a", "webPort": 28000, "portMap": {"ipp": 631}}]})", 1,
       "proxyList[0].portMap: the key \"ipp\" is not a local port number (a whole number in "
       "quotes)"},
      {"an entry without a web port",
       R"({"proxyList": [{"deviceId": "a", "password": "x", "localIp": "127.8.8.160"}]})", 1,
       "proxyList[0] (a).webPort: missing or 0: the local port of the box's web page must be a "
       "port from 1 to 65535"},
      {"a switch that is not true or false", R"({"autoStart": "yes", "proxyList": []})", 1,
       "autoStart: is a text, expected true or false"},
      {"a sound file",
       R"({"proxyList": [{"deviceId": "a", "localIp": "127.8.8.2", "webPort": 28000,
           "portMap": {"9100": 9100}}]})",
       0, "ok, 1 device"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/agentConfig" + std::to_string(++n) + ".json";
    std::ofstream(path) << c.text;
    testsupport::ChildProcess p;
    ASSERT_FALSE(p.start({testsupport::agentExe(), "--check-config", path}));
    std::string line, out;
    while (p.readLine(line, 60s)) out += line + "\n";
    EXPECT_EQ(testsupport::exitCode(p.wait(60s)), c.status);
    EXPECT_EQ(out, path + ": " + c.out + "\n");
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
