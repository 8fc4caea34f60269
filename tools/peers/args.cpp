/*
 * Handles stop signals synchronously: sigwait needs them blocked, so waitForStopSignal blocks them
 * itself, which changes nothing if blockStopSignals ran earlier.
 */
#include "tools/peers/args.h"

#include <csignal>

namespace peers {

namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopSignal() {
  blockStopSignals();
  sigset_t set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace peers
