/*
 * Reads a file to its end in blocks of up to 64 KiB and sorts a failed open into absent or
 * unreadable.
 */
#include "config/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace config {

ReadResult readWholeFile(const std::string& path, std::string& out, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return (err == ENOENT || err == ENOTDIR) ? ReadResult::Missing : ReadResult::Failed;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may set errno itself.
      err = errno;
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

}  // namespace config
