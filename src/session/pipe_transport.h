#pragma once
// The platform side of the local pipes (pipe_posix.cpp, pipe_windows.cpp). The rest of
// pipe.cpp is the same on every platform.
#include <memory>
#include <string>

#include "net/deadline.h"
#include "session/pipe.h"

namespace session::transport {

// Creates the only listener of a pipe address; fails while one exists.
PipeListenResult listen(const std::string& address);

// Connects to a pipe address. A busy listener is retried until the deadline
// (ErrKind::Timeout); no listener is ErrKind::Refused at once.
PipeConn dial(const std::string& address, net::TimePoint deadline);

}  // namespace session::transport
