// The process-wide logger's file half is POSIX code; the Windows test program gives the
// log lines of the code under test to standard error instead.
#include <cstdio>

#include "support/logger.h"

namespace logx {

void writeLine(const std::string& message) { std::fprintf(stderr, "log: %s\n", message.c_str()); }

}  // namespace logx
