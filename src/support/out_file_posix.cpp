#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/out_file.h"

namespace support {

OutFile::~OutFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

net::Error OutFile::create(const std::string& path) {
  path_ = path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return net::errnoError(errno, "open " + path);
  handle_ = fd;
  return {};
}

net::Error OutFile::write(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return net::errnoError(errno, "write " + path_);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

net::Error makeTempFolder(std::string& out) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string templ = base + "/downloadXXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return net::errnoError(errno, "mkdtemp " + templ);
  out = buf.data();
  return {};
}

}  // namespace support
