#pragma once
// The service manager's readiness and watchdog protocol (systemd's sd_notify): one
// datagram of "KEY=value" lines to the unix socket named by NOTIFY_SOCKET ("@" for an
// abstract name). Without NOTIFY_SOCKET every call does nothing, so a program started
// by hand or by a user unit of Type=simple is unaffected. Windows: no-ops.
#include <chrono>
#include <string>

namespace platform {

// Sends state (e.g. "READY=1", "RELOADING=1", "STOPPING=1", "WATCHDOG=1"); false when
// there is no socket or the send failed.
bool serviceNotify(const std::string& state);

// The interval at which the watchdog wants "WATCHDOG=1": half of WATCHDOG_USEC, when
// it is set and meant for this process (WATCHDOG_PID unset or our pid); else zero.
std::chrono::microseconds serviceWatchdogInterval();

}  // namespace platform
