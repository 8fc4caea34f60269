// The one-time import of the older edition's table file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "config/legacy_config_reader.h"
#include "config_test_util.h"

namespace {

using config::AgentConfigT;
using config::ProxyInfoT;
using config::legacy_table::Bound;
using config::legacy_table::TableEntries;
using configtest::CwdGuard;
using configtest::dataFile;
using configtest::readFile;
using configtest::TempDir;
using configtest::writeFile;

// The folder starts without a configuration file, which makes loadConfig turn to the legacy table
// and write the imported record under the name it was given.
TEST(LegacyImportTest, ExampleImportsOnceAndWritesTheConfiguration) {
  TempDir dir;
  writeFile(dir.file("config/serverConfig.table"), dataFile("legacy_server_config.table"));
  // Both the legacy table and the relative configuration name are resolved against the working
  // folder, so this must come before the load.
  CwdGuard cwd(dir.path());

  auto [cfg, ok] = config::loadConfig(config::kConfigFileName);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(cfg.WarnOffline);
  EXPECT_FALSE(cfg.AutoStart);
  EXPECT_EQ(cfg.ConnTimeout, 0);
  ASSERT_TRUE(cfg.ProxyList);
  ASSERT_EQ(cfg.ProxyList->size(), 1u);
  const ProxyInfoT& p = cfg.ProxyList->front();
  EXPECT_EQ(p.DeviceId, "dev1");
  EXPECT_EQ(p.DeviceKey, "");
  EXPECT_EQ(p.LocalIp, "127.8.8.1");
  EXPECT_EQ(p.WebPort, 28000);
  EXPECT_EQ(p.PortMap, (std::map<int, int>{{631, 631}, {9100, 9100}, {9101, 9101}}));
  EXPECT_EQ(p.ConnectPolicy, "");
  EXPECT_EQ(p.IdleDisconnectSec, 0);
  // Compared byte for byte, so a change in the encoder's field order or layout fails here even
  // when the record is the same.
  EXPECT_EQ(readFile(dir.file(config::kConfigFileName)), dataFile("legacy_import_expected.json"));

  // Once written, the configuration wins: a changed legacy file is not read again, and
  // it is left in place.
  writeFile(dir.file("config/serverConfig.table"), "remoteServers={};warnOffine=false");
  // The replaced table has no devices and a false flag, so a record equal to the first one can
  // only have come from the written configuration.
  auto [again, ok2] = config::loadConfig(config::kConfigFileName);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(again, cfg);
  EXPECT_TRUE(std::filesystem::exists(dir.file("config/serverConfig.table")));
}

TEST(LegacyImportTest, FileLookupOrder) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  EXPECT_FALSE(config::tryReadLegacyTable().first);

  // Beside the executable when config/ has none.
  writeFile(dir.file("serverConfig.table"), "remoteServers={[1]={username=\"beside\"}}");
  auto [found, cfg] = config::tryReadLegacyTable();
  ASSERT_TRUE(found);
  ASSERT_TRUE(cfg.ProxyList);
  EXPECT_EQ(cfg.ProxyList->at(0).DeviceId, "beside");

  // config/ first when both exist.
  writeFile(dir.file("config/serverConfig.table"), "remoteServers={[1]={username=\"inner\"}}");
  // The file from the step before is still in place, so this result shows which of the two is
  // preferred.
  auto [found2, cfg2] = config::tryReadLegacyTable();
  ASSERT_TRUE(found2);
  EXPECT_EQ(cfg2.ProxyList->at(0).DeviceId, "inner");
}

