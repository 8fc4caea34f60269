// The manual pages the build writes (build/man, from each program's --man) list the same
// options and commands as the program's --help, and have every section a page needs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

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
