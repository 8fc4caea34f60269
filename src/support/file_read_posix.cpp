#include "support/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // no FIFOs to wait for where the flag does not exist
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

namespace support {

namespace {
net::Error failure(const std::string& path, const std::string& why) {
  return {net::ErrKind::Other, "read " + path + ": " + why};
}
}  // namespace

ReadResult readWholeFile(const std::string& path, std::string& out, net::Error& err, size_t limit) {
  out.clear();
  err = {};
  if (path.find('\0') != std::string::npos) {
    err = failure(path, "invalid file name");
    return ReadResult::Failed;
  }
  // Non-blocking, so that opening a FIFO without a writer returns at once; what it is
  // is checked on the descriptor, so nothing can swap the file between check and read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    err = failure(path, std::strerror(e));
    return (e == ENOENT || e == ENOTDIR) ? ReadResult::Missing : ReadResult::Failed;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err = failure(path, std::strerror(errno));
    ::close(fd);
    return ReadResult::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    err = failure(path, "not a regular file");
    ::close(fd);
    return ReadResult::Failed;
  }
  auto tooLarge = [&] {
    err = failure(path, "larger than the limit of " + std::to_string(limit) + " bytes");
    ::close(fd);
    return ReadResult::Failed;
  };
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooLarge();
  // The size may change while reading: the limit is kept on what is read, too.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = failure(path, std::strerror(errno));
      ::close(fd);
      out.clear();
      return ReadResult::Failed;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.clear();
      return tooLarge();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

}  // namespace support
