#pragma once
// A listener's routing: the datagrams of one UDP socket go to the server connection
// whose connection id they carry; a client's first Initial packet makes a new one.
// Connections wait in `pending` until their handshake completes, then in `ready` until
// listener_accept takes them.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "p2p/quic/quic_udp.h"

namespace aq {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Starts the receive thread on the borrowed socket fd; false with *err filled in.
  bool start(const agent_quic_config& cfg, int fd, agent_quic_error* err);
  // The next connection whose handshake completed (C interface semantics).
  int accept(int64_t deadline, std::shared_ptr<Connection>* out, agent_quic_error* err);
  // Stops accepting; connections not yet accepted are closed.
  void close();
  // Stops the receive thread.
  void stop() { loop_.stop(); }

 private:
  void route(const uint8_t* data, size_t len, const Addr& from, uint64_t now);
  void newConnection(const uint8_t* data, size_t len, const Addr& from, const ngtcp2_pkt_hd& hd,
                     uint64_t now);
  void sweep();
  void addCid(const std::string& cid, Connection* c);
  void onReady(Connection* c);

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  agent_quic_config cfg_{};
  std::string alpn_;
  Addr local_;
  std::map<std::string, std::weak_ptr<Connection>> byCid_;
  std::set<std::shared_ptr<Connection>> pending_;
  std::deque<std::shared_ptr<Connection>> ready_;
  bool closed_ = false;
  ReceiveLoop loop_;
};

// Closes a connection (once) with an application close sent at once; blocked calls
// wake up and fail.
void closeConnection(Connection& c, uint64_t code, const char* reason, size_t reasonLen);

}  // namespace aq
