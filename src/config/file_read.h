#pragma once
// Reading a whole small file (the configuration and the legacy table), telling a file
// that is not there from one that could not be read.

#include <string>

namespace config {

enum class ReadResult { Ok, Missing, Failed };

// Reads all of `path` into `out`; on Missing or Failed, `err` holds the errno.
ReadResult readWholeFile(const std::string& path, std::string& out, int& err);

}  // namespace config