// Whole texts and the records they give; blanks are never skipped.
TEST(LegacyImportTest, ParseCases) {
  struct Case {
    const char* name;
    // Blanks around a key count as part of the key. An indented username is therefore not
    // recognised, yet its entry still yields a device with default fields.
    std::string text;
    std::vector<ProxyInfoT> devices;  // empty: ProxyList absent
    // Only the bare word true sets the flag: True and a quoted "true" give false, while the blank
    // in "true ;" is trimmed first.
    bool warnOffline;
  };
  auto dev = [](std::string id, std::string key, std::string ip, int web,
                std::map<int, int> ports) {
    // Fields not set here keep their defaults, so comparing whole records also checks that the
    // parser leaves them alone.
    ProxyInfoT p;
    p.DeviceId = std::move(id);
    p.DeviceKey = std::move(key);
    p.LocalIp = std::move(ip);
    p.WebPort = web;
    p.PortMap = std::move(ports);
    return p;
  };
  const ProxyInfoT example =
      dev("dev1", "", "127.8.8.1", 28000, {{631, 631}, {9100, 9100}, {9101, 9101}});
  const std::string line = dataFile("legacy_server_config.table");
  // An otherPort key is the local port itself, while a usbPort key is added to 9099: [1] gives
  // 9100, [56436] gives 65535 and is kept, [56437] gives 65536 and is skipped. A key that is no
  // number counts as 0, so []=1, x=2 and [abc]=3 all land on port 0 and the last in the text, 3,
  // stays. A value that is no number or does not fit, such as 99999999999, becomes 0 but keeps its
  // entry.
  const std::vector<Case> cases = {
      {"the example", line, {example}, true},
      // The flag's value runs to the next ";" or the end, so a closing brace spoils it.
      {"wrapped in a table", "{" + line + "}", {example}, false},
      {"wrapped in a table, flag ended by ;", "{" + line + ";}\r\n", {example}, true},
      {"blanks and line breaks around keys",
       "remoteServers={\n    [1]={\n        username=\"dev1\";\n        ip = \"127.8.8.1\";\n"
       "        webPort=28000;\n    };\n};\nwarnOffine=true\n",
       {dev("", "", "", 0, {})},
       true},
      {"two devices in file order, escapes and UTF-8",
       "remoteServers={[2]={username=\"b\\\"1\";password=\"p\\x41\\u00e9\";ip=\"127.8.8.2\"};"
       "[1]={username=\"打印机\";webPort=+28001;usbPort={[1]=9100}}};warnOffine=\"true\"",
       {dev("b\"1", "pA\xC3\xA9", "127.8.8.2", 0, {}),
        dev("打印机", "", "", 28001, {{9100, 9100}})},
       false},
      {"bad numbers and short keys",
       "remoteServers={[1]={username=dev1;webPort=abc;otherPort={[]=1;x=2;[abc]=3;[80]=8080;"
       "[81]=99999999999};usbPort={[]=7;[3]=x;[4]= 9103}}};warnOffine=true ;",
       {dev("", "", "", 0, {{0, 3}, {80, 8080}, {81, 0}, {9099, 7}, {9102, 0}, {9103, 0}})},
       true},
      {"local ports outside 0..65535 are skipped, also where base + key overflows an int",
       "remoteServers={[1]={otherPort={[-1]=1;[65535]=2;[65536]=3;[2147483647]=4};"
       "usbPort={[56436]=5;[56437]=6;[2147483647]=7;[-2147483648]=8;[-9099]=9}}}",
       {dev("", "", "", 0, {{0, 9}, {65535, 5}})},
       false},
      {"later equal key wins",
       "remoteServers={[1]={username=\"a\"};[1]={username=\"b\"}}",
       {dev("b", "", "", 0, {})},
       false},
      {"entry that is not a table is skipped",
       "remoteServers={[1]=5;[2]={username=\"x\"}};warnOffine=True",
       {dev("x", "", "", 0, {})},
       false},
      {"usb port overrides other port",
       "remoteServers={[1]={otherPort={[9100]=1};usbPort={[1]=2}}}",
       {dev("", "", "", 0, {{9100, 2}})},
       false},
      {"empty text", "", {}, false},
      {"no remoteServers: nothing else is read", "warnOffine=true", {}, false},
      {"unclosed block", "remoteServers={[1]={username=\"a\"}", {}, false},
      {"unclosed quote", "remoteServers={[1]={username=\"a}};warnOffine=true", {}, false},
      {"unclosed quote inside an entry",
       "remoteServers={[1]={username=\"a\";x={}};[2]={ip=\"b};warnOffine=true",
       {},
       false},
      {"brace without a later closing brace", "remoteServers={", {}, false},
      {"closing brace before the opening one", "remoteServers=}{", {}, false},
      {"quoted value that is not one literal",
       "remoteServers={[1]={username=\"a\" ;password=\"a\"\"b\";ip='c'}}",
       {dev("", "", "", 0, {})},
       false},
  };
  for (const auto& tc : cases) {
    // The fatal assertion below ends the whole test and the remaining cases with it; the trace
    // tells which case it was.
    SCOPED_TRACE(tc.name);
    AgentConfigT cfg = config::parseLegacyTable(tc.text);
    if (tc.devices.empty()) {
      EXPECT_FALSE(cfg.ProxyList);
    } else {
      ASSERT_TRUE(cfg.ProxyList);
      EXPECT_EQ(*cfg.ProxyList, tc.devices);
    }
    EXPECT_EQ(cfg.WarnOffline, tc.warnOffline);
    // No table text in these cases touches the next two fields.
    EXPECT_FALSE(cfg.AutoStart);
    EXPECT_EQ(cfg.ConnTimeout, 0);
  }
}

