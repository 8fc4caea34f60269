// The configuration file: exact bytes, loading, normalisation and crash-safe saving.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "config/agent_config.h"
#include "config_test_util.h"

namespace {

using config::AgentConfigT;
using config::ProxyInfoT;
using configtest::CwdGuard;
using configtest::dataFile;
using configtest::readFile;
using configtest::TempDir;
using configtest::writeFile;

// The record behind data/agent_config_full.json.
AgentConfigT fullRecord() {
  // Has to stay equal to the golden file, byte for byte once encoded, so a value changed here must
  // be changed there too. The entries cover a mostly filled one, one with negative numbers and
  // characters that need escaping, and one that is nearly empty.
  AgentConfigT cfg;
  cfg.AutoStart = true;
  cfg.ConnTimeout = 5000;
  ProxyInfoT a;
  a.DeviceId = "dev1";
  a.DeviceKey = "secret";
  a.ConnectPolicy = "on_demand";
  a.IdleDisconnectSec = 600;
  a.LocalIp = "127.8.8.1";
  a.Remark = "打印机 <A&B>";
  a.PortChecked = true;
  a.WebPort = 28000;
  a.PortMap = std::map<int, int>{{631, 6310}, {9100, 9100}, {17625, 8080}};
  a.UseCompress = true;
  a.Mems = 128;
  // Held here as plain text; the file stores it as Base64.
  a.OverviewJson = R"({"model":"X1"})";
  ProxyInfoT b;
  b.DeviceId = "dev2";
  b.DeviceKey = "p\"w\\d";
  b.IdleDisconnectSec = -5;
  b.LocalIp = "127.8.8.2";
  // Line breaks, a tab, the U+2028 line separator and a control character all have to be escaped
  // in the file and come back unchanged.
  b.Remark = "line1\nline2\ttab\u2028\x01";
  b.WebPort = 28001;
  b.DisableP2P = true;
  b.Mems = -1;
  ProxyInfoT c;
  // An empty map is not the same as no map, and the difference must survive saving and loading.
  c.PortMap.emplace();
  c.OverviewJson = "";
  cfg.ProxyList = std::vector<ProxyInfoT>{a, b, c};
  return cfg;
}

// A record large enough that a save takes a while; tag makes two of them differ.
AgentConfigT bigRecord(int devices, const std::string& tag) {
  // Each entry carries a 200-character remark and 300 overview bytes, so 100 devices encode to
  // well over 50,000 bytes.
  AgentConfigT cfg;
  cfg.ProxyList.emplace();
  for (int i = 0; i < devices; ++i) {
    ProxyInfoT p;
    p.DeviceId = tag + "-" + std::to_string(i);
    p.DeviceKey = "key";
    // Keeps the last part of the address between 1 and 250: device 249 gets 250 and device 250
    // gets 1 again.
    p.LocalIp = "127.8.8." + std::to_string(i % 250 + 1);
    p.Remark = std::string(200, static_cast<char>('a' + i % 26));
    p.WebPort = 28000 + i;
    p.PortMap = std::map<int, int>{{631, 631}, {9100 + i, 9100}};
    p.OverviewJson = std::string(300, 'x');
    cfg.ProxyList->push_back(p);
  }
  return cfg;
}

// Lists everything in the folder apart from the configuration file. The result means temporary
// files only if the test puts nothing else there.
std::vector<std::string> tempLeftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& n : dir.names()) {
    if (n != config::kConfigFileName) out.push_back(n);
  }
  return out;
}

// ---------------------------------------------------------------------------
// File format

