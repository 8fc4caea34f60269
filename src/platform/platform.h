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

}  // namespace platform
