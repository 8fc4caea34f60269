#pragma once
// An in-memory connection pair: what one end writes, the other reads. Each direction
// holds at most `capacity` bytes, so a writer blocks like on a socket whose peer does
// not read. Closing an end makes the other end's reads end (EOF) and its writes fail.
#include <utility>

#include "net/conn.h"

namespace testsupport {

std::pair<net::ConnPtr, net::ConnPtr> memPipe(size_t capacity = 1 << 20);

}  // namespace testsupport
