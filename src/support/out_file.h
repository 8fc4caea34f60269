#pragma once
// The file a download is written to, and the temporary folder of a download without
// one: the system calls behind them differ between Linux and Windows.
#include <cstddef>
#include <string>

#include "net/error.h"

namespace support {

// A file created (or emptied) for writing; closed by the destructor. On Linux it is
// created executable (mode 0755: downloads are programs), on Windows a program needs no
// such mark.
class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  net::Error create(const std::string& path);
  // Writes all len bytes; path names the file in the error.
  net::Error write(const char* data, size_t len);

 private:
  std::string path_;
  long long handle_ = -1;  // a descriptor, or a HANDLE's value
};

// A new folder of its own under the system's temporary folder.
net::Error makeTempFolder(std::string& out);

}  // namespace support