TEST(LegacyScanTest, LocateQuoteBound) {
  struct Case {
    std::string text;
    size_t from;
    // The bound is half open: first is the index after the opening quote, second the index of the
    // closing one. In a"bc"d the quotes stand at 1 and 4, which gives {2, 4}, and an empty literal
    // gives {1, 1}. A backslash escapes the character after it, so two in a row leave the
    // following quote free to close.
    std::optional<Bound> want;
  };
  const std::vector<Case> cases = {
      {R"(a"bc"d)", 0, Bound{2, 4}},   {R"("a\"b")", 0, Bound{1, 5}},
      {R"("a\\"b")", 0, Bound{1, 4}},  {R"(\"a"b")", 0, Bound{4, 5}},  // the first quote is escaped
      {R"(x"a"y"b")", 4, Bound{6, 7}}, {R"("")", 0, Bound{1, 1}},
      {R"("abc)", 0, std::nullopt},    {"abc", 0, std::nullopt},
      {R"("a")", 9, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(config::legacy_table::locateQuoteBound(tc.text, tc.from), tc.want) << tc.text;
  }
}

TEST(LegacyScanTest, LocateTokenBound) {
  struct Case {
    std::string text;
    // Only the opening character is passed; the matching closing one follows from it.
    char open;
    size_t from;
    // Nested pairs are counted and those inside quotes are not. In {a{b}c} the brace at 4 closes
    // the inner pair, so the bound ends at 6; in x{a"}"b} the quoted brace at 4 is passed over and
    // the bound is {2, 7}. An unclosed quote hides the closing brace, which leaves no bound.
    std::optional<Bound> want;
  };
  const std::vector<Case> cases = {
      {"{a{b}c}", '{', 0, Bound{1, 6}}, {R"(x{a"}"b})", '{', 0, Bound{2, 7}},
      {"[1,[2]]", '[', 0, Bound{1, 6}}, {"{a}{b}", '{', 2, Bound{4, 5}},
      {"{}", '{', 0, Bound{1, 1}},      {"{a", '{', 0, std::nullopt},
      {"abc", '{', 0, std::nullopt},    {R"({"a})", '{', 0, std::nullopt},
      {"{a}", '{', 7, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(config::legacy_table::locateTokenBound(tc.text, tc.open, tc.from), tc.want)
        << tc.text;
  }
}

TEST(LegacyScanTest, GetObjectAndValueByKey) {
  using config::legacy_table::getObjectByKey;
  using config::legacy_table::getValueStrByKey;
  // The result keeps its outer braces, so it can be handed on as a table of its own.
  EXPECT_EQ(getObjectByKey("x={a={1}};y=2", "x"), "{a={1}}");
  // The key is found at any depth, here inside the value of x.
  EXPECT_EQ(getObjectByKey("x={a={1}};y=2", "a"), "{1}");
  EXPECT_EQ(getObjectByKey("x={a={1}};y=2", "y"), "");
  EXPECT_EQ(getObjectByKey("x={a={1}};y=2", "z"), "");
  // The opening brace must follow the key and "=" directly; a blank between them means no match.
  EXPECT_EQ(getObjectByKey("x = {1}", "x"), "");
  EXPECT_EQ(getObjectByKey("x={\"}\"}", "x"), "{\"}\"}");

  EXPECT_EQ(getValueStrByKey("a=1;b=2", "a"), "1");
  EXPECT_EQ(getValueStrByKey("a=1;b=2", "b"), "2");
  // A ";" inside quotes does not end the value. The blanks around it are trimmed, but the quotes
  // stay for unquoteLiteral to take off.
  EXPECT_EQ(getValueStrByKey("a= \"x;y\" ;b=1", "a"), "\"x;y\"");
  EXPECT_EQ(getValueStrByKey("a=\r\n true \n;", "a"), "true");
  // Spaces and line breaks are trimmed, a tab is not.
  EXPECT_EQ(getValueStrByKey("a=\ttrue;", "a"), "\ttrue");
  EXPECT_EQ(getValueStrByKey("a=\"x", "a"), "");
  // An empty value and a missing key give the same result, so a caller cannot tell them apart.
  EXPECT_EQ(getValueStrByKey("a=", "a"), "");
  EXPECT_EQ(getValueStrByKey("a=1", "b"), "");
}

