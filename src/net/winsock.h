#pragma once
// What the Windows sides of the socket layer share (Windows only): Winsock's start, its
// error codes as Error values and the wake sockets that stand in for a shutdown that
// wakes a waiting WSAPoll.
#include <string>

#include "net/error.h"

namespace net::win {

// Starts Winsock once per process; false when it cannot start.
bool startWinsock();
// An error of Winsock (WSAGetLastError()) as an Error of the matching kind.
Error wsaError(int code, const std::string& op);
// A UDP socket on the loopback address connected to itself: wake() makes it readable
// for good (the byte is never read), so that every WSAPoll that includes it returns.
// -1 when it cannot be made.
int makeWakeSocket();
void wake(int wakeFd);
void closeSocket(int fd);

}  // namespace net::win
