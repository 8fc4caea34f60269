#pragma once
// The transport a peer-to-peer proxy client runs over: one ordered byte stream to the
// box (a QUIC stream in the product; tests may supply other streams).
#include <cstddef>
#include <string>

#include "net/conn.h"

namespace p2p {

struct TransportStream {
  net::ConnPtr stream;
  net::Error err;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Dialling role: connects, opens the stream, writes the answer byte.
  virtual TransportStream DialRemote() = 0;
  // Listening role.
  virtual net::Error StartListen() = 0;
  virtual TransportStream Accept() = 0;
  // One read straight from the socket below the transport.
  virtual net::IoResult RawRead(void* buf, size_t len) = 0;
  virtual net::Error CloseWithReason(const std::string& reason) = 0;
  net::Error Close() { return CloseWithReason(""); }
};

}  // namespace p2p
