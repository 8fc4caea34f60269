#pragma once
// LAN discovery: one UDP broadcast probe per local IPv4 network to the boxes'
// discovery port; every answer goes to a caller's handler until the caller stops it.
// At most one discovery runs in the process; a second caller cancels the first.
//
// The interface list is also what the device settings use to check a local address.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/deadline.h"
#include "net/sync.h"

struct ifaddrs;

namespace box {

inline constexpr int kDiscoveryPort = 9000;
inline constexpr size_t kDiscoveryQueueSize = 10;   // answers waiting for the handler
inline constexpr size_t kDiscoveryReadSize = 1024;  // bytes read of one answer

// An IPv4 address with its network mask.
struct IPv4Net {
  std::array<uint8_t, 4> IP{};
  std::array<uint8_t, 4> Mask{};
  std::string ipText() const;
};

// One local IPv4 network.
struct Iface {
  std::array<uint8_t, 4> boardcastIpv4{};  // the network's broadcast address
  IPv4Net IpNet;
  std::string name;  // the interface it belongs to ("lo", "eth0")
  std::string broadcastText() const;
};

// One answer to the probe.
struct UDPDevice {
  std::string LocalIP;   // address of the local interface whose socket got the answer
  std::string RemoteIP;  // the answer's source (the box)
  std::string RawData;   // the payload after Base64 decoding
  std::string password;  // the box API password, for the handler's convenience
  std::string token;     // "token" of RawData as a JSON object, or empty
};

// Gets (localIp, remoteIp, data, password, token) for each answer; returns true to go
// on, false to stop the discovery.
using UdpHandler = std::function<bool(const std::string& localIp, const std::string& remoteIp,
                                      const std::string& data, const std::string& password,
                                      const std::string& token)>;

struct DiscoverOptions {
  int port = kDiscoveryPort;
  // Names of the interfaces probed; empty: all. Tests and confined deployments set
  // "lo" so that no broadcast leaves the machine.
  std::vector<std::string> interfaces;
  std::string password;  // handed to the handler
  // Ends the discovery like the cancel signal; kNoDeadline: none.
  net::TimePoint deadline = net::kNoDeadline;
  // Where the networks come from; empty: GetIfaceList().
  std::function<std::vector<Iface>()> listIfaces;

  // Interfaces and password from the deployment settings, port 9000.
  static DiscoverOptions fromSettings();
};

// All local IPv4 networks, loopback and down interfaces included; empty when the
// system's list cannot be read.
std::vector<Iface> GetIfaceList();

// GetIfaceList over a given source of the system list (getifaddrs form).
using IfaddrsGetFn = int (*)(ifaddrs**);
using IfaddrsFreeFn = void (*)(ifaddrs*);
std::vector<Iface> ifaceListFrom(IfaddrsGetFn get, IfaddrsFreeFn release);

// The networks of the named interfaces, in list order; all when names is empty.
std::vector<Iface> selectIfaces(const std::vector<Iface>& all,
                                const std::vector<std::string>& names);

// Runs a discovery until cancel is set, the deadline passes, the handler returns
// false or another discovery starts; returns when it has ended with every socket
// closed. If one is already running, cancels it and returns at once without calling
// handler. handler may be empty (answers are then only drained).
void StartUdpDiscover(const net::Event& cancel, const UdpHandler& handler);
void StartUdpDiscover(const net::Event& cancel, const UdpHandler& handler,
                      const DiscoverOptions& opts);

// True while a discovery runs.
bool UdpDiscoverRunning();

// Discovery sockets open right now in the process.
int discoverySocketsOpen();

// The probe: Base64 of {"cmd":"Ping"} (20 characters).
std::string probePayload();

// Base64 decoding that keeps what it could decode: on a bad character it returns the
// bytes of the complete four-character groups before it.
std::string decodeAnswer(std::string_view text);

}  // namespace box
