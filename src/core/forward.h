#pragma once
// Pieces of the local forwarding that stand on their own: the two-way copy and the
// "does something answer here" probe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "net/conn.h"

namespace core {

// Called per chunk with (bytes toward the box, bytes from the box).
using FlowCallback = std::function<void(int64_t, int64_t)>;

// Copies both ways with 16 KiB buffers until either side ends; each direction closes
// the side it writes to when it stops. When either direction fails (not a clean end of
// the stream), the local connection is closed with a reset, never an orderly end. Returns "c1Error ..." for a failure of the
// local-to-remote direction, "c2Error ..." for the other, none for a clean end.
net::Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote,
                      const FlowCallback& flow);

// True when a TCP connection to addr opens within the limit (it is closed at once).
bool canConnectPort(const std::string& addr, std::chrono::milliseconds limit);

}  // namespace core
