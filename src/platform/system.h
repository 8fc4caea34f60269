#pragma once
// Operating-system services for the system utilities: the start-at-login entry,
// kernel facts, processes and detached program starts. Failures come back as a text
// in err (empty on success); nothing here throws or logs.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// ---- Start at login (XDG autostart entries on Linux) --------------------------------

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
std::string autostartDir();

// One argument as a desktop entry's Exec key needs it: quoted when it holds a blank
// or another reserved character, unchanged otherwise.
std::string quoteExecArg(const std::string& arg);

// How an entry shows in the desktop's list of start-up programs: its Name key and
// translations of it (Name[<locale>]). An empty label shows the entry's file name.
struct AutostartLabel {
  std::string name;
  std::vector<std::pair<std::string, std::string>> localized;  // {"zh_CN", "..."}
  // Linux: the program file, written as TryExec so that the entry is skipped once the
  // program is removed; empty: none.
  std::string tryExec;
};

// Writes <dir>/<name>.desktop with the label and the command line as its Exec key (the
// command is taken as already quoted per argument). Names holding "/" or starting with
// "." are refused.
bool writeAutostartEntry(const std::string& name, const AutostartLabel& label,
                         const std::string& command, std::string& err);
// Removes the entry; notFound tells a missing entry apart from other failures.
bool removeAutostartEntry(const std::string& name, bool& notFound, std::string& err);
// Reads the entry's Exec value; found is false (and the result true) when there is
// no entry.
bool readAutostartEntry(const std::string& name, std::string& command, bool& found,
                        std::string& err);

// ---- Kernel -------------------------------------------------------------------------

struct KernelInfo {
  std::string machine;  // "x86_64", "aarch64", ...
  std::string release;  // "6.1.0-18-amd64"
};
bool kernelInfo(KernelInfo& out, std::string& err);

// ---- Processes ----------------------------------------------------------------------

// Ids of all processes visible in /proc.
bool listProcessIds(std::vector<int>& out, std::string& err);
// The executable of a process ("/usr/bin/x", or "/usr/bin/x (deleted)" when replaced).
bool processExecutable(int pid, std::string& out, std::string& err);

// The program file a later start would run, for an executable path as the kernel tells
// it: "/usr/bin/x (deleted)" (the file was replaced, by a package upgrade say, while
// the program ran) is "/usr/bin/x" when such a file exists again, and empty when not;
// any other path is returned as it is.
std::string startablePath(const std::string& executable);
// Sends SIGKILL.
bool killProcess(int pid, std::string& err);

// Starts argv[0] (looked up in PATH when it holds no "/") with argv in folder dir
// (empty: the current one) in a new session, and does not wait for it: the program
// is not this process's child. Fails when the program could not be started.
bool startDetached(const std::vector<std::string>& argv, const std::string& dir, std::string& err);

// Runs argv[0] (looked up in PATH when it holds no "/") with argv and waits for it to
// end. True when it ran to its end (exitCode is its exit status); false with err when
// it could not be started or was ended by a signal.
bool runAndWait(const std::vector<std::string>& argv, int& exitCode, std::string& err);

// True when this process may create files in dir (the permissions and, on Windows,
// the folder's access list; a read-only attribute alone says nothing about a folder).
bool folderWritable(const std::string& dir);

// The broken-down local time of t (localtime_r / localtime_s).
std::tm localTime(std::time_t t);

// Takes group's and others' rights away from a folder of this user's that holds
// secrets (an older one may have been made open). On Windows the per-user folders
// are the user's own already: nothing to do.
void keepFolderPrivate(const std::string& dir);

// mkdir -p: creates every missing folder of dir with mode 0755; false (with err) when
// one cannot be made or dir ends up not being a folder.
bool mkdirAll(const std::string& dir, std::string& err);

// The full path of a program found in PATH, or empty.
std::string findInPath(const std::string& name);

}  // namespace platform