TEST(ConfigFormatTest, FullRecordMatchesGoldenBytesAndLoadsBack) {
  const std::string golden = dataFile("agent_config_full.json");
  ASSERT_FALSE(golden.empty());
  // Checks the encoder alone first, so a failure here is a matter of format and one further down a
  // matter of saving.
  EXPECT_EQ(config::encodeConfig(fullRecord()), golden);

  TempDir dir;
  const std::string path = dir.file(config::kConfigFileName);
  // saveConfig returns an error object that converts to true on failure, hence the ASSERT_FALSE on
  // success throughout these tests.
  ASSERT_FALSE(config::saveConfig(path, fullRecord()));
  EXPECT_EQ(readFile(path), golden);
  EXPECT_EQ(readFile(path).back(), '}');  // no trailing newline

  auto [cfg, ok] = config::loadConfig(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cfg, fullRecord());
}

TEST(ConfigFormatTest, AbsentAndEmptyListsAndMaps) {
  // A list that was not set is written as null and an empty one as []. The text has four-space
  // indents and no newline at the end.
  AgentConfigT cfg;
  EXPECT_EQ(config::encodeConfig(cfg),
            "{\n    \"autoStart\": false,\n    \"warnOffline\": false,\n"
            "    \"proxyList\": null,\n    \"connTimeout\": 0\n}");
  cfg.ProxyList.emplace();
  EXPECT_EQ(config::encodeConfig(cfg),
            "{\n    \"autoStart\": false,\n    \"warnOffline\": false,\n"
            "    \"proxyList\": [],\n    \"connTimeout\": 0\n}");

  // null, [] and {} each load back as they were written.
  for (const AgentConfigT& c : {AgentConfigT{}, cfg, fullRecord()}) {
    AgentConfigT back;
    ASSERT_TRUE(config::decodeConfig(config::encodeConfig(c), back));
    EXPECT_EQ(back, c);
  }
}

// Python's json module is an independent reader: it must see the same values, and its
// own indented output (with the same escapes for <, >, & and U+2028) must be our bytes.
TEST(ConfigFormatTest, PythonReadsTheFileAndRewritesTheSameBytes) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  TempDir dir;
  const std::string path = dir.file(config::kConfigFileName);
  ASSERT_FALSE(config::saveConfig(path, fullRecord()));
  const std::string script = dir.file("rewrite.py");
  // A failed assert in the script gives a nonzero exit status. The replacements pass through two
  // levels of escaping: four backslashes here are two in the script, which stand for one in the
  // output.
  writeFile(script,
            "import base64, json, sys\n"
            "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
            "assert base64.b64decode(d['proxyList'][0]['overviewJson']) == b'{\"model\":\"X1\"}'\n"
            "assert d['proxyList'][0]['portMap'] == {'631': 6310, '9100': 9100, '17625': 8080}\n"
            "assert d['proxyList'][1]['password'] == 'p\"w\\\\d'\n"
            "s = json.dumps(d, indent=4, ensure_ascii=False)\n"
            "for a, b in (('<', '\\\\u003c'), ('>', '\\\\u003e'), ('&', '\\\\u0026'),\n"
            "             ('\\u2028', '\\\\u2028')):\n"
            "    s = s.replace(a, b)\n"
            "sys.stdout.buffer.write(s.encode('utf-8'))\n");
  FILE* p = ::popen(("python3 " + script + " " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Also checks the script's exit status, so a value that Python read differently fails here
  // before the bytes are compared.
  ASSERT_EQ(::pclose(p), 0);
  // Python keeps the keys in the order it read them, so the rewritten text can match byte for
  // byte.
  EXPECT_EQ(out, readFile(path));
}

// ---------------------------------------------------------------------------
// Loading

TEST(ConfigLoadTest, KeysMatchWithoutRegardToCase) {
  const std::string text = R"({
    "AUTOSTART": true, "WarnOffline": true, "connTIMEOUT": 7, "unknown": [1, {"x": 2}],
    "ProxyList": [{
      "DEVICEID": "d", "Password": "k", "connectpolicy": "on_demand",
      "IdleDisconnectSec": 60, "LOCALIP": "127.8.8.9", "Remark": "r", "PORTCHECKED": true,
      "WebPort": 28005, "PortMap": {"631": 6310, "9100": 9100}, "DisableP2p": true,
      "USECOMPRESS": true, "Mems": 3, "OverviewJSON": "QUJD", "extra": "ignored"
    }, {
      "deviceId": "long s and kelvin", "di\u017fableP2P": true, "u\u017feCOMPRESS": true,
      "portchec\u212aed": true
    }]
  })";
  AgentConfigT cfg;
  // The unknown keys, one of them with a nested value, are skipped without failing the load.
  ASSERT_TRUE(config::decodeConfig(text, cfg));
  EXPECT_TRUE(cfg.AutoStart);
  EXPECT_TRUE(cfg.WarnOffline);
  EXPECT_EQ(cfg.ConnTimeout, 7);
  ASSERT_TRUE(cfg.ProxyList);
  ASSERT_EQ(cfg.ProxyList->size(), 2u);
  const ProxyInfoT& p = (*cfg.ProxyList)[0];
  EXPECT_EQ(p.DeviceId, "d");
  EXPECT_EQ(p.DeviceKey, "k");
  EXPECT_EQ(p.ConnectPolicy, "on_demand");
  EXPECT_EQ(p.IdleDisconnectSec, 60);
  EXPECT_EQ(p.LocalIp, "127.8.8.9");
  EXPECT_EQ(p.Remark, "r");
  EXPECT_TRUE(p.PortChecked);
  EXPECT_EQ(p.WebPort, 28005);
  EXPECT_EQ(p.PortMap, (std::map<int, int>{{631, 6310}, {9100, 9100}}));
  EXPECT_TRUE(p.DisableP2P);
  EXPECT_TRUE(p.UseCompress);
  EXPECT_EQ(p.Mems, 3);
  // "QUJD" is the Base64 form of the three bytes ABC.
  EXPECT_EQ(p.OverviewJson, "ABC");
  const ProxyInfoT& q = (*cfg.ProxyList)[1];
  EXPECT_TRUE(q.DisableP2P);
  EXPECT_TRUE(q.UseCompress);
  EXPECT_TRUE(q.PortChecked);
}

