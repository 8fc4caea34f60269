#pragma once
// The broker handshake: TLS to port 9999 of the box's broker, one JSON line naming
// the box, its password and the wanted target, one JSON line back. After a positive
// acknowledgement the same connection carries the raw byte stream of the box's port.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/device.h"
#include "core/outbound_proxy.h"
#include "core/resolver.h"
#include "net/conn.h"
#include "net/tls.h"

namespace core {

// The broker connection time limit (connect, TLS handshake, one line each way).
// Replaced atomically while dials run.
std::chrono::milliseconds brokerConnTimeout();
void setBrokerConnTimeout(std::chrono::milliseconds t);

// "zuduzev-" + the agent's version text; set once at start-up.
std::string clientLabel();
void setClientVersion(const std::string& version);

struct DialResult {
  net::ConnPtr conn;  // open on "ok" and on a refusal; the caller owns and closes it
  DeviceInfoT info;   // the acknowledgement's flow record on "ok", zero otherwise
  StateT state;
  net::Error err;
  bool tlsResumed = false;  // the TLS handshake resumed an earlier session
};

// The acknowledgement line.
struct WrapperConnAck {
  std::string code;
  std::string msg;
  DeviceInfoT info;
};

// Parses an acknowledgement strictly: "code" and "msg" must be strings, counters
// integers, "premiumTime" RFC 3339 text; unknown keys are ignored.
net::Error parseConnAck(const std::string& line, WrapperConnAck& out);
std::string connAckToJson(const WrapperConnAck& ack);

// Maps a refusal to its state by the ordered refusal table.
StateT classifyRefusal(const std::string& code, const std::string& msg);

// "tcp://id:key@0.0.0.0:port[?txCompress=flate&rxCompress=br]" or "p2p://id:key@0.0.0.0".
std::string connectTarget(const std::string& id, const std::string& key, int port, bool compress,
                          const std::string& mode);
// The connect line's JSON text (keys in alphabetical order, <, >, & escaped).
std::string connectRequestJson(const std::string& target, const std::string& machineId = "");
// Replaces the password inside a target with asterisks for log lines.
std::string maskTarget(const std::string& target, const std::string& key);

struct BrokerConfig {
  std::string caFile;  // trust anchors; empty: system store
  int port = 9999;
  std::string machineId;  // the "uuid" of the connect line
  // Resume TLS sessions with brokers that hand out tickets (in memory only).
  bool resumeSessions = true;
  // Wraps the broker socket before TLS starts; tests use it to watch what the dial
  // does to the socket. Null: the socket is used as it is.
  std::function<net::ConnPtr(net::ConnPtr)> wrapSocket;
  // The outbound proxy the broker connections go through (none: direct), hosts that
  // bypass it (the no_proxy list, matched against the broker address and the TLS
  // server name), and a proxy setting that could not be used: then every dial fails
  // with that text rather than going out directly past the proxy.
  OutboundProxy proxy;
  std::string noProxy;
  std::string proxyError;
};

// Dials brokers for devices. One per process in the agent; tests make their own.
class BrokerLink {
 public:
  BrokerLink(BrokerConfig cfg, std::shared_ptr<BrokerResolver> resolver);

  DialResult dialRemote(const std::string& deviceId, const std::string& key, int port,
                        bool compress, const std::string& mode);
  DialResult dialRemoteWithTarget(const std::string& deviceId, const std::string& target,
                                  const std::string& keyForMasking = "");

  // Dials made, dials that failed before the broker's answer (no connection, proxy,
  // TLS, no acknowledgement), and the time of the dials, in microseconds.
  struct DialCounts {
    uint64_t dials = 0, failures = 0, micros = 0;
  };
  DialCounts dialCounts() const {
    return {dials_.load(), dialFailures_.load(), dialMicros_.load()};
  }

  BrokerResolver& resolver() { return *resolver_; }
  const BrokerConfig& config() const { return cfg_; }

 private:
  // True when this dial is to make the first full handshake with endpoint (it must then
  // call firstHandshakeDone); false when a session is remembered by now.
  bool awaitFirstHandshake(const std::string& endpoint);
  // handshook: the TLS handshake was made (a broker that gave no session then hands
  // out none, and its dials no longer wait for each other).
  void firstHandshakeDone(const std::string& endpoint, bool handshook);

  DialResult dialOnce(const std::string& deviceId, const std::string& target,
                      const std::string& keyForMasking);

  BrokerConfig cfg_;
  std::shared_ptr<BrokerResolver> resolver_;
  std::atomic<uint64_t> dials_{0}, dialFailures_{0}, dialMicros_{0};
  std::shared_ptr<net::TlsSessionCache> sessions_;  // null when resumption is off
  // Endpoints whose first full handshake is under way. Many dials at once to a broker
  // with no session remembered (a start-all of many devices) would each make a full
  // handshake; the others wait for the first one's session and resume it.
  struct FirstHandshakes {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> leading;
    std::set<std::string> noSessions;
  };
  std::shared_ptr<FirstHandshakes> first_ = std::make_shared<FirstHandshakes>();
};

// Sends one JSON text and a newline within brokerConnTimeout.
net::Error sendJSON(net::Conn& conn, const std::string& json);
// The same, by a given deadline (a dial's handshake and first send share one).
net::Error sendJSONUntil(net::Conn& conn, const std::string& json, net::TimePoint deadline);

// Reads one line of at most 4096 bytes, the newline included; a line that does not end
// within them is an error. Bytes that arrived after the newline are returned in rest,
// so that they can be handed on to the stream.
struct LineResult {
  std::string line;
  std::string rest;
  net::Error err;
};
LineResult recvJSONRaw(net::Conn& conn);
// limit <= 0 waits without a time limit.
LineResult recvJSONRawWithTimeout(net::Conn& conn, std::chrono::milliseconds limit);
net::Error recvJSON(net::Conn& conn, WrapperConnAck& out, std::string& rest);

}  // namespace core
