#pragma once
// System routines used by the shell and the updater: the start-at-login entry,
// version texts and their comparison, the machine code and system text, MD5 digests,
// finding and ending processes by executable path, starting programs, and the
// byte-count texts of the traffic columns. The machine identity is
// platform::machineGuid (platform/platform.h).
//
// All routines are stateless, report failure through their results and may run on
// any thread. The operating-system side lives in platform/system.h.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/error.h"

namespace support {

// ---- Start at login -----------------------------------------------------------------
// On Linux the entry is an XDG autostart file <config>/autostart/<name>.desktop whose
// command is the executable path, one blank and the arguments.

// How the entry shows in the desktop's start-up list (Name=, Name[zh_CN]=, ...); empty:
// the entry's name.
struct AutoStartLabel {
  std::string name;
  std::vector<std::pair<std::string, std::string>> localized;  // {"zh_CN", "..."}
};

// Enable: writes the entry (path, then " " + arguments when not empty) with the label.
// A path the kernel reports as "<file> (deleted)" (the program file was replaced while
// it ran, by a package upgrade say) is written as <file>; when no such file exists any
// more nothing is written and the result is an error. Disable: removes the entry;
// removing a missing entry returns the system's "not found" error.
net::Error SetAutoStart(const std::string& name, const std::string& path, const std::string& args,
                        bool enable, const AutoStartLabel& label = {});

// True when the entry's command begins with path (exact, case-sensitive; a
// "(deleted)" path as above counts as its file). A missing entry reads as empty: false
// without error. Entries of earlier versions (named after the entry) count the same.
struct AutoStartResult {
  bool enabled = false;
  net::Error err;
};
AutoStartResult IsAutoStart(const std::string& name, const std::string& path);

// ---- Versions and machine -------------------------------------------------------------

// Compares dotted version texts numerically ("v1.5.1.0" == "1.5.1", "1.10" > "1.9");
// parts that are missing or not numbers count as 0. Returns -1, 0 or 1.
int VersionCmp(const std::string& a, const std::string& b);

// "v%d.%d.%d.%d" of an agent executable: the running program's own build version, or
// the version stamp found in another agent executable.
struct VersionResult {
  std::string version;
  net::Error err;
};
VersionResult GetVersionString(const std::string& path);

// The native machine code (0x8664 x64, 0xAA64 ARM64, 0x14C x86, 0x1C4 ARM).
struct MachineResult {
  uint16_t machine = 0;
  net::Error err;
};
MachineResult GetNativeMachine();

// "arm64" on ARM64, otherwise the kernel's processor name ("x86_64", "i686", ...).
std::string GetArch();

// "Linux" + "amd64" | "arm64" | "x86" + "." + kernel version major.minor.patch, for
// example Linuxamd64.6.1.0; the version part is empty when it cannot be read.
std::string GetSystemString();

// ---- Digests ------------------------------------------------------------------------

// MD5 as 32 lower-case hexadecimal digits.
std::string Md5sum(const std::string& data);
struct DigestResult {
  std::string digest;
  net::Error err;
};
DigestResult Md5sumFile(const std::string& path);

// ---- Processes ----------------------------------------------------------------------

struct PidsResult {
  std::vector<pid_t> pids;
  net::Error err;
};
// Ids of the processes whose executable is path (processes that cannot be inspected
// are skipped).
PidsResult FindProcessByExecutable(const std::string& path);

// The executable of a process; an error when it cannot be read.
struct PathResult {
  std::string path;
  net::Error err;
};
PathResult getProcessExecutablePath(pid_t pid);

// Ends a process at once (SIGKILL). Ids below 1 are refused.
net::Error TerminateProcess(pid_t pid);

// Starts file with the parameter text (split like a command line: blanks separate,
// double quotes group, \" is a quote) in folder (empty: the current one), without
// waiting. Elevated: when file is not writable by this user it is started through
// pkexec. show is the window mode of the Windows call and has no effect here.
net::Error RunExeElevated(const std::string& file, const std::string& params,
                          const std::string& folder, int show);

// Starts program with the arguments, does not wait, ignores errors.
void ProcessStartDetached(const std::string& program, const std::vector<std::string>& args);

// Opens an http or https URL in the default browser (xdg-open), without waiting.
net::Error OpenBrowser(const std::string& url);

// ---- Formatting ---------------------------------------------------------------------

// "%dB", "%.2fKB", "%.2fMB" or "%.2fGB" (1024-based).
std::string FormatBytes(int64_t n);

}  // namespace support
