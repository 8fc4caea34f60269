#pragma once
// The direct path's client: a device holds one while a LAN or peer-to-peer path to
// its box is up. Streams opened through it replace broker connections.
#include <string>

#include "net/conn.h"

namespace core {

class ProxyClient {
 public:
  virtual ~ProxyClient() = default;
  // Opens a TCP stream to an address on the box's side ("127.0.0.1:9100").
  virtual net::ConnPtr OpenTCPProxy(const std::string& addr, net::Error& err) = 0;
  // Round trip time of the path in milliseconds, or an error.
  virtual int64_t Ping(net::Error& err) = 0;
  virtual net::Error Close() = 0;
};

}  // namespace core
