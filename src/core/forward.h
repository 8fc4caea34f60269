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

// How long the remote side may stay silent after the local client ended its side,
// before the copy stops waiting for the remote side to end too.
constexpr std::chrono::milliseconds kRemoteEndIdle{30000};

// Copies both ways (buffers of 1 to 16 KiB, as the reads fill them) until both sides
// have ended. Where both sides can be polled, the calling thread waits on both and a
// direction has a thread only while it has data to copy: an idle connection takes the
// caller's thread alone (see copy_polled.h). The local client's end of the stream ends
// only the remote side's sending direction (closeWrite); the local connection ends once
// the remote side has ended too, or after the remote side stayed silent for
// remoteEndIdle. Once the client's end has been passed on, an orderly
// end of the remote connection is an orderly end even when the compressed stream it
// carried lacks its last block (a relay that does not pass half-closes ends everything
// when the client's end reaches it). When either direction fails (not a clean end of the
// stream), or the local side is closed from outside (Stop), both sides end abruptly
// (abort): the client with a reset, the remote side with a reset and no trailer or
// close_notify, so that neither takes a cut job for a whole one. Returns "c1Error ..."
// for a failure of the local-to-remote direction, "c2Error ..." for the other, none for
// a clean end.
net::Error ioCopyDual(const net::ConnPtr& local, const net::ConnPtr& remote,
                      const FlowCallback& flow,
                      std::chrono::milliseconds remoteEndIdle = kRemoteEndIdle);

// True when a TCP connection to addr opens within the limit (it is closed at once).
bool canConnectPort(const std::string& addr, std::chrono::milliseconds limit);

}  // namespace core
