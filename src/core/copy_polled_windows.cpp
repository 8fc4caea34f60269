// The polled copy on Windows: not yet. Returning ran == false makes the forwarding copy
// each direction on a thread of its own, which works everywhere; an idle connection
// then costs two threads instead of one.
#include "core/copy_polled.h"

namespace core {

PolledCopyResult copyPolled(const CopyDirection& /*up*/, const CopyDirection& /*down*/,
                            net::Conn& /*remote*/, const std::atomic<uint64_t>& /*downBytes*/,
                            std::chrono::milliseconds /*remoteEndIdle*/) {
  return {};
}

}  // namespace core
