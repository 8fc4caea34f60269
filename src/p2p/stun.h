#pragma once
// The STUN client of the direct path: Binding requests in the message format of
// RFC 5389 (magic cookie, SOFTWARE, FINGERPRINT; XOR-MAPPED-ADDRESS read back) with the
// CHANGE-REQUEST tests of RFC 3489 for classifying the NAT in front of this host.
//
// A Client is used by one task at a time and owns no shared state. Failures are
// returned as errors with fixed texts; a request that gets no answer is not an error.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "net/error.h"
#include "net/sync.h"
#include "net/udp.h"

namespace p2p {

// NAT type codes, also sent by the box in the P2P information exchange.
enum NATType : int {
  NATError = 0,
  NATUnknown = 1,
  NATNone = 2,
  NATBlocked = 3,
  NATFull = 4,
  NATSymmetric = 5,
  NATRestricted = 6,
  NATPortRestricted = 7,
  SymmetricUDPFirewall = 8,
};
// "Test failed", "Unknown", "Not behind a NAT", ... ("" for codes outside 0 to 8).
std::string natTypeName(int code);

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;
inline constexpr uint16_t kTypeBindingRequest = 0x0001;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrXorMappedAddressOld = 0x8020;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;

inline constexpr uint8_t kChangeIP = 0x04;
inline constexpr uint8_t kChangePort = 0x02;

inline constexpr size_t kReadSize = 1024;    // one datagram read
inline constexpr size_t kMaxPacket = 65555;  // longest datagram accepted

using TransID = std::array<uint8_t, 16>;  // magic cookie + 12-byte transaction id

// A transport address. family: 1 = IPv4, 2 = IPv6.
struct Host {
  uint16_t family = 0;
  std::string ip;
  uint16_t port = 0;

  // IP, colon, port; an IP with a colon is put in square brackets first.
  std::string TransportAddr() const;
  std::string String() const { return TransportAddr(); }
  bool operator==(const Host& o) const { return ip == o.ip && port == o.port; }
};

// A Host from a numeric "ip:port" text; nullopt when it is not one.
std::optional<Host> hostFromAddr(const std::string& addr);

struct attribute {
  uint16_t types = 0;
  uint16_t length = 0;
  std::string value;  // zero-padded to a multiple of 4
};

struct packet {
  uint16_t types = 0;
  uint16_t length = 0;
  TransID transID{};
  std::vector<attribute> attributes;

  const attribute* find(uint16_t type) const;
};

// The wire form of a Binding request: SOFTWARE, CHANGE-REQUEST when changeFlags is not
// zero (kChangeIP | kChangePort), FINGERPRINT.
std::string bindingRequest(const std::array<uint8_t, 12>& id, const std::string& software,
                           uint8_t changeFlags);
// CRC-32 (IEEE) as FINGERPRINT uses it, before the XOR.
uint32_t crc32(std::string_view data);

// Parses one datagram. Errors: "Received data length too short", "Received data length
// too long", "Received data format mismatch".
net::Error parsePacket(std::string_view data, packet& out);

// Address attribute values: XOR form (with the transaction id) and plain form.
std::optional<Host> xorAddr(const attribute& a, const TransID& id);
std::optional<Host> plainAddr(const attribute& a);

// One matched Binding response.
struct response {
  stun::packet packet;
  std::optional<Host> serverAddr;  // the datagram's source
  std::optional<Host> changedAddr;
  std::optional<Host> mappedAddr;
  std::optional<Host> otherAddr;
  bool identical = false;  // the mapped IP is one of this host's own
};

// Builds the response record from a parsed packet; localIp is the socket's bound IP
// ("0.0.0.0" or "::" for any), used for `identical`.
response makeResponse(const packet& p, const std::string& source, const std::string& localIp);

// True when ip is the IP of a local interface (both families).
bool isLocalInterfaceIp(const std::string& ip);

// Turns a STUN server host name into a numeric IP; numeric texts pass unchanged.
using ResolveFn = std::function<net::Error(const std::string& host, std::string& ip)>;
// Numeric IPs unchanged; names through the operating system's resolver when the
// deployment allows it, else through its public resolvers. A name gives its first IPv4
// address: the sockets of the direct path are IPv4 sockets, so an IPv6 answer listed
// first is passed over (an IPv6-only name is an error).
net::Error resolveWithSettings(const std::string& host, std::string& ip);

// Waits after each transmission of a request: 100, 200, 400, 800 ms, then 1600 ms up
// to 9 transmissions (9.5 s in all).
std::vector<std::chrono::milliseconds> defaultWaits();

struct DiscoverResult {
  int natType = NATError;
  std::optional<Host> mapped;
  net::Error err;
};

class Client {
 public:
  std::string serverAddr;  // "host:port"
  std::string localIP;     // used only when the client opens its own socket
  int localPort = 0;
  std::string softwareName = "StunClient";
  net::UdpSocketPtr conn;  // the caller's socket, or empty
  // Beyond the client's fields: how names are resolved, the retransmission waits, and
  // a signal that ends a running request with a cancellation error.
  ResolveFn resolve = resolveWithSettings;
  std::vector<std::chrono::milliseconds> waits = defaultWaits();
  const net::Event* cancel = nullptr;

  void SetServerAddr(const std::string& addr) { serverAddr = addr; }

  // RFC 3489 tests, or only the mapped address (code 1) when mappedOnly is set.
  DiscoverResult Discover(bool mappedOnly);

 private:
  struct Outcome {
    std::optional<response> resp;
    net::Error err;
  };
  // One Binding request with retransmission to dest; datagrams are taken only from
  // the addresses in acceptFrom.
  Outcome request(net::UdpSocket& sock, const Host& dest, uint8_t changeFlags,
                  const std::vector<Host>& acceptFrom);
  DiscoverResult discoverOn(net::UdpSocket& sock, bool mappedOnly);
};

Client NewClientWithConnection(net::UdpSocketPtr conn);

}  // namespace stun

// The error a cancelled operation of the direct path returns.
net::Error canceledError();

}  // namespace p2p
