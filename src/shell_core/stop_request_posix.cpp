#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "shell_core/stop_request.h"

namespace shell {

namespace {
// Blocked in every thread and taken by waitStopRequest with sigtimedwait: no handler
// runs, so nothing needs to be safe inside one.
sigset_t stopSignalSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}
}  // namespace

void prepareStopRequests() {
  sigset_t s = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

int waitStopRequest(std::chrono::milliseconds d) {
  sigset_t s = stopSignalSet();
  timespec tick{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
  int sig = sigtimedwait(&s, nullptr, &tick);
  if (sig == SIGHUP) return kReloadRequest;
  return sig == SIGINT || sig == SIGTERM ? sig : 0;
}

void requestStop() { ::kill(::getpid(), SIGTERM); }

void stopFinished() {}

}  // namespace shell
