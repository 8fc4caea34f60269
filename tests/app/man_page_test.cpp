// The manual pages the build writes (build/man, from each program's --man) list the same
// options and commands as the program's --help, and have every section a page needs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "config/agent_config.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> runHelp(const std::string& exe) {
  testsupport::ChildProcess p;
  EXPECT_FALSE(p.start({exe, "--help"}));
  std::vector<std::string> out;
  std::string line;
  while (p.readLine(line, 30s)) out.push_back(line);
  int st = p.wait(30s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << exe << " --help";
  return out;
}

// The option words of a term ("-h, --help" -> -h, --help) and its first word when it
// names a command.
void termWords(const std::string& term, bool command, std::set<std::string>& out) {
  std::istringstream in(term);
  std::string w;
  bool first = true;
  while (in >> w) {
    while (!w.empty() && (w.back() == ',' || w.back() == ']')) w.pop_back();
    if (!w.empty() && w[0] == '[') w.erase(0, 1);
    if ((command && first) || (!command && w.size() > 1 && w[0] == '-')) out.insert(w);
    first = false;
  }
}

// From the --help text: the terms of the list under "<title>:".
std::set<std::string> helpList(const std::vector<std::string>& help, const std::string& title) {
  std::set<std::string> out;
  bool in = false;
  for (const std::string& l : help) {
    if (l == title + ":") {
      in = true;
    } else if (l.empty()) {
      in = false;
    } else if (in && l.size() > 2 && l.compare(0, 2, "  ") == 0 && l[2] != ' ') {
      termWords(l.substr(2, l.find("  ", 2) - 2), title == "Commands", out);
    }
  }
  return out;
}

std::string plain(const std::string& roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] == '\\' && i + 1 < roff.size()) {
      char n = roff[++i];
      if (n == 'f' && i + 1 < roff.size()) {
        ++i;  // \fB \fI \fR
      } else if (n == 'e') {
        out += '\\';
      } else if (n != '&') {
        out += n;  // \- and the like
      }
    } else {
      out += roff[i];
    }
  }
  return out;
}

// From the manual page: the terms (the line after .TP) under ".SH <section>", and the
// sections present.
std::set<std::string> manList(const std::string& page, const std::string& section,
                              std::set<std::string>* sections = nullptr) {
  std::set<std::string> out;
  std::istringstream in(page);
  std::string l;
  bool inSection = false, term = false;
  while (std::getline(in, l)) {
    if (l.rfind(".SH ", 0) == 0) {
      inSection = l.substr(4) == section;
      if (sections) sections->insert(l.substr(4));
      term = false;
    } else if (l == ".TP") {
      term = inSection;
    } else if (term) {
      termWords(plain(l), section == "COMMANDS", out);
      term = false;
    }
  }
  return out;
}

}  // namespace

TEST(ManPage, ListsWhatHelpListsAndTheReverse) {
  struct Program {
    std::string exe;
    std::string page;
    bool commands;
  } programs[] = {
      {testsupport::agentExe(), "nordwick-agent.1", false},
      {testsupport::ctlExe(), "nordwick-ctl.1", true},
  };
  for (const Program& p : programs) {
    SCOPED_TRACE(p.page);
    std::string page = testsupport::readFile(testsupport::binaryDir() + "/man/" + p.page);
    ASSERT_FALSE(page.empty()) << "the build writes " << p.page << " into build/man";
    std::vector<std::string> help = runHelp(p.exe);

    std::set<std::string> sections;
    std::set<std::string> helpOptions = helpList(help, "Options");
    std::set<std::string> pageOptions = manList(page, "OPTIONS", &sections);
    EXPECT_GE(helpOptions.size(), 3u);
    EXPECT_EQ(helpOptions, pageOptions);
    EXPECT_TRUE(helpOptions.count("--help") && helpOptions.count("--version"));
    EXPECT_EQ(helpOptions.count("--man"), 0u) << "--man is the build's, not the user's";

    std::set<std::string> helpCommands = helpList(help, "Commands");
    EXPECT_EQ(helpCommands, manList(page, "COMMANDS"));
    EXPECT_EQ(!helpCommands.empty(), p.commands);

    for (const char* s : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT",
                          "EXIT STATUS", "EXAMPLES"})
      EXPECT_EQ(sections.count(s), 1u) << s;
  }
}

