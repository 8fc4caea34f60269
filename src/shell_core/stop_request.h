#pragma once
// How the headless program is asked to stop: SIGINT and SIGTERM on Linux; on Windows
// the console's control events (Ctrl+C, Ctrl+Break, the console closed, log-off,
// shut-down). On Linux SIGHUP asks it to reload its configuration.
#include <chrono>

namespace shell {

// Readies the process for stop requests; call before any thread starts (signals are
// blocked so that only waitStopRequest takes them).
void prepareStopRequests();

// What waitStopRequest returns for a reload request (SIGHUP), apart from every stop.
inline constexpr int kReloadRequest = -1;

// Waits up to d for a request: a stop's signal number (SIGINT for Ctrl+C, SIGTERM for
// the others), kReloadRequest for a reload, 0 when none came.
int waitStopRequest(std::chrono::milliseconds d);

// Makes this process's own stop request (the control pipe's "exit").
void requestStop();

// Tells a waiting console close, log-off or shut-down that the stop is done (Windows
// ends the process once its control handler returns).
void stopFinished();

}  // namespace shell