// Inputs that are unusual but valid: what each one loads as.
TEST(ConfigLoadTest, TolerantCases) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const AgentConfigT&)> check;
  };
  // Returns a reference into the record passed in; at() throws if the list is empty, which ends
  // the test instead of reading past the end.
  auto first = [](const AgentConfigT& c) -> const ProxyInfoT& { return c.ProxyList->at(0); };
  const std::vector<Case> cases = {
      {"top-level null is an empty record", "null",
       [](const AgentConfigT& c) { EXPECT_EQ(c, AgentConfigT{}); }},
      {"null values keep the zero value",
       R"({"autoStart":null,"connTimeout":null,"proxyList":[{"deviceId":null,"webPort":null}]})",
       [&](const AgentConfigT& c) { EXPECT_EQ(first(c), ProxyInfoT{}); }},
      {"null element is an empty entry", R"({"proxyList":[null]})",
       [&](const AgentConfigT& c) { EXPECT_EQ(first(c), ProxyInfoT{}); }},
      {"later key wins", R"({"connTimeout":1,"CONNTIMEOUT":2})",
       [](const AgentConfigT& c) { EXPECT_EQ(c.ConnTimeout, 2); }},
      {"null map value is 0", R"({"proxyList":[{"portMap":{"631":null,"+9100":5}}]})",
       [&](const AgentConfigT& c) {
         // A key may carry a plus sign, so "+9100" becomes 9100, and a null value is stored as 0
         // rather than dropping the port.
         EXPECT_EQ(first(c).PortMap, (std::map<int, int>{{631, 0}, {9100, 5}}));
       }},
      {"overview as byte values", R"({"proxyList":[{"overviewJson":[65,66,0]}]})",
       [&](const AgentConfigT& c) { EXPECT_EQ(first(c).OverviewJson, std::string("AB\0", 3)); }},
      {"line breaks inside Base64 are skipped", R"({"proxyList":[{"overviewJson":"QU\r\nJD"}]})",
       [&](const AgentConfigT& c) { EXPECT_EQ(first(c).OverviewJson, "ABC"); }},
      {"stray non-UTF-8 byte reads as U+FFFD",
       "{\"proxyList\":[{\"remark\":\"\xB4\xF2\xFF\xC0\"}]}",
       [&](const AgentConfigT& c) {
         // None of the four bytes B4 F2 FF C0 is part of a valid sequence, so each is replaced on
         // its own by the three bytes of U+FFFD.
         EXPECT_EQ(first(c).Remark, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
       }},
      {"negative zero and int limits",
       R"({"connTimeout":-0,"proxyList":[{"webPort":2147483647,"mems":-2147483648}]})",
       [&](const AgentConfigT& c) {
         EXPECT_EQ(c.ConnTimeout, 0);
         EXPECT_EQ(first(c).WebPort, 2147483647);
         // Written as a subtraction because 2147483648 does not fit an int, so the direct literal
         // would have a wider type.
         EXPECT_EQ(first(c).Mems, -2147483647 - 1);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentConfigT cfg;
    ASSERT_TRUE(config::decodeConfig(tc.text, cfg));
    tc.check(cfg);
  }
}

TEST(ConfigLoadTest, BadInputReportsNotOkAndLeavesTheFileAlone) {
  // A valid text to cut short; without its last byte it lacks the closing brace.
  const std::string good = config::encodeConfig(fullRecord());
  // Each text must be refused as a whole, even if earlier keys were fine. The integer limits are
  // exact: 2147483647 loads elsewhere and 2147483648 fails here. Base64 must be padded, so "QQ" is
  // an error. The deeply nested inputs have to end in an ordinary failure instead of exhausting
  // the stack, also below a key that would otherwise be skipped.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"not JSON", "autoStart=true"},
      {"trailing garbage", "{} x"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"top-level array", "[]"},
      {"top-level text", "\"x\""},
      {"bool as text", R"({"autoStart":"true"})"},
      {"bool as number", R"({"warnOffline":1})"},
      {"int as text", R"({"connTimeout":"5"})"},
      {"int with fraction", R"({"connTimeout":1.5})"},
      {"int with exponent", R"({"connTimeout":1e3})"},
      {"int above 32 bits", R"({"connTimeout":2147483648})"},
      {"int below 32 bits", R"({"connTimeout":-2147483649})"},
      {"list as object", R"({"proxyList":{}})"},
      {"entry as text", R"({"proxyList":["dev1"]})"},
      {"id as number", R"({"proxyList":[{"deviceId":5}]})"},
      {"non-numeric portMap key", R"({"proxyList":[{"portMap":{"abc":1}}]})"},
      {"blank in portMap key", R"({"proxyList":[{"portMap":{" 631":1}}]})"},
      {"empty portMap key", R"({"proxyList":[{"portMap":{"":1}}]})"},
      {"portMap key too large", R"({"proxyList":[{"portMap":{"99999999999":1}}]})"},
      {"portMap value as text", R"({"proxyList":[{"portMap":{"631":"631"}}]})"},
      {"portMap as list", R"({"proxyList":[{"portMap":[1]}]})"},
      {"bad Base64", R"({"proxyList":[{"overviewJson":"Q==="}]})"},
      {"Base64 without padding", R"({"proxyList":[{"overviewJson":"QQ"}]})"},
      {"overview byte out of range", R"({"proxyList":[{"overviewJson":[256]}]})"},
      {"overview as number", R"({"proxyList":[{"overviewJson":1}]})"},
      {"control character in text", "{\"proxyList\":[{\"remark\":\"a\x01\"}]}"},
      {"nesting far too deep", std::string(200000, '[') + std::string(200000, ']')},
      {"deep nesting inside unknown key",
       "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}"},
  };
  TempDir dir;
  // A legacy file in the working folder must not be imported over a damaged file.
  writeFile(dir.file("serverConfig.table"), dataFile("legacy_server_config.table"));
  // The legacy file is looked for in the working folder, so the test has to run inside dir for the
  // import to be possible at all.
  CwdGuard cwd(dir.path());
  const std::string path = dir.file(config::kConfigFileName);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    AgentConfigT cfg;
    EXPECT_FALSE(config::decodeConfig(text, cfg));
    writeFile(path, text);
    // The same text through the file: loading reports false with an empty record, and the file
    // keeps its bytes so that its content can still be rescued.
    auto [loaded, ok] = config::loadConfig(path);
    EXPECT_FALSE(ok);
    EXPECT_EQ(loaded, AgentConfigT{});
    EXPECT_EQ(readFile(path), text);
  }
  // The next save replaces the damaged file.
  ASSERT_FALSE(config::saveConfig(path, fullRecord()));
  auto [cfg, ok] = config::loadConfig(path);
  EXPECT_TRUE(ok);
  EXPECT_EQ(cfg, fullRecord());
}

