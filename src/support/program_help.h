#pragma once
// One description of a command-line program, from which both its --help text and its
// manual page are made, so the two cannot tell different stories. Each program keeps
// its description in one table beside its argument parser; the build runs the program
// with the hidden option --man to write the manual page.
#include <string>
#include <vector>

namespace support {

// One entry of a list: "--config PATH" and what it does. In a term, words starting with
// "-" are options (bold in the manual page), words in capitals are placeholders
// (italic); the text is one paragraph.
struct HelpEntry {
  std::string term;
  std::string text;
};

struct ProgramHelp {
  std::string name;                      // "nordwick-ctl"
  std::string summary;                   // one line, the NAME section's
  std::vector<std::string> synopsis;     // the forms after the name: "[options]"
  std::vector<std::string> description;  // paragraphs
  std::vector<HelpEntry> commands;       // empty: the program takes no commands
  std::vector<HelpEntry> options;
  std::vector<HelpEntry> files;
  std::vector<HelpEntry> environment;
  std::vector<HelpEntry> exitStatus;  // term: the status ("0")
  std::vector<HelpEntry> examples;    // term: the command line
  std::vector<std::string> seeAlso;   // "systemctl(1)"
};

// The --help text: usage forms, summary, commands, options, environment and exit
// statuses, wrapped to 80 columns; ends with a line feed. program is the name the
// program was started by.
std::string helpText(const ProgramHelp& help, const std::string& program);

// The manual page (section 1, roff with the man macros): NAME, SYNOPSIS, DESCRIPTION,
// COMMANDS (when there are any), OPTIONS, FILES, ENVIRONMENT, EXIT STATUS, EXAMPLES and
// SEE ALSO. version goes into the page's footer.
std::string manPage(const ProgramHelp& help, const std::string& version);

}  // namespace support
