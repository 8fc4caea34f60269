#pragma once
// The platform layer: everything the agent needs from the operating system that is not
// plain POSIX sockets. The Linux side is real; a Windows side would sit beside it.
#include <string>

namespace platform {

// Absolute path of the running executable, or empty with err set.
std::string executablePath(std::string& err);
std::string executableDir();

// The machine identifier as a lower-case 8-4-4-4-12 GUID (from /etc/machine-id on
// Linux); empty when it cannot be read.
std::string machineGuid();

// ---- Process set-up (the first calls of main) ---------------------------------------

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending
// the process: standard output may be a pipe whose reader ends at any time. Programs
// started by the agent get the default action back.
void ignoreBrokenPipes();

// Raises the soft limit on open descriptors to the hard limit, so that many connections
// at once do not run out of them. False, with err, when the limit cannot be read or set.
bool raiseOpenFileLimit(std::string& err);

}  // namespace platform
