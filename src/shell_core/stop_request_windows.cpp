// Stop requests on Windows: a console control handler instead of signals. For the
// console's close, log-off and shut-down Windows ends the process as soon as the
// handler returns, so the handler waits (a few seconds at most, Windows' own limit)
// until the stop is done.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <csignal>
#include <mutex>

#include "net/sync.h"
#include "shell_core/stop_request.h"

namespace shell {

namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  int sig = 0;  // under mu
  net::Event finished;
};

StopState& state() {
  static StopState s;
  return s;
}

void post(int sig) {
  StopState& s = state();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.sig == 0) s.sig = sig;
  }
  s.cv.notify_all();
}

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      post(SIGINT);
      return TRUE;
    case CTRL_BREAK_EVENT:
      post(SIGTERM);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      post(SIGTERM);
      state().finished.waitFor(std::chrono::milliseconds(4500));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepareStopRequests() {
  state();  // made before the handler can run
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

int waitStopRequest(std::chrono::milliseconds d) {
  StopState& s = state();
  std::unique_lock<std::mutex> lk(s.mu);
  s.cv.wait_for(lk, d, [&] { return s.sig != 0; });
  return s.sig;
}

void requestStop() { post(SIGTERM); }

void stopFinished() { state().finished.set(); }

}  // namespace shell