TEST(ConfigLoadTest, MissingFileWithoutLegacyFileCreatesNothing) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  auto [cfg, ok] = config::loadConfig(dir.file(config::kConfigFileName));
  EXPECT_FALSE(ok);
  EXPECT_EQ(cfg, AgentConfigT{});
  // Loading alone must not write a default file.
  EXPECT_TRUE(dir.names().empty());
}

TEST(ConfigLoadTest, UnreadableFileIsNotReplacedByTheLegacyImport) {
  TempDir dir;
  writeFile(dir.file("serverConfig.table"), dataFile("legacy_server_config.table"));
  CwdGuard cwd(dir.path());
  // A folder in place of the file: it exists, but cannot be read as a file.
  std::filesystem::create_directory(dir.file(config::kConfigFileName));
  // The bare name resolves against the working folder, where the legacy table also lies. An import
  // taking place here would have to replace the folder, which the last check rules out.
  auto [cfg, ok] = config::loadConfig(config::kConfigFileName);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(config::kConfigFileName)));
}

// ---------------------------------------------------------------------------
// Policies

TEST(ConfigPolicyTest, NormalizePolicy) {
  // The policy is trimmed, including Unicode spaces, lowered in case and compared as a whole;
  // anything but "on_demand" becomes "keepalive". So "OnDemand" fails for its missing underscore,
  // and the stray byte FF is not trimmed away as a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"on_demand", "on_demand"},
      {"  On_Demand\t", "on_demand"},
      {"ON_DEMAND\r\n", "on_demand"},
      {"\u3000on_demand\u00a0", "on_demand"},  // ideographic and no-break spaces
      {"keepalive", "keepalive"},
      {"", "keepalive"},
      {"always", "keepalive"},
      {"OnDemand", "keepalive"},
      {"on demand", "keepalive"},
      {"on_demand_", "keepalive"},
      {"\xFFon_demand", "keepalive"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(config::normalizePolicy(in), want) << "input: " << in;
  }
}

