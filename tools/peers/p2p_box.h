#pragma once
// The simulated box's side of the direct path. The test broker relays a "p2p://"
// connection to this peer's control listener; the peer reads the agent's one JSON line
// ({"pubAddr", "getNatType"}), opens a UDP socket, learns its public address by STUN
// (or announces the socket's own address), answers {"pubAddr", "natType"} and then
// punches towards the agent's public address from that socket.
//
// Sockets belong to the network namespace of the thread that creates them, so the
// control listener and the UDP side may live in different namespaces (see
// startIn/udpNamespace).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/sync.h"

namespace peers {

struct P2PBoxOptions {
  // The IP the UDP socket binds to; with no STUN servers the announced address is this
  // IP and the socket's port.
  std::string udpIp = "0.0.0.0";
  std::vector<std::string> stunServers;  // learn the public address from these
  int natType = 0;                       // the "natType" answered
  enum class Mode {
    Punch,   // answer, then punch back
    Silent,  // answer, never punch
  } mode = Mode::Punch;
  std::chrono::milliseconds punchLimit{5000};
  // Runs fn inside the namespace of the UDP side (empty: the caller's own).
  std::function<void(const std::function<void()>& fn)> inUdpNamespace;
};

class P2PBox {
 public:
  explicit P2PBox(P2PBoxOptions opts) : opts_(std::move(opts)) {}
  ~P2PBox() { stop(); }
  P2PBox(const P2PBox&) = delete;
  P2PBox& operator=(const P2PBox&) = delete;

  // Listens for relayed exchanges on a numeric address ("127.0.4.1:0" picks a port).
  net::Error start(const std::string& controlAddr);
  void stop();
  std::string controlAddr() const;

  struct Exchange {
    std::string agentLine;   // the agent's JSON line as received
    std::string answerLine;  // what the box answered
    std::string localAddr;   // the box's UDP socket address
    bool punched = false;    // the punch finished
    std::string punchError;  // its error text ("" on success)
  };
  std::vector<Exchange> exchanges();
  // Waits until n punches have finished (with or without success).
  bool waitPunches(size_t n, net::Duration timeout);

 private:
  void acceptLoop();
  void serve(net::ConnPtr c);

  P2PBoxOptions opts_;
  net::ListenerPtr listener_;
  net::Event stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Exchange> exchanges_;
  std::vector<net::ConnPtr> live_;
  size_t punchesDone_ = 0;
  bool stopped_ = false;
  net::TaskGroup tasks_;
};

}  // namespace peers
