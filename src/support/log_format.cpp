// The Go-style formatting of log lines (logx::format): the same on every system.
#include <cstdio>
#include <cstring>

#include "support/logger.h"

namespace logx {

std::string format(const std::string& fmt, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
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
    if (j >= fmt.size()) {
      out += fmt.substr(i);
      break;
    }
    char verb = fmt[j];
    i = j;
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

}  // namespace logx
