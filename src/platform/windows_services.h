#pragma once
// Windows services that have no counterpart in the common platform interfaces
// (platform.h, system.h): the file version resource, the native machine, the system
// text sent to the update service, the elevated start and bringing a window to the
// front. Implemented in the *_windows.cpp files only. Failures come back as a text in
// err; nothing here throws or logs.
#include <cstdint>
#include <string>

namespace platform {

// The native machine of the system (IMAGE_FILE_MACHINE_*: 0x8664 x64, 0xAA64 ARM64,
// 0x14C x86) as IsWow64Process2 reports it. 0 with err when the system lacks that call
// ("not support IsWow64Process2: ...") or the call fails.
bool nativeMachine(uint16_t& machine, std::string& err);

// The system text of the update query: "NT", the architecture ("arm64", "amd64" or
// "x86"), a dot and the system's version major.minor.build ("NTamd64.10.0.19045").
// The version part is empty when the system's version cannot be read.
std::string systemText();

// The file version of an executable's version resource as "v1.2.3.4". Errors:
// "GetFileVersionInfoSize failed <path>" (no resource, no file), "GetFileVersionInfo
// failed <path>", "VerQueryValueRoot failed".
bool fileVersion(const std::string& path, std::string& version, std::string& err);

// Asks the Windows shell to start file with the verb "runas" (the elevation prompt),
// the parameter text, in folder dir (empty: the current one) with the show mode (1: a
// normal window). Does not wait for the program; a declined prompt is an error.
bool startElevated(const std::string& file, const std::string& params, const std::string& dir,
                   int show, std::string& err);

// Brings the first visible top-level window of this process to the front (restoring
// it when it is minimised). The system grants the foreground only to a process that
// may take it (the second start that asks for it calls AllowSetForegroundWindow before
// it sends its request); otherwise the window flashes in the task bar.
bool bringWindowToFront(std::string& err);

}  // namespace platform
