#pragma once
// A connection for fuzz targets: reads give the input bytes in pieces of the sizes the
// reader asks for, then the end of the stream; writes are accepted and dropped. close()
// from another thread ends reads with the closed error, as the real connections do.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace fuzzing {

class BufferConn : public net::Conn {
 public:
  explicit BufferConn(std::string data) : data_(std::move(data)) {}

  net::IoResult read(void* buf, size_t len) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {0, net::closedError()};
    if (pos_ >= data_.size()) return {0, net::eofError()};
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  net::IoResult write(const void*, size_t len) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {0, net::closedError()};
    written_ += len;
    return {len, {}};
  }
  net::Error close() override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    return {};
  }
  std::string localAddr() const override { return "127.0.0.1:1"; }
  std::string remoteAddr() const override { return "127.0.0.1:2"; }
  void setReadDeadline(net::TimePoint) override {}
  void setWriteDeadline(net::TimePoint) override {}

  size_t consumed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return pos_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

// Stops the fuzzer at once when a property of the parser does not hold: libFuzzer
// reports the abort as a crash with the input that caused it.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzzing
