#pragma once
// The two-way copy with no thread waiting on an idle connection: one thread polls both
// sides, and a direction gets a thread of its own only while its side has data to copy
// (so that a write blocked on one peer never holds up the other direction). An idle
// forwarded connection then costs one thread, not one per direction.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/forward.h"
#include "net/conn.h"

namespace core {

// A copy direction reads into a buffer that starts small and doubles, up to
// kCopyBuffer, while reads fill it: an idle connection holds 1 KiB a direction (none
// at all in the polled copy), a stream soon reads in full blocks.
constexpr size_t kCopyBufferStart = 1024;
constexpr size_t kCopyBuffer = 16384;

inline void countFlow(const FlowCallback& flow, bool upstream, size_t n) {
  if (!flow) return;
  upstream ? flow(static_cast<int64_t>(n), 0) : flow(0, static_cast<int64_t>(n));
}

// The error a write of n bytes ends the copy with, if any.
inline net::Error writePiece(net::IoResult w, size_t n) {
  if (w.err) return w.err;
  if (w.n != n) return {net::ErrKind::Other, "short write"};
  return {};
}

// The error a piece's read ended the copy with: none at the end of the stream.
inline net::Error readEnd(const net::Error& readErr) {
  return readErr.is(net::ErrKind::Eof) ? net::Error{} : readErr;
}

// Called with the error that ended one direction of a copy (none for the end of the
// stream); it ends the side that direction wrote to and returns the error the direction
// ends with.
using CopyEnd = std::function<net::Error(const net::Error&)>;

struct CopyDirection {
  net::Conn& from;
  net::Conn& to;
  bool upstream;  // toward the box (flow counts it as sent)
  FlowCallback flow;
  CopyEnd onEnd;
};

struct PolledCopyResult {
  bool ran = false;  // false: a side cannot be polled (nothing was read or written)
  net::Error upErr, downErr;
};

// Copies up (local -> remote) and down until both directions have ended. Once up has
// ended without an error, a down direction that moved no byte (downBytes) for
// remoteEndIdle gets its source (remote) closed. Returns ran == false at once when
// either source offers no descriptor to poll.
PolledCopyResult copyPolled(const CopyDirection& up, const CopyDirection& down,
                            net::Conn& remote, const std::atomic<uint64_t>& downBytes,
                            std::chrono::milliseconds remoteEndIdle);

}  // namespace core
