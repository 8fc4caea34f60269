#pragma once
// The box peer written in Go (tools/go/boxpeer: quic-go, hashicorp/yamux and msgpack from
// Debian's packages) as a child process, and a TCP service for the box's side of its
// "tcp" streams.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "net/sync.h"
#include "p2p/mux.h"
#include "tests/testsupport/child_process.h"

namespace testsupport {

// Where the build puts the peer, and whether it is there.
std::string goBoxPeerPath();
bool haveGoBoxPeer();

// The reason a test gives when it skips without the peer.
inline constexpr char kNoGoBoxPeer[] =
    "the Go box peer was not built (needs golang-go and the Go packages of scripts/setup.sh)";

class GoBoxPeer {
 public:
  // lineLimit: how long waitLine waits for each output line.
  explicit GoBoxPeer(std::chrono::milliseconds lineLimit = std::chrono::seconds(60))
      : lineLimit_(lineLimit) {}

  // Starts the peer with these arguments.
  net::Error start(const std::vector<std::string>& args);
  // Starts it as a listener (args name the mode and its address) and waits for its
  // "listening <addr>" line; addr() is then that address.
  net::Error listen(const std::vector<std::string>& args);
  // The rest of the next output line that starts with prefix (earlier lines are
  // skipped); "<no line PREFIX>" when the output ends or a line takes too long.
  std::string waitLine(const std::string& prefix);
  const std::string& addr() const { return addr_; }

 private:
  std::chrono::milliseconds lineLimit_;
  ChildProcess proc_;
  std::string addr_;
};

// A TCP service on the box's side: greets with greeting at once (nothing when empty),
// then echoes what each connection sends.
// Writes back what c reads, in reads of up to bufSize bytes, until either way ends; then
// closes c.
void echoUntilEnd(net::Conn& c, size_t bufSize = 64 * 1024);

class GreetingEcho {
 public:
  explicit GreetingEcho(const std::string& host, std::string greeting = "HELLO");
  ~GreetingEcho();
  std::string addr() const { return listener_ ? listener_->addr() : ""; }
  // The listening port; 0 when the service could not start.
  int port() const;

 private:
  net::ListenerPtr listener_;
  net::TaskGroup tasks_;
};

// Accepts n streams that the box peer opens on session; each is echoed on a thread of its
// own (added to echoes, for the caller to join) until it ends. ids gets the streams' ids.
net::Error acceptEchoStreams(p2p::MuxSession& session, int n, std::set<uint32_t>& ids,
                             std::vector<std::thread>& echoes);

}  // namespace testsupport
