#pragma once
// A scripted STUN server on loopback for tests of the STUN client: four UDP sockets
// (two IPs crossed with two ports) like an RFC 5780 server with an alternate address.
// By default it answers Binding requests as such a server does: from the socket the
// change flags name, with XOR-MAPPED-ADDRESS and OTHER-ADDRESS. A test may replace the
// answer per request to play a misbehaving server or a NAT in front of the client.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/sync.h"
#include "net/udp.h"
#include "p2p/stun.h"

namespace testsupport {

// Builds Binding success responses.
struct StunAnswer {
  p2p::stun::TransID id{};
  std::optional<p2p::stun::Host> xorMapped;     // 0x0020
  std::optional<p2p::stun::Host> xorMappedOld;  // 0x8020
  std::optional<p2p::stun::Host> mapped;        // 0x0001
  std::optional<p2p::stun::Host> changed;       // 0x0005
  std::optional<p2p::stun::Host> other;         // 0x802C
  std::string bytes() const;
};

class StunResponder {
 public:
  // Socket index bits: 2 = the second IP, 1 = the second port. 0 is the primary address.
  struct Request {
    int socket = 0;
    std::string from;
    p2p::stun::packet packet;
    std::string raw;
    uint8_t changeFlags = 0;
  };
  // Returns true when it has answered (or chosen silence); false: the default answer.
  using Script = std::function<bool(const Request& req, StunResponder& self)>;

  StunResponder() = default;
  ~StunResponder() { stop(); }
  net::Error start(const std::string& ip1, const std::string& ip2);
  void stop();

  std::string addr(int socket = 0) const { return sockets_[socket]->localAddr(); }
  p2p::stun::Host host(int socket) const;
  void setScript(Script s);
  // The mapped address reported for a request (default: its source).
  void setMapped(std::function<p2p::stun::Host(const Request&)> fn);

  // The answer a correct server gives: from socket ^ change flags, with the request's
  // source (or the mapped override) and OTHER-ADDRESS.
  void answerDefault(const Request& req);
  void sendFrom(int socket, const std::string& to, const std::string& bytes);

  std::vector<Request> requests();
  size_t requestCount();

 private:
  void serve(int socket);
  net::UdpSocketPtr sockets_[4];
  std::mutex mu_;
  Script script_;
  std::function<p2p::stun::Host(const Request&)> mapped_;
  std::vector<Request> requests_;
  net::TaskGroup tasks_;
  bool started_ = false;
};

}  // namespace testsupport