TEST(ConfigPolicyTest, NormalizeConfigPoliciesAndWhatIsWrittenBack) {
  AgentConfigT cfg;
  ASSERT_TRUE(config::decodeConfig(R"({"proxyList":[
      {"deviceId":"a","connectPolicy":" On_Demand ","idleDisconnectSec":-5},
      {"deviceId":"b"},
      {"deviceId":"c","connectPolicy":"weird","idleDisconnectSec":30}]})",
                                   cfg));
  // Before normalisation an empty policy and a zero idle limit are left out.
  std::string before = config::encodeConfig(cfg);
  EXPECT_EQ(before.find("\"connectPolicy\": \"\""), std::string::npos);
  EXPECT_EQ(before.find("\"idleDisconnectSec\": 0"), std::string::npos);

  config::normalizeConfigPolicies(cfg);
  const auto& list = *cfg.ProxyList;
  EXPECT_EQ(list[0].ConnectPolicy, "on_demand");
  // With on_demand the negative limit -5 is replaced by the default of 1800 seconds.
  EXPECT_EQ(list[0].IdleDisconnectSec, 1800);
  EXPECT_EQ(list[1].ConnectPolicy, "keepalive");
  // Under keepalive the limit is left as it is: 0 stays 0 here and 30 stays 30 in the next entry.
  EXPECT_EQ(list[1].IdleDisconnectSec, 0);
  EXPECT_EQ(list[2].ConnectPolicy, "keepalive");
  EXPECT_EQ(list[2].IdleDisconnectSec, 30);

  std::string after = config::encodeConfig(cfg);
  // The policy is now written, but the idle limit is still 0 and so left out: "localIp" follows
  // "connectPolicy" directly.
  EXPECT_NE(after.find("            \"deviceId\": \"b\",\n"
                       "            \"password\": \"\",\n"
                       "            \"connectPolicy\": \"keepalive\",\n"
                       "            \"localIp\": \"\",\n"),
            std::string::npos)
      << after;
  AgentConfigT none;
  config::normalizeConfigPolicies(none);  // no list: nothing to do
  EXPECT_FALSE(none.ProxyList);
}

