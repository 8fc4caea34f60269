// The Go-style formatting of log lines (logx::format), the escaping of their control
// bytes and the levels: the same on every system.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "support/logger.h"

namespace logx {

namespace {
// Highest level number still written: at the default Info (2), Error (0), Warn (1) and Info pass
// and Debug (3) does not. Atomic because enabled() reads it without a lock while another thread
// may call setLevel.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Bytes a log line shows escaped: every C0 control (line feed and tab included, as a
// log line is one line) and DEL. Bytes from 0x80 up pass, so UTF-8 texts stay readable.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
}  // namespace

std::string escapeControls(std::string_view text) {
  // Text without control bytes, the usual case, is returned as a plain copy; otherwise the part
  // before the first one is copied in one go.
  size_t i = 0;
  while (i < text.size() && !isControl(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and count as controls.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // Two hex digits, high half first: 0x1b becomes \x1b.
        static const char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
  }
  return out;
}


// Arguments are used up in order, one for each verb except %%; surplus ones are ignored.
std::string format(const std::string& fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end is copied as text.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    // flags, width, precision
    std::string spec = "%";
    while (j < fmt.size() && std::strchr("+-# 0123456789.", fmt[j])) spec += fmt[j++];
    // The format ended before a verb: the unfinished piece, such as "%5", is shown as written and
    // uses no argument.
    if (j >= fmt.size()) {
      out += fmt.substr(i);
      break;
    }
    char verb = fmt[j];
    i = j;
    // Too few arguments leave a visible mark instead of reading past the list: %d gives
    // %!d(MISSING).
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    char buf[128];
    switch (verb) {
      case 'f':
      case 'g':
      case 'e':
        if (a.isNumber) {
          std::snprintf(buf, sizeof(buf), (spec + verb).c_str(), a.num);
          out += buf;
        } else {
          out += a.text;
        }
        break;
      case 'd':
        if (a.isNumber) {
          // The stored value is a long long, so "%5d" is passed on as "%5lld"; a fraction is cut
          // toward zero, 2.9 giving 2.
          std::snprintf(buf, sizeof(buf), (spec + "lld").c_str(),
                        a.isInteger ? a.integer : static_cast<long long>(a.num));
          out += buf;
        } else {
          out += a.text;
        }
        break;
      case 'x':
      case 'X':
        if (a.isInteger) {
          std::snprintf(buf, sizeof(buf), (spec + "ll" + verb).c_str(), a.integer);
          out += buf;
        } else {
          // Anything but an integer is dumped byte by byte from its text, "AB" giving 4142,
          // without flags or width.
          for (unsigned char ch : a.text) {
            std::snprintf(buf, sizeof(buf), verb == 'x' ? "%02x" : "%02X", ch);
            out += buf;
          }
        }
        break;
      case 'q':
        out += '"' + a.text + '"';
        break;
      default:  // v, s and anything else: the default text form
        out += a.text;
        break;
    }
  }
  return out;
}

void setLevel(Level l) { g_level.store(static_cast<int>(l)); }
Level level() { return static_cast<Level>(g_level.load()); }
bool enabled(Level l) { return static_cast<int>(l) <= g_level.load(); }

// Compares in lower case with levelName's own words, so "WARN" matches; out is left as it was when
// nothing does.
bool parseLevel(const std::string& text, Level& out) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug})
    if (t == levelName(l)) {
      out = l;
      return true;
    }
  return false;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  // Reached only by a value outside the enum.
  return "info";
}

}  // namespace logx
