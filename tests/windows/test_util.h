#pragma once
// Helpers of the Windows tests: Wine detection, names unique to this run, a named event
// that a started program sets, and a temporary folder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace wintest {

// True when the program runs under Wine (ntdll exports wine_get_version).
bool underWine();

// This test program's full path.
std::string selfPath();

// "<prefix>-<process id>-<counter>": unique among the runs on this machine.
std::string uniqueName(const std::string& prefix);

// A named manual-reset event that another program sets with "--signal <name>".
class NamedEvent {
 public:
  explicit NamedEvent(const std::string& name);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  const std::string& name() const { return name_; }
  bool valid() const { return h_ != nullptr; }
  // Waits until the event is set; the long limit only keeps a broken start from
  // hanging the run.
  bool waitSet();

 private:
  std::string name_;
  HANDLE h_;
};

// A fresh folder under the system's temporary folder, removed with what it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits until the process has ended and returns its exit code (-1 when it cannot be
// opened).
int waitForExit(int pid);

// The child modes of the test program (main.cpp): "--signal <event>" sets the event and
// ends; "--signal-and-wait <event>" sets it and waits to be ended; "--exit <code>" ends
// with that code. Returns true when argv asked for one (code is then the exit code).
bool runChildMode(int argc, char** argv, int& code);

}  // namespace wintest
