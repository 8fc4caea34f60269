#pragma once
// Reading a whole file of outside input (the configuration, the legacy table, the
// deployment settings, trust anchors) with bounds: only regular files are read, never
// more than a limit, and opening never waits (a FIFO or a device named by mistake or by
// malice must not hang the start or fill the memory). A file that is not there is told
// apart from one that could not be read, so that callers never overwrite the latter.
#include <cstddef>
#include <string>

#include "net/error.h"

namespace support {

// Far above any real configuration (a few KiB per device), far below what would hurt.
constexpr size_t kMaxInputFileBytes = size_t{64} << 20;  // 64 MiB

enum class ReadResult { Ok, Missing, Failed };

// Reads all of `path` into `out`. Missing: no such file. Failed: there, but not a
// regular file, larger than `limit`, or not readable; `err` says which, naming the path.
ReadResult readWholeFile(const std::string& path, std::string& out, net::Error& err,
                         size_t limit = kMaxInputFileBytes);

}  // namespace support
