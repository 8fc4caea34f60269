/*
 * Loops over short reads until a buffer is full, and serves bytes held in memory before reading
 * from the wrapped connection.
 */
#include <algorithm>
#include <cstring>

#include "net/conn.h"
#include "net/prefixed_conn.h"

namespace net {

Error readFull(Conn& c, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    IoResult r = c.read(p + got, len - got);
    // Bytes already stored in buf are not reported on failure.
    if (r.err) return r.err;
    got += r.n;
  }
  return {};
}

IoResult PrefixedConn::read(void* buf, size_t len) {
  if (offset_ < prefix_.size()) {
    size_t n = std::min(len, prefix_.size() - offset_);
    std::memcpy(buf, prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      // Swapping with an empty string frees the storage, which clear() may keep.
      std::string().swap(prefix_);
      offset_ = 0;
    }
    return {n, {}};
  }
  return inner_->read(buf, len);
}

}  // namespace net