// ---------------------------------------------------------------------------
// Saving

// The file holds the device passwords: 0600 when new, an older 0644 file tightened on
// the next save, the owner's own bits kept.
TEST(ConfigSaveTest, NewFileModeExistingModeAndSymlink) {
  TempDir dir;
  const std::string path = dir.file(config::kConfigFileName);
  mode_t oldMask = ::umask(0);
  ASSERT_FALSE(config::saveConfig(path, AgentConfigT{}));
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct Case {
    mode_t before, after;
  };
  for (Case c : {Case{0644, 0600}, Case{0666, 0600}, Case{0400, 0400}, Case{0700, 0700}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_FALSE(config::saveConfig(path, fullRecord()));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // Another local account cannot read it (as root: a child that drops to "nobody").
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      int fd = ::open(path.c_str(), O_RDONLY);
      ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Saving through a link rewrites the file it points to and keeps the link.
  const std::string link = dir.file("link.json");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_FALSE(config::saveConfig(link, AgentConfigT{}));
  struct stat lst {};
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(readFile(path), config::encodeConfig(AgentConfigT{}));
}

TEST(ConfigSaveTest, FailureIsReportedAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The parent folder does not exist. The save must report that and not create the folder.
  EXPECT_TRUE(config::saveConfig(dir.file("missing/agentConfig.json"), AgentConfigT{}));
  EXPECT_TRUE(dir.names().empty());
}

// A save that runs out of space (here: a file size limit in a child process) fails and
// leaves the old file whole, with no temporary file behind.
TEST(ConfigSaveTest, FullDiskLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file(config::kConfigFileName);
  ASSERT_FALSE(config::saveConfig(path, fullRecord()));
  const std::string before = readFile(path);
  const AgentConfigT big = bigRecord(100, "big");
  // Makes sure the record is at least twice the 8192-byte limit set below, so the save can't fit.
  ASSERT_GT(config::encodeConfig(big).size(), 16384u);

  // The limit and the ignored signal apply to the whole process, so they are set in a child. With
  // SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      8192, 8192
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    net::Error err = config::saveConfig(path, big);
    ::_exit(err ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from death by a signal; the exit code is meaningful only for the former.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(readFile(path), before);
  EXPECT_TRUE(tempLeftovers(dir).empty());
}

// The same on a real full file system: a 1 MiB tmpfs, mounted in a mount namespace of
// a child process, filled up to the last block before the save. Once space is free
// again the next save goes through.
TEST(ConfigSaveTest, FullTmpfsLeavesTheOldFileAndRecovers) {
  TempDir dir;
  const std::string mnt = dir.file("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  const AgentConfigT big = bigRecord(100, "big");
  ASSERT_GT(config::encodeConfig(big).size(), 16384u);
  // The child can't report through GoogleTest, so each step that may fail has its own exit code.
  // The codes run on from 77, from kFirstSave at 78 to kRecoveryFailed at 83.
  enum Exit { kOk = 0, kNoMount = 77, kFirstSave, kFillFailed, kSaveWorked, kOldChanged,
              kLeftovers, kRecoveryFailed };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new namespace is made private before the mount, so the tmpfs does not spread to the rest
    // of the system. It goes away with the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      ::_exit(kNoMount);
    const std::string path = mnt + "/" + config::kConfigFileName;
    if (config::saveConfig(path, fullRecord())) ::_exit(kFirstSave);
    const std::string before = readFile(path);
    // Fill every free block.
    const std::string filler = mnt + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(kFillFailed);
    char block[4096] = {};
    // Writes until an error. A short write still counts as progress, and the next one then meets
    // the full disk.
    while (::write(fd, block, sizeof block) > 0) {
    }
    // Read before close, which may change errno. Any other error means the disk was not really
    // filled.
    bool full = errno == ENOSPC;
    ::close(fd);
    if (!full) ::_exit(kFillFailed);
    // The error is the expected result here, so the child gives up when the save succeeds.
    if (!config::saveConfig(path, big)) ::_exit(kSaveWorked);
    if (readFile(path) != before) ::_exit(kOldChanged);
    for (const auto& e : std::filesystem::directory_iterator(mnt)) {
      std::string name = e.path().filename().string();
      // The filler is the test's own file; any third name is a leftover of the failed save.
      if (name != "filler" && name != config::kConfigFileName) ::_exit(kLeftovers);
    }
    ::unlink(filler.c_str());
    AgentConfigT back;
    // Tested from left to right: the save must succeed, the file must decode, and the result must
    // equal the new record.
    if (config::saveConfig(path, big) || !config::decodeConfig(readFile(path), back) ||
        !(back == big))
      ::_exit(kRecoveryFailed);
    ::_exit(kOk);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoMount) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const char* what[] = {"", "", "the first save failed", "the tmpfs did not fill",
                        "the save on a full disk reported success", "the old file changed",
                        "a temporary file was left behind", "the save after freeing space failed"};
  int code = WEXITSTATUS(status);
  // The first two texts are placeholders, so kFirstSave (78) maps to index 2 and kSaveWorked (80)
  // to index 4. Codes outside the range get a general text instead of an index beyond the array.
  EXPECT_EQ(code, kOk) << (code >= kFirstSave && code <= kRecoveryFailed ? what[code - kFirstSave + 2]
                                                                         : "unexpected exit");
}

// Stops the child inside one of its saves. Each save creates its temporary file, which
// inotify reports: the child is stopped at once and is caught when that file is still
// there (the save has not reached its rename). A miss lets it go on, and the next try
// waits for a file made after it, so every try needs new progress of the child (it
// cannot stay stopped at one point outside a save however fast or slow the machine is).
// The bound only ends a test whose saves are never caught.
::testing::AssertionResult stopInsideASave(pid_t pid, int watch, const std::string& dir,
                                           int& tries) {
  const std::string prefix = std::string(".") + config::kConfigFileName + ".tmp-";
  // Files made before this call may be long gone: start from the next one.
  alignas(inotify_event) char buf[16384];
  while (::read(watch, buf, sizeof buf) > 0) {
  }
  for (tries = 1; tries <= 2000; ++tries) {
    std::string made;
    while (made.empty()) {
      pollfd p{watch, POLLIN, 0};
      // Not a timing: a child that makes no file for this long is broken.
      if (::poll(&p, 1, 30000) != 1) return ::testing::AssertionFailure() << "no save for 30 s";
      ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if ((ev->mask & IN_CREATE) && ev->len && std::string(ev->name).rfind(prefix, 0) == 0)
          made = ev->name;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (::kill(pid, SIGSTOP) != 0) return ::testing::AssertionFailure() << "kill SIGSTOP";
    int st = 0;
    if (::waitpid(pid, &st, WUNTRACED) != pid || !WIFSTOPPED(st))
      return ::testing::AssertionFailure() << "the child did not stop";
    if (std::filesystem::exists(dir + "/" + made)) return ::testing::AssertionSuccess();
    if (::kill(pid, SIGCONT) != 0) return ::testing::AssertionFailure() << "kill SIGCONT";
  }
  return ::testing::AssertionFailure() << "never caught the child inside a save";
}

// A process killed at a random moment of a save loop always leaves one whole file: the
// one before or the one after. Every other round the kill is made to land inside a
// save: the child is stopped while its temporary file is there (stopInsideASave).
TEST(ConfigSaveTest, KilledDuringSavesAlwaysLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.file(config::kConfigFileName);
  const AgentConfigT a = bigRecord(300, "a");
  const AgentConfigT b = bigRecord(301, "b");
  ASSERT_FALSE(config::saveConfig(path, a));

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int sawA = 0, sawB = 0, killedMidSave = 0, mostTries = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (unsigned n = 0;; ++n) {
        if (config::saveConfig(path, n % 2 ? a : b)) ::_exit(2);
        if (n == 0) {
          char c = 1;
          if (::write(ready[1], &c, 1) != 1) ::_exit(3);
        }
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the child has finished one save
    ::close(ready[0]);
    bool midSave = round % 2 == 1;
    if (midSave) {
      int tries = 0;
      ::testing::AssertionResult caught = stopInsideASave(pid, watch, dir.path(), tries);
      if (!caught) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      ASSERT_TRUE(caught);
      mostTries = std::max(mostTries, tries);
    } else {
      // Not a wait for a condition: the point is a kill at an arbitrary moment.
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    auto [cfg, ok] = config::loadConfig(path);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(cfg == a || cfg == b);
    (cfg == a ? sawA : sawB)++;
    // Temporary files of killed saves are hidden files beside the configuration (each
    // child's first save removes those of the children before it).
    const auto leftovers = tempLeftovers(dir);
    for (const auto& name : leftovers) {
      EXPECT_EQ(name.rfind(".agentConfig.json.tmp-", 0), 0u) << name;
    }
    if (!leftovers.empty()) ++killedMidSave;
    if (midSave) {
      EXPECT_FALSE(leftovers.empty()) << "the kill must have cut a save short";
    }
  }
  ::close(watch);
  EXPECT_GE(killedMidSave, 15);
  std::printf(
      "kill rounds: %d ended on one record, %d on the other, %d killed mid-save (at most %d "
      "tries to stop one inside a save)\n",
      sawA, sawB, killedMidSave, mostTries);
  // The next save removes what the killed saves left.
  ASSERT_FALSE(config::saveConfig(path, a));
  EXPECT_TRUE(tempLeftovers(dir).empty());
}

TEST(ConfigSaveTest, ConcurrentSavesLeaveOneWholeRecord) {
  TempDir dir;
  const std::string path = dir.file(config::kConfigFileName);
  const AgentConfigT a = bigRecord(20, "a");
  const AgentConfigT b = bigRecord(21, "b");
  // A save also removes old temporary files. Two threads saving at once show that it doesn't take
  // away the file the other is still writing, which would make that save fail.
  auto loop = [&](const AgentConfigT& cfg) {
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(config::saveConfig(path, cfg));
  };
  // std::thread copies its arguments unless they are wrapped, so cref passes the large record by
  // reference. Both records outlive the joins.
  std::thread t1(loop, std::cref(a));
  std::thread t2(loop, std::cref(b));
  t1.join();
  t2.join();
  auto [cfg, ok] = config::loadConfig(path);
  ASSERT_TRUE(ok);
  // Which thread finishes last is open, so either record is right as long as it is whole.
  EXPECT_TRUE(cfg == a || cfg == b);
  EXPECT_TRUE(tempLeftovers(dir).empty());
}

}  // namespace