namespace {

// The first word of each term under the given sections of a page (its keys).
std::set<std::string> pageKeys(const std::string& page, const std::set<std::string>& sections) {
  std::set<std::string> out;
  std::istringstream in(page);
  std::string l;
  bool inSection = false, term = false;
  while (std::getline(in, l)) {
    if (l.rfind(".SH ", 0) == 0) {
      inSection = sections.count(l.substr(4)) > 0;
    } else if (l == ".TP") {
      term = inSection;
    } else if (term) {
      std::string t = plain(l);
      out.insert(t.substr(0, t.find(' ')));
      term = false;
    }
  }
  return out;
}

// The key in quotes that follows each place where lead(text, i) accepts position i and
// returns where the quote opens (npos: not a place). Hand-written rather than std::regex,
// whose code GCC 12 warns about (maybe-uninitialized) in the sanitizer builds.
template <typename Lead>
std::set<std::string> quotedKeys(const std::string& text, Lead lead) {
  std::set<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t q = lead(text, i);
    if (q == std::string::npos || q >= text.size() || text[q] != '"') continue;
    size_t end = q + 1;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    if (end < text.size() && text[end] == '"' && end > q + 1) out.insert(text.substr(q + 1, end - q - 1));
  }
  return out;
}

// k == "webport": the device list's decoder compares folded keys.
std::set<std::string> foldedComparisons(const std::string& text) {
  const std::string lead = "k == ";
  return quotedKeys(text, [&](const std::string& t, size_t i) {
    return t.compare(i, lead.size(), lead) == 0 ? i + lead.size() : std::string::npos;
  });
}

// pick(j, "brokerZone", ...), pickInt(j, "...", ...), pickInt<int64_t>(j, "...", ...).
std::set<std::string> pickedKeys(const std::string& text) {
  return quotedKeys(text, [](const std::string& t, size_t i) {
    if (t.compare(i, 4, "pick") != 0 || (i > 0 && std::isalnum(static_cast<unsigned char>(t[i - 1]))))
      return std::string::npos;
    size_t k = i + 4;
    if (t.compare(k, 3, "Int") == 0) k += 3;
    if (k < t.size() && t[k] == '<') {
      size_t close = t.find('>', k);
      if (close == std::string::npos) return std::string::npos;
      k = close + 1;
    }
    const std::string args = "(j, ";
    return t.compare(k, args.size(), args) == 0 ? k + args.size() : std::string::npos;
  });
}

std::set<std::string> lowered(const std::set<std::string>& in) {
  std::set<std::string> out;
  for (std::string k : in) {
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(k);
  }
  return out;
}

}  // namespace

// The section 5 pages of the device list and the settings file name every key the code
// reads, and no other: the keys come from the decoders' sources and from a file the
// agent writes.
TEST(ManPage, FilePagesListEveryKeyTheCodeReads) {
  const std::string src = testsupport::sourceDir();
  const std::string devicesPage = testsupport::readFile(src + "/data/man/agentConfig.json.5");
  const std::string settingsPage = testsupport::readFile(src + "/data/man/agent-settings.json.5");
  ASSERT_FALSE(devicesPage.empty());
  ASSERT_FALSE(settingsPage.empty());
  EXPECT_FALSE(
      testsupport::readFile(testsupport::binaryDir() + "/man/agentConfig.json.5.gz").empty());

  // The device list: the decoder compares folded keys (k == "webport").
  std::set<std::string> documented = pageKeys(devicesPage, {"KEYS", "DEVICE ENTRY KEYS"});
  std::set<std::string> read =
      foldedComparisons(testsupport::readFile(src + "/src/config/agent_config.cpp"));
  EXPECT_GE(read.size(), 17u);
  EXPECT_EQ(lowered(documented), read);
  // Spelled as the agent writes them.
  config::AgentConfigT full;
  full.ProxyList.emplace(1);
  nlohmann::json written = nlohmann::json::parse(config::encodeConfig(full));
  std::set<std::string> writtenKeys;
  for (auto& [k, v] : written.items()) writtenKeys.insert(k);
  for (auto& [k, v] : written["proxyList"][0].items()) writtenKeys.insert(k);
  writtenKeys.insert("connectPolicy");      // left out while empty
  writtenKeys.insert("idleDisconnectSec");  // left out while 0
  EXPECT_EQ(documented, writtenKeys);

  // The settings: read by exact name (pick(j, "brokerZone", ...)).
  std::set<std::string> settingsRead =
      pickedKeys(testsupport::readFile(src + "/src/support/settings.cpp"));
  EXPECT_GE(settingsRead.size(), 20u);
  EXPECT_EQ(pageKeys(settingsPage, {"KEYS"}), settingsRead);
}
