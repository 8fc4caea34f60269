#pragma once
// A connection together with bytes already read from it: reads return the prefix
// first, then data from the connection. Everything else acts on the connection.
#include <mutex>
#include <string>

#include "net/conn.h"

namespace net {

class PrefixedConn : public ForwardingConn {
 public:
  PrefixedConn(ConnPtr inner, std::string prefix)
      : ForwardingConn(std::move(inner)), prefix_(std::move(prefix)) {}
  IoResult read(void* buf, size_t len) override;
  std::unique_ptr<ReadWait> readWait() override { return inner_->readWait(); }
  bool readBuffered() override { return offset_ < prefix_.size() || inner_->readBuffered(); }

 private:
  std::string prefix_;
  size_t offset_ = 0;  // touched by the single reading thread only
};

}  // namespace net
