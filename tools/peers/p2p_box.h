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
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/sync.h"

namespace peers {

struct P2PBoxOptions {
  // The IP the UDP socket binds to; with no STUN servers the announced address is this
  // IP and the socket's port.
  std::string udpIp = "0.0.0.0";
  // Its port; 0 lets the kernel pick one. The port is bound again for the punch and by
  // the Go peer, so a test that shares the machine with others names one of its own.
  int udpPort = 0;
  std::vector<std::string> stunServers;  // learn the public address from these
  int natType = 0;                       // the "natType" answered
  enum class Mode {
    Punch,   // answer, then punch back
    Silent,  // answer, never punch
    // answer, punch back, then hand the punched UDP port to the Go box peer, which
    // listens for QUIC on it, checks the answer byte and serves the proxy actions
    Quic,
  } mode = Mode::Punch;
  std::chrono::milliseconds punchLimit{5000};
  // Runs fn inside the namespace of the UDP side (empty: the caller's own).
  std::function<void(const std::function<void()>& fn)> inUdpNamespace;
  // Mode::Quic: the Go peer's program, the shared protocol identifier and answer byte,
  // and further arguments for it (e.g. "-key-update-interval", "50").
  std::string quicPeerPath;
  std::string alpnToken;
  int answerByte = 0;
  std::vector<std::string> quicPeerArgs;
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
    int quicPeerPid = -1;    // Mode::Quic: the Go peer serving this exchange
  };
  std::vector<Exchange> exchanges();
  // Waits until n punches have finished (with or without success).
  bool waitPunches(size_t n, net::Duration timeout);

 private:
  void acceptLoop();
  void serve(net::ConnPtr c);
  // Binds the punched address again and starts the Go peer on that socket; returns
  // once the peer listens on it.
  int handOver(const std::string& localAddr, std::string& err);
  // Reads fd until a line that starts with prefix (copying the lines to standard
  // error); false at the end of the output or after limit.
  static bool waitForLine(int fd, const std::string& prefix, std::chrono::milliseconds limit);

  P2PBoxOptions opts_;
  net::ListenerPtr listener_;
  net::Event stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Exchange> exchanges_;
  std::vector<net::ConnPtr> live_;
  std::vector<int> peers_;  // Go peer processes to stop
  std::vector<std::thread> forwarders_;  // copy the peers' output until they end
  size_t punchesDone_ = 0;
  bool stopped_ = false;
  net::TaskGroup tasks_;
};

}  // namespace peers
