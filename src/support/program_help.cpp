#include "support/program_help.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace support {

namespace {

constexpr size_t kWidth = 80;
constexpr size_t kTermColumn = 24;

// Appends text wrapped at kWidth; continuation lines start at column indent.
void wrap(std::string& out, const std::string& text, size_t startColumn, size_t indent) {
  std::istringstream words(text);
  std::string word;
  size_t col = startColumn;
  bool first = true;
  while (words >> word) {
    if (!first && col + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    first = false;
  }
  out += "\n";
}

void list(std::string& out, const std::string& title, const std::vector<HelpEntry>& entries) {
  if (entries.empty()) return;
  out += "\n" + title + ":\n";
  for (const HelpEntry& e : entries) {
    std::string term = "  " + e.term;
    if (term.size() + 2 > kTermColumn) {
      out += term + "\n" + std::string(kTermColumn, ' ');
    } else {
      out += term + std::string(kTermColumn - term.size(), ' ');
    }
    wrap(out, e.text, kTermColumn, kTermColumn);
  }
}

// Text for roff: backslashes and hyphens escaped, a leading "." or "'" made harmless.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

bool isPlaceholder(const std::string& word) {
  bool letter = false;
  for (char c : word) {
    if (std::islower(static_cast<unsigned char>(c))) return false;
    if (std::isupper(static_cast<unsigned char>(c))) letter = true;
  }
  return letter;
}

// A term in fonts: options and literal words bold, placeholders italic, brackets and
// separators plain.
std::string termFonts(const std::string& term) {
  std::string out;
  size_t i = 0;
  while (i < term.size()) {
    char c = term[i];
    if (c == ' ' || c == ',' || c == '[' || c == ']' || c == '|') {
      out += c;
      ++i;
      continue;
    }
    size_t end = term.find_first_of(" ,[]|", i);
    if (end == std::string::npos) end = term.size();
    std::string word = term.substr(i, end - i);
    out += (isPlaceholder(word) ? "\\fI" : "\\fB") + roff(word) + "\\fR";
    i = end;
  }
  return out;
}

enum class TermFont { kWords, kBold, kItalic, kPlain };

void manList(std::string& out, const std::string& section, const std::vector<HelpEntry>& entries,
             TermFont font) {
  if (entries.empty()) return;
  out += ".SH " + section + "\n";
  for (const HelpEntry& e : entries) {
    std::string term = font == TermFont::kWords    ? termFonts(e.term)
                       : font == TermFont::kBold   ? "\\fB" + roff(e.term) + "\\fR"
                       : font == TermFont::kItalic ? "\\fI" + roff(e.term) + "\\fR"
                                                   : roff(e.term);
    out += ".TP\n" + term + "\n" + roff(e.text) + "\n";
  }
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::string helpText(const ProgramHelp& help, const std::string& program) {
  std::string out;
  for (size_t i = 0; i < help.synopsis.size(); ++i)
    out += (i == 0 ? "Usage: " : "       ") + program + " " + help.synopsis[i] + "\n";
  std::string summary = help.summary;
  if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  out += summary + ".\n";
  list(out, "Commands", help.commands);
  list(out, "Options", help.options);
  list(out, "Environment", help.environment);
  list(out, "Exit status", help.exitStatus);
  out += "\nSee man " + help.name + " for the files it uses and examples.\n";
  return out;
}

std::string manPage(const ProgramHelp& help, const std::string& version) {
  std::string out;
  out += ".\\\" Made by " + roff(help.name) + " \\-\\-man from its --help table; do not edit.\n";
  out += ".TH " + upper(help.name) + " 1 \"\" \"" + roff(help.name + " " + version) +
         "\" \"User Commands\"\n";
  out += ".SH NAME\n" + roff(help.name) + " \\- " + roff(help.summary) + "\n";
  out += ".SH SYNOPSIS\n";
  for (size_t i = 0; i < help.synopsis.size(); ++i) {
    if (i > 0) out += ".br\n";
    out += "\\fB" + roff(help.name) + "\\fR " + termFonts(help.synopsis[i]) + "\n";
  }
  out += ".SH DESCRIPTION\n";
  for (size_t i = 0; i < help.description.size(); ++i) {
    if (i > 0) out += ".PP\n";
    out += roff(help.description[i]) + "\n";
  }
  manList(out, "COMMANDS", help.commands, TermFont::kWords);
  manList(out, "OPTIONS", help.options, TermFont::kWords);
  manList(out, "FILES", help.files, TermFont::kItalic);
  manList(out, "ENVIRONMENT", help.environment, TermFont::kBold);
  manList(out, "EXIT STATUS", help.exitStatus, TermFont::kPlain);
  if (!help.examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const HelpEntry& e : help.examples)
      out += ".TP\n\\fB" + roff(e.term) + "\\fR\n" + roff(e.text) + "\n";
  }
  if (!help.seeAlso.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < help.seeAlso.size(); ++i) {
      const std::string& ref = help.seeAlso[i];
      size_t paren = ref.find('(');
      out += ".BR " + roff(ref.substr(0, paren)) + " " + ref.substr(paren == std::string::npos ? ref.size() : paren) +
             (i + 1 < help.seeAlso.size() ? "," : "") + "\n";
    }
  }
  return out;
}

}  // namespace support
