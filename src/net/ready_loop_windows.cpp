// The ready loop on Windows: not built yet. Every watch is declined as "not
// descriptor-based", so a connection that has sent nothing waits for its first bytes on
// a worker of its own, as the callers do for connections without a descriptor.
#include "net/ready_loop.h"

namespace net {

ReadyLoop::ReadyLoop() = default;
ReadyLoop::~ReadyLoop() = default;

ReadyLoop& ReadyLoop::process() {
  static ReadyLoop loop;
  return loop;
}

Error ReadyLoop::watch(Conn&, TimePoint, Handler) {
  return {ErrKind::Invalid, "ready loop: not on this system"};
}

size_t ReadyLoop::waiting() const { return 0; }

}  // namespace net
