#pragma once
// The simulated box's LAN discovery responder. It hears probes sent to the loopback
// broadcast address (and to its own address) on the discovery port and answers each
// valid probe ({"cmd":"Ping"} in Base64) from its own address with the Base64 of a JSON
// object, or with raw text that a test chose (to play a box that sends something
// that is not Base64).
//
// Several responders may share the broadcast address and port: each one gets a copy
// of every broadcast probe and answers from its own address.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/error.h"
#include "net/sync.h"

namespace peers {

class DiscoveryResponder {
 public:
  using Json = nlohmann::ordered_json;

  DiscoveryResponder() = default;
  ~DiscoveryResponder() { stop(); }
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // boxIp: the loopback address the box answers from; port: the discovery port;
  // broadcastIp: where broadcast probes arrive (empty: only probes sent to boxIp).
  net::Error start(const std::string& boxIp, int port,
                   const std::string& broadcastIp = "127.255.255.255");
  void stop();
  // Lets start() bind addresses other than loopback. Only for a responder whose thread
  // runs inside a network namespace that the test made (its LAN exists nowhere else).
  void allowLabAddresses() { labAddresses_ = true; }

  // The JSON object answered (sent as Base64). Default: {"model": "simbox"}.
  void setAnswer(Json answer);
  // Sends these bytes unchanged instead of the Base64 answer.
  void setRawAnswer(std::string bytes);

  int probes() const { return probes_.load(); }    // valid probes heard
  int ignored() const { return ignored_.load(); }  // datagrams that were no probe
  int answers() const { return answers_.load(); }
  // Waits until at least n valid probes were heard (false when the deadline passed).
  bool waitProbes(int n, net::TimePoint deadline);

 private:
  void serve();
  void onDatagram(const std::string& payload, const void* from, unsigned fromLen);

  int recvFd_ = -1;  // bound to the broadcast address
  int ownFd_ = -1;   // bound to the box's address; answers go out from here
  int wakeFd_ = -1;
  std::mutex mu_;
  std::condition_variable probeCv_;
  Json answer_ = Json{{"model", "simbox"}};
  std::optional<std::string> rawAnswer_;
  std::atomic<int> probes_{0};
  std::atomic<int> ignored_{0};
  std::atomic<int> answers_{0};
  net::TaskGroup tasks_;
  bool started_ = false;
  bool labAddresses_ = false;
};

}  // namespace peers
