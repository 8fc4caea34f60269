#pragma once
// The one process-wide logger. Every line starts with the local date and time with
// microseconds ("2024/03/05 14:07:09.123456 "), then the message. Lines from
// different threads never interleave. Until InitLogger succeeds, lines go to stderr.
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "net/error.h"

namespace logx {

// Text form of a value as log lines show it: texts unchanged, errors by their
// message or "<nil>", booleans as true/false, lists in brackets.
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s ? s : ""; }
inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const net::Error& e) { return e.str(); }
inline std::string toText(bool b) { return b ? "true" : "false"; }
inline std::string toText(char c) { return std::string(1, c); }
template <typename T>
  requires std::is_arithmetic_v<T>
std::string toText(T v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
template <typename T>
std::string toText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += toText(v[i]);
  }
  return out + "]";
}

// One argument of a formatted call, kept both as text and, for numbers, as a value
// so that "%.2f", "%d" and "%x" work.
struct FmtArg {
  std::string text;
  bool isNumber = false;
  bool isInteger = false;
  double num = 0;
  long long integer = 0;

  template <typename T>
  FmtArg(const T& v) : text(toText(v)) {  // NOLINT: implicit on purpose
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
      isNumber = true;
      num = static_cast<double>(v);
      isInteger = std::is_integral_v<T>;
      integer = static_cast<long long>(v);
    }
  }
};

// Formats with Go-style verbs: %v %s %d %x %f %.Nf %q %%.
std::string format(const std::string& fmt, const std::vector<FmtArg>& args);

// Levels of a line. Every line of the print and printf calls is an "info" line, so the
// default level ("info") writes exactly what the agent has always written; "warn" and
// "error" keep only lines written at those levels (printAt), "debug" adds the debug
// lines (printAt(Level::Debug), and the broker handshake's lines as with DEBUG=1).
enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };
void setLevel(Level l);
Level level();
// "error", "warn", "info" or "debug" (any case); false for anything else.
bool parseLevel(const std::string& text, Level& out);
const char* levelName(Level l);
// Whether a line of that level is written now.
bool enabled(Level l);

// A file that grows past this many bytes while the process runs is moved to its ".bak"
// name and begun anew (as at start-up); 0 turns it off. Default 10 MiB.
void setRotateBytes(int64_t bytes);

// Writes one line. Control bytes of the message (below 0x20, and 0x7f) are written
// escaped (as \r, \n, \t, \x1b), so no logged value can end a line or forge
// the next one; UTF-8 text passes unchanged. Before InitLogger (or when it failed) the
// line goes to standard error without ever waiting for it: a standard error that takes
// nothing drops lines (a count follows once it takes them again).
void writeLine(const std::string& message);  // an "info" line
void writeLineAt(Level l, const std::string& message);

// The text with its control bytes escaped as writeLine writes them.
std::string escapeControls(std::string_view text);

// Print call: operands joined with single blanks.
template <typename... Args>
void print(const Args&... args) {
  std::string line;
  bool first = true;
  ((line += (first ? "" : " ") + toText(args), first = false), ...);
  writeLine(line);
}

// A print call at a level: written only when the level is enabled.
template <typename... Args>
void printAt(Level l, const Args&... args) {
  if (!enabled(l)) return;
  std::string line;
  bool first = true;
  ((line += (first ? "" : " ") + toText(args), first = false), ...);
  writeLineAt(l, line);
}

// Formatted call. A trailing newline in the format is dropped (one line per call).
template <typename... Args>
void printf(const std::string& fmt, const Args&... args) {
  std::string line = format(fmt, {FmtArg(args)...});
  while (!line.empty() && line.back() == '\n') line.pop_back();
  writeLine(line);
}

// "year/month/day hour:minute:second.micro" in local time.
std::string timestampNow();

// The per-user log folder: <user config folder>/orvane/nordwick/logs. Does not create it.
std::string GetLogDir();

// Sets up the file (and optionally standard output) as the destination. A relative
// folder part is replaced by GetLogDir(); a file over 10 MiB is moved to ".bak" first.
// Standard output never holds up the file or the caller: lines it cannot take at once
// are dropped and counted, and a line with the count follows once it takes lines again.
net::Error InitLogger(const std::string& path, bool alsoToStandardOutput);

// Sends the standard output copy to fd instead (-1: none) after InitLogger; the caller
// keeps fd open while the logger uses it (tests point it at a pipe).
void setStandardOutputSink(int fd);

// Back to the state before InitLogger: lines go to standard error (tests).
void resetLogger();

// The folder the logger actually writes to (empty when the path had no folder part).
std::string LogFolder();

// The file the logger writes to ("" before InitLogger).
std::string LogFile();

// Debug output of the broker handshake is on when DEBUG=1 (read once).
bool debugEnabled();
void setDebugEnabled(bool on);

// Lines are also handed to this observer (tests use it to assert on log lines).
using LineObserver = void (*)(const std::string& line, void* ctx);
void setLineObserver(LineObserver fn, void* ctx);

}  // namespace logx