TEST(LegacyScanTest, GetKeyValuePair) {
  struct Case {
    std::string text;
    // Without a closed outer pair of braces, or with an unclosed quote, there is no result at all,
    // whereas {} gives an empty table.
    std::optional<TableEntries> want;
  };
  // Text outside the outer braces is ignored, and a key that never meets "=" is dropped. A further
  // "=" within a value vanishes, so a=b=c gives bc. Unquoted bytes are each taken as one code
  // point and written as UTF-8, so E9 becomes C3 A9, while quoted bytes are copied unchanged.
  const std::vector<Case> cases = {
      {R"({a=1;b="x;y";c={d=2;e=3};})",
       TableEntries{{"a", "1"}, {"b", "\"x;y\""}, {"c", "{d=2;e=3}"}}},
      {"{a=1;a=2;b=3}", TableEntries{{"a", "2"}, {"b", "3"}}},
      {"{k;=v}", TableEntries{{"k", "v"}}},          // ";" outside a value is dropped
      {R"({"q"=1})", TableEntries{{"", "\"q\"1"}}},  // quoted text always goes to the value
      {"{ a = 1 }", TableEntries{{" a ", " 1 "}}},
      {"{a=b=c;}", TableEntries{{"a", "bc"}}},
      {"{a=1;b}", TableEntries{{"a", "1"}}},
      {"{a=}", TableEntries{{"a", ""}}},
      {"x{a=1}y", TableEntries{{"a", "1"}}},
      {"{}", TableEntries{}},
      {"{\xE9=\xFF;\x80=\"\xE9\"}",
       TableEntries{{"\xC3\xA9", "\xC3\xBF"}, {"\xC2\x80", "\"\xE9\""}}},
      {"abc", std::nullopt},
      {"{a=1", std::nullopt},
      {"}{", std::nullopt},
      {R"({a="x})", std::nullopt},
      {"{a={b}", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(config::legacy_table::getKeyValuePair(tc.text), tc.want) << tc.text;
  }
}

TEST(LegacyScanTest, UnquoteLiteral) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("dev1")", "dev1"},
      {R"("")", ""},
      {R"("a\"b")", "a\"b"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\a\b\f\n\r\t\v\\")", "\a\b\f\n\r\t\v\\"},
      {R"("\xff")", "\xFF"},
      {"\"\xE9\"", "\xEF\xBF\xBD"},  // a stray byte becomes U+FFFD
      {"\"打印机\"", "打印机"},
      {"dev1", std::nullopt},
      {R"("dev1)", std::nullopt},
      {R"("dev1" )", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\'")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {"'a'", std::nullopt},
      {"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(config::legacy_table::unquoteLiteral(raw), want) << raw;
  }
}

// Damaged copies of a real table never crash the parser, and whatever it imports can be
// saved and loaded again.
TEST(LegacyImportTest, MutatedTablesAreSafe) {
  const std::string base =
      "{remoteServers={[1]={username=\"dev1\";password=\"a\\\"b\";ip=\"127.8.8.1\";"
      "webPort=28000;otherPort={[631]=631};usbPort={[1]=9100;[2]=9101}};"
      "[2]={username=\"dev2\";ip=\"127.8.8.2\"}};warnOffine=true}";
  // Mostly characters the scanners act on, plus two bytes that are not valid UTF-8 by themselves,
  // so that edits tend to break the structure or the encoding.
  const std::string alphabet = "{}[]\";=\\\xE9\xFF a1";
  // A fixed seed, with plain remainders in place of library distributions, gives the same texts on
  // each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    // One to four edits, each made on the result of the one before.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which lets an insert append; erase and replace have no
      // character there and skip it.
      size_t pos = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(text.begin() + static_cast<long>(pos), c);
          break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1);
          break;
        default:
          if (pos < text.size()) text[pos] = c;
      }
    }
    AgentConfigT cfg = config::parseLegacyTable(text);
    AgentConfigT back;
    // Imported strings may hold arbitrary bytes, and the encoder must still produce text that
    // decodes. The damaged table is printed when it does not.
    ASSERT_TRUE(config::decodeConfig(config::encodeConfig(cfg), back)) << text;
  }
}

}  // namespace
