#pragma once
// The test broker: TLS on port 9999 of a loopback address, one JSON connect line in,
// one acknowledgement line out, answered from a per-device script, then a relay of
// "tcp://" targets to the simulated box's ports and of "p2p://" targets to the box's
// direct-path peer, which answers the agent's one JSON line with one of its own. Usable in-process by tests and as the
// test_broker program.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"
#include "net/socket.h"
#include "net/sync.h"
#include "net/tls.h"

namespace peers {

// How the broker answers a device's connect line.
enum class BrokerAnswer {
  Accept,         // code "0" with the device's flow record, then relay
  Refuse,         // code/msg from the device entry
  Oversize,       // a line of more than 4096 bytes
  NumericCode,    // {"code":0,...}: a number where a text belongs
  BadTime,        // "premiumTime" that is not RFC 3339
  ExtraAfterAck,  // the acknowledgement and `extra` in one write, then relay
  CloseEarly,     // close without answering
  Garbage,        // a line that is not JSON
  NoNewline,      // a valid acceptance without the newline, then close
  HugeLine,       // 1 MB without newline
  Silent,         // never answer
  ExactLength,    // an acceptance padded to exactly ackLength bytes before its newline
};

struct BrokerDevice {
  std::string password;
  std::string boxHost = "127.0.0.1";  // where "tcp://" targets are relayed to
  BrokerAnswer answer = BrokerAnswer::Accept;
  std::string code;      // for Refuse
  std::string msg;       // for Refuse
  std::string extra;     // for ExtraAfterAck
  size_t ackLength = 0;  // for ExactLength
  core::DeviceInfoT flow;
  std::map<int, int> portRemap;  // box port -> port the simulated box really listens on
  // Where "p2p://" connections are relayed: the box's direct-path peer (a P2PBox
  // control listener, "ip:port"). Empty: the box takes no part in the direct path.
  std::string p2pAddr;
  bool captureWire = false;      // keep the relayed bytes as they crossed the TLS link
  // When set, the connect line is recorded and then left unanswered until the event is
  // set (or the broker stops): a dial that a test holds in flight.
  std::shared_ptr<net::Event> holdUntil;
};

// The bytes of one relayed connection as they crossed the agent-facing link, after the
// acknowledgement (compressed form when the target asked for compression).
struct WireCapture {
  std::string fromAgent;
  std::string toAgent;
};

struct ConnectLine {
  std::string raw;   // the line as received
  std::string peer;  // the address the connection came from ("ip:port")
  std::string client;
  std::string target;
  std::string uuid;
  int version = 0;
};

// Hook for the box's side of compressed relays: given the agent-facing connection,
// return the connection to relay through (the lead wires the codec in).
using CompressWrap = std::function<net::ConnPtr(net::ConnPtr agentSide)>;

class TestBroker {
 public:
  // Sends TLS 1.3 session tickets, as brokers on OpenSSL or Go do, unless the
  // configuration brings its own ticket key or setSessionTickets(false) is called.
  TestBroker(std::string host, net::TlsServerConfig tls, int port = 9999);
  ~TestBroker() { stop(); }

  void setSessionTickets(bool on);
  // Speaks plain TCP instead of TLS, for a TLS terminator (stunnel) in front of it.
  void setPlain(bool on) { plain_ = on; }
  // Dies: every connection it holds is reset, as when the broker process is killed.
  // The listener stays closed.
  void kill();

  void setDevice(const std::string& id, BrokerDevice d);
  void setCompressWrap(CompressWrap w) { compressWrap_ = std::move(w); }
  net::Error start();
  void stop();

  std::string addr() const { return net::joinHostPort(host_, port_); }
  std::vector<ConnectLine> lines();
  std::vector<WireCapture> captures();
  long handshakes() const { return handshakes_.load(); }
  long relays() const { return relays_.load(); }
  long activeRelays() const { return activeRelays_.load(); }

 private:
  void acceptLoop();
  void serve(net::ConnPtr raw);
  // agent: the agent's side as relayed (maybe wrapped); raw: its connection underneath.
  void relay(net::ConnPtr agent, net::ConnPtr box, net::ConnPtr raw);
  void track(const net::ConnPtr& c);
  void untrack(const net::ConnPtr& c);

  std::string host_;
  int port_;
  net::TlsServerConfig tls_;
  bool plain_ = false;
  CompressWrap compressWrap_;
  net::ListenerPtr listener_;
  std::mutex mu_;
  std::map<std::string, BrokerDevice> devices_;
  std::vector<ConnectLine> lines_;
  std::vector<std::shared_ptr<WireCapture>> captures_;
  std::map<net::Conn*, net::ConnPtr> live_;
  std::vector<std::shared_ptr<net::Event>> held_;  // released by stop()
  bool stopped_ = false;
  net::TaskGroup tasks_;
  std::atomic<long> handshakes_{0}, relays_{0}, activeRelays_{0};
};

// Parses "tcp://id:key@host:port?query" or "p2p://id:key@host". False when malformed.
struct ParsedTarget {
  std::string scheme, id, key, host, query;
  int port = 0;
};
bool parseTarget(const std::string& target, ParsedTarget& out);

}  // namespace peers
