#include "p2p/stun.h"

#include <gnutls/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/resolver.h"
#include "net/inet.h"
#include "net/socket.h"
#include "support/netutil.h"
#include "support/settings.h"

namespace p2p {

// The code is the index into the table, so the order of the names must follow the numbering of the
// NAT codes: 4 gives "Full cone NAT". A code outside 0 to 8 gives an empty string.
std::string natTypeName(int code) {
  static const char* const kNames[] = {
      "Test failed",           "Unknown",       "Not behind a NAT", "UDP is blocked",
      "Full cone NAT",         "Symmetric NAT", "Restricted NAT",   "Port restricted NAT",
      "Symmetric UDP firewall"};
  if (code < 0 || code > 8) return "";
  return kNames[code];
}

net::Error canceledError() { return {net::ErrKind::Other, "context canceled"}; }

namespace stun {

namespace {

// Appends in network byte order: 0x0102 goes out as 01 02.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}
// The caller must make sure that at + 1 is inside the data. The casts to uint8_t keep a byte of
// 0x80 or more from being sign-extended into the high half.
uint16_t get16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]));
}
// Overwrites two bytes that must already exist; bindingRequest uses it to fill in the length
// afterwards.
void set16(std::string& d, size_t at, uint16_t v) {
  d[at] = static_cast<char>(v >> 8);
  d[at + 1] = static_cast<char>(v & 0xff);
}
// Rounds up to the next multiple of 4: 10 becomes 12, while 12 stays 12.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// The caller supplies 4 bytes for AF_INET or 16 for AF_INET6. The zeroed buffer makes the result
// an empty string if the conversion fails.
std::string ipText(int family, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, buf, sizeof(buf));
  return buf;
}

// The IP of a numeric text in a canonical form, so "::ffff:1.2.3.4"-style texts compare.
std::string canonicalIp(const std::string& ip) {
  uint8_t b[16];
  if (net::parseIpText(AF_INET, ip, b)) return ipText(AF_INET, b);
  if (net::parseIpText(AF_INET6, ip, b)) return ipText(AF_INET6, b);
  return ip;
}

bool isUnspecified(const std::string& ip) { return ip == "0.0.0.0" || ip == "::" || ip.empty(); }

std::array<uint8_t, 12> newTransactionId() {
  // GnuTLS's generator (the system's randomness behind it on every system).
  std::array<uint8_t, 12> id{};
  while (gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size()) != 0) {
  }
  return id;
}

}  // namespace

std::string Host::TransportAddr() const { return net::joinHostPort(ip, port); }

std::optional<Host> hostFromAddr(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!net::splitHostPort(addr, host, port)) return std::nullopt;
  uint8_t b[16];
  Host h;
  h.port = static_cast<uint16_t>(port);
  if (net::parseIpText(AF_INET, host, b)) {
    h.family = 1;
    h.ip = ipText(AF_INET, b);
  } else if (net::parseIpText(AF_INET6, host, b)) {
    h.family = 2;
    h.ip = ipText(AF_INET6, b);
  } else {
    return std::nullopt;
  }
  return h;
}

// The first attribute of a type wins if it occurs twice. The pointer refers into the packet and is
// valid only while the packet lives and its list is unchanged.
const attribute* packet::find(uint16_t type) const {
  for (const attribute& a : attributes)
    if (a.types == type) return &a;
  return nullptr;
}

uint32_t crc32(std::string_view data) {
  // The inner call, with a null buffer, returns zlib's starting value for the checksum.
  return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0),
                                       reinterpret_cast<const Bytef*>(data.data()),
                                       static_cast<uInt>(data.size())));
}

// Lays out a 20-byte header, SOFTWARE, CHANGE-REQUEST if flags are given, and FINGERPRINT last.
// For "StunClient" without flags that is 20 + 16 + 8 = 44 bytes.
std::string bindingRequest(const std::array<uint8_t, 12>& id, const std::string& software,
                           uint8_t changeFlags) {
  std::string m;
  put16(m, kTypeBindingRequest);
  put16(m, 0);  // length, set below
  put32(m, kMagicCookie);
  m.append(reinterpret_cast<const char*>(id.data()), id.size());

  // SOFTWARE: its length field carries the padded length.
  std::string sw = software;
  sw.resize(padded(sw.size()), '\0');
  put16(m, kAttrSoftware);
  put16(m, static_cast<uint16_t>(sw.size()));
  m += sw;

  if (changeFlags != 0) {
    put16(m, kAttrChangeRequest);
    put16(m, 4);
    put32(m, changeFlags);
  }

  // FINGERPRINT over everything before it, with the length already counting it.
  set16(m, 2, static_cast<uint16_t>(m.size() - 20 + 8));
  uint32_t fp = crc32(m) ^ kFingerprintXor;
  put16(m, kAttrFingerprint);
  put16(m, 4);
  put32(m, fp);
  return m;
}

// Builds the result in a local packet and moves it to out at the end, so out is untouched on an
// error. The walk over the attributes is bounded by the size of the data, not by the header's
// length field.
net::Error parsePacket(std::string_view data, packet& out) {
  if (data.size() < 20) return {net::ErrKind::Invalid, "Received data length too short"};
  if (data.size() > kMaxPacket) return {net::ErrKind::Invalid, "Received data length too long"};
  packet p;
  p.types = get16(data, 0);
  p.length = get16(data, 2);
  // These 16 bytes are the magic cookie and the 12-byte id together, the form that request
  // compares and xorAddr uses as its key.
  std::memcpy(p.transID.data(), data.data() + 4, 16);
  size_t pos = 20;
  // A tail of fewer than 4 bytes cannot hold an attribute header and is ignored.
  while (pos + 4 <= data.size()) {
    attribute a;
    a.types = get16(data, pos);
    a.length = get16(data, pos + 2);
    if (pos + 4 + a.length > data.size())
      return {net::ErrKind::Invalid, "Received data format mismatch"};
    a.value.assign(data.substr(pos + 4, a.length));
    // The value is stored with zero padding while length keeps the number from the wire. A length
    // of 5 gives 8 bytes of value and moves pos on by 12. A last attribute without its padding is
    // accepted, since the loop then simply ends.
    a.value.resize(padded(a.length), '\0');
    pos += 4 + a.value.size();
    p.attributes.push_back(std::move(a));
  }
  out = std::move(p);
  return {};
}

// Undoes the XOR with the start of the transaction id: if that begins 0x21 0x12, a stored port of
// 0x3326 becomes 0x1234. In the value, byte 1 is the family, bytes 2 and 3 the port, and the
// address follows.
std::optional<Host> xorAddr(const attribute& a, const TransID& id) {
  const std::string& v = a.value;
  if (v.size() < 8) return std::nullopt;
  Host h;
  h.family = static_cast<uint8_t>(v[1]);
  h.port = get16(v, 2) ^ static_cast<uint16_t>(id[0] << 8 | id[1]);
  // A family other than 1 is read as a 16-byte address, so the next check then demands 20 bytes of
  // value.
  size_t n = h.family == 1 ? 4 : 16;
  if (v.size() < 4 + n) return std::nullopt;
  uint8_t ip[16];
  for (size_t i = 0; i < n; ++i) ip[i] = static_cast<uint8_t>(v[4 + i]) ^ id[i];
  h.ip = ipText(n == 4 ? AF_INET : AF_INET6, ip);
  return h;
}

std::optional<Host> plainAddr(const attribute& a) {
  const std::string& v = a.value;
  if (v.size() < 8) return std::nullopt;
  Host h;
  h.family = static_cast<uint8_t>(v[1]);
  h.port = get16(v, 2);
  // For a family other than 1 the size of the value decides: 8 bytes hold an IPv4 address, 20 an
  // IPv6 one, and other sizes are refused.
  size_t n = h.family == 1 ? 4 : v.size() - 4;
  if (n != 4 && n != 16) return std::nullopt;
  h.ip = ipText(n == 4 ? AF_INET : AF_INET6, reinterpret_cast<const uint8_t*>(v.data() + 4));
  return h;
}

// Takes the mapped address from the XOR forms first, because some NATs rewrite plain addresses
// they find inside a packet. The first of the three attributes that is present decides, even if it
// does not decode.
response makeResponse(const packet& p, const std::string& source, const std::string& localIp) {
  response r;
  r.packet = p;
  r.serverAddr = hostFromAddr(source);
  if (const attribute* a = p.find(kAttrXorMappedAddress)) {
    r.mappedAddr = xorAddr(*a, p.transID);
  } else if (const attribute* b = p.find(kAttrXorMappedAddressOld)) {
    r.mappedAddr = xorAddr(*b, p.transID);
  } else if (const attribute* c = p.find(kAttrMappedAddress)) {
    r.mappedAddr = plainAddr(*c);
  }
  if (const attribute* a = p.find(kAttrChangedAddress)) r.changedAddr = plainAddr(*a);
  if (const attribute* a = p.find(kAttrOtherAddress)) r.otherAddr = plainAddr(*a);
  if (r.mappedAddr) {
    std::string local = canonicalIp(localIp);
    // A socket bound to the wildcard address has no single local IP, so the mapped IP is looked
    // for among the interfaces instead. Ports are not compared.
    r.identical =
        isUnspecified(local) ? isLocalInterfaceIp(r.mappedAddr->ip) : r.mappedAddr->ip == local;
  }
  return r;
}

namespace {

net::Error noIPv4(const std::string& host, const std::string& where) {
  return {net::ErrKind::Dns, "lookup " + host + where + ": no IPv4 address"};
}

// The operating system's resolver, asked for IPv4 addresses only.
net::Error systemLookupIPv4(const std::string& host, std::string& ip) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (res) freeaddrinfo(res);
    return {net::ErrKind::Dns, "lookup " + host + ": " + net::lookupErrorText(rc)};
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    ip = ipText(AF_INET, reinterpret_cast<const uint8_t*>(
                             &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr));
    freeaddrinfo(res);
    return {};
  }
  freeaddrinfo(res);
  return noIPv4(host, "");
}

// One public resolver; the first IPv4 address of its answer.
net::Error publicLookupIPv4(const std::string& resolver, const std::string& host,
                            std::string& ip) {
  const std::string server = core::DnsResolver(resolver).server();
  support::LookupResult r = support::lookupHostVia(server, host, std::chrono::seconds(3));
  if (r.err) return r.err;
  uint8_t b[4];
  for (const std::string& a : r.addrs) {
    if (net::parseIpText(AF_INET, a, b)) {
      ip = a;
      return {};
    }
  }
  return noIPv4(host, " on " + server);
}

}  // namespace

net::Error resolveWithSettings(const std::string& host, std::string& ip) {
  uint8_t b[16];
  if (net::parseIpText(AF_INET, host, b) || net::parseIpText(AF_INET6, host, b)) {
    ip = host;
    return {};
  }
  const support::Settings& s = support::settings();
  net::Error last{net::ErrKind::Dns, "lookup " + host + ": no resolver allowed"};
  if (s.useSystemResolver) {
    last = systemLookupIPv4(host, ip);
    if (!last) return {};
  }
  for (const std::string& server : s.publicResolvers) {
    last = publicLookupIPv4(server, host, ip);
    if (!last) return {};
  }
  return last;
}

// Each wait follows one transmission, so an unanswered request is sent nine times and takes 9.5 s:
// 1.5 s for the first four waits and 8 s for the other five.
std::vector<std::chrono::milliseconds> defaultWaits() {
  using std::chrono::milliseconds;
  return {milliseconds(100),  milliseconds(200),  milliseconds(400),
          milliseconds(800),  milliseconds(1600), milliseconds(1600),
          milliseconds(1600), milliseconds(1600), milliseconds(1600)};
}

// With conn set, Discover runs on this socket and leaves it open afterwards.
Client NewClientWithConnection(net::UdpSocketPtr conn) {
  Client c;
  c.conn = std::move(conn);
  c.softwareName = "StunClient";
  return c;
}

// Has three outcomes: an error, a response, or neither when the last wait passes in silence. The
// same message is sent each time, so a late reply to an earlier transmission still matches.
Client::Outcome Client::request(net::UdpSocket& sock, const Host& dest, uint8_t changeFlags,
                                const std::vector<Host>& acceptFrom) {
  Outcome out;
  std::array<uint8_t, 12> id = newTransactionId();
  const std::string msg = bindingRequest(id, softwareName, changeFlags);
  TransID want{};
  // Builds the 16 bytes a reply must echo: the cookie in network byte order, then the random id.
  want[0] = kMagicCookie >> 24;
  want[1] = (kMagicCookie >> 16) & 0xff;
  want[2] = (kMagicCookie >> 8) & 0xff;
  want[3] = kMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), want.begin() + 4);
  std::string localIp;
  int localPortUnused = 0;
  net::splitHostPort(sock.localAddr(), localIp, localPortUnused);

  const std::string destText = dest.TransportAddr();
  // The socket may be the caller's: leave no read deadline of ours on it.
  struct DeadlineReset {
    net::UdpSocket& s;
    ~DeadlineReset() { s.setReadDeadline(net::kNoDeadline); }
  } reset{sock};
  char buf[kReadSize];
  for (const auto& wait : waits) {
    net::IoResult w = sock.writeTo(msg.data(), msg.size(), destText);
    if (w.err) {
      out.err = w.err;
      return out;
    }
    if (w.n < msg.size()) {
      out.err = {net::ErrKind::Other, "Error in sending data"};
      return out;
    }
    // Fixed once per transmission, so stray packets cannot stretch the wait.
    const net::TimePoint until = net::Clock::now() + wait;
    for (;;) {
      if (cancel && cancel->isSet()) {
        out.err = canceledError();
        return out;
      }
      // With a cancel signal, read in short slices so that the signal is seen soon.
      net::TimePoint slice = until;
      if (cancel) slice = std::min(until, net::Clock::now() + std::chrono::milliseconds(20));
      sock.setReadDeadline(slice);
      std::string from;
      net::IoResult r = sock.readFrom(buf, sizeof(buf), from);
      if (r.err) {
        if (!r.err.is(net::ErrKind::Timeout)) {
          out.err = r.err;
          return out;
        }
        if (net::Clock::now() >= until) break;  // this wait is over: transmit again
        continue;
      }
      auto src = hostFromAddr(from);
      if (!src || std::find(acceptFrom.begin(), acceptFrom.end(), *src) == acceptFrom.end())
        continue;  // not from the server
      packet p;
      // Only packets from an accepted address get this far; a malformed one ends the request with
      // an error instead of being skipped.
      if (net::Error e = parsePacket(std::string_view(buf, r.n), p)) {
        out.err = e;
        return out;
      }
      if (p.transID != want) continue;  // an answer to another request
      out.resp = makeResponse(p, from, localIp);
      return out;
    }
  }
  return out;  // no answer at all: no response, no error
}

// Uses the caller's socket if there is one; otherwise binds its own for this run and closes it
// whatever the result. An empty localIP binds on all IPv4 interfaces.
DiscoverResult Client::Discover(bool mappedOnly) {
  if (conn) return discoverOn(*conn, mappedOnly);
  DiscoverResult res;
  std::string bindAddr = net::joinHostPort(localIP.empty() ? "0.0.0.0" : localIP, localPort);
  net::Error err;
  net::UdpSocketPtr own = net::UdpSocket::listen(bindAddr, err);
  if (!own) {
    res.err = err;
    return res;
  }
  res = discoverOn(*own, mappedOnly);
  own->close();
  return res;
}

// Each silent test uses up the full schedule of waits. With defaultWaits a port restricted NAT
// takes at least 19 s to recognise, because tests 2 and 3 both go unanswered.
DiscoverResult Client::discoverOn(net::UdpSocket& sock, bool mappedOnly) {
  DiscoverResult res;
  // Returns a copy of res, so a mapped address found before the failure still reaches the caller.
  auto fail = [&](const char* text) {
    res.natType = NATError;
    res.err = {net::ErrKind::Other, text};
    return res;
  };

  std::string host;
  int port = 0;
  if (!net::splitHostPort(serverAddr, host, port)) {
    res.err = {net::ErrKind::Invalid, "address " + serverAddr + ": missing port in address"};
    return res;
  }
  std::string ip;
  if (net::Error e = resolve(host, ip)) {
    res.err = e;
    return res;
  }
  // Going through hostFromAddr gives the address the same canonical text as the senders of
  // replies, which the comparisons below depend on.
  std::optional<Host> server = hostFromAddr(net::joinHostPort(ip, port));
  if (!server) {
    res.err = {net::ErrKind::Invalid, "address " + serverAddr + ": not an IP address"};
    return res;
  }

  // Test 1: the mapped address.
  Outcome t1 = request(sock, *server, 0, {*server});
  if (t1.err) {
    res.err = t1.err;
    return res;
  }
  if (!t1.resp) {
    res.natType = NATBlocked;
    return res;
  }
  const response& r1 = *t1.resp;
  res.mapped = r1.mappedAddr;
  if (!r1.serverAddr || !(*r1.serverAddr == *server)) return fail("Server error: response IP/port");
  // Either attribute can name the server's second address. It is required even for a mappedOnly
  // run, since this check comes first.
  std::optional<Host> changed = r1.changedAddr ? r1.changedAddr : r1.otherAddr;
  if (!changed) return fail("Server error: no changed address");
  if (mappedOnly) {
    // One exchange yields the mapped address but not the NAT's behaviour, so the type stays
    // unknown without being an error.
    res.natType = NATUnknown;
    return res;
  }

  // Answers to change requests come, by design, from the server's other IP and/or
  // port: they are taken from any of the server's four addresses.
  Host serverIpChangedPort{server->family, server->ip, changed->port};
  Host changedIpServerPort{changed->family, changed->ip, server->port};
  const std::vector<Host> serverAddrs = {*server, *changed, serverIpChangedPort,
                                         changedIpServerPort};

  // Test 2: change IP and port.
  Outcome t2 = request(sock, *server, kChangeIP | kChangePort, serverAddrs);
  if (t2.err) {
    res.err = t2.err;
    return res;
  }
  // Both IP and port must differ from the server's. An answer that keeps either one did not follow
  // the change request and proves nothing about filtering.
  if (t2.resp && t2.resp->serverAddr &&
      (t2.resp->serverAddr->ip == server->ip || t2.resp->serverAddr->port == server->port))
    return fail("Server error: response IP/port");
  // The address is not translated here, so the only question is filtering: an answer from an
  // address never written to means none, silence means a firewall.
  if (r1.identical) {
    res.natType = t2.resp ? NATNone : SymmetricUDPFirewall;
    return res;
  }
  // A packet from an address this socket never wrote to came through the mapping, which is what a
  // full cone NAT allows.
  if (t2.resp) {
    res.natType = NATFull;
    return res;
  }

  // Test 1 again, to the changed address.
  Outcome t1b = request(sock, *changed, 0, {*changed});
  if (t1b.err) {
    res.err = t1b.err;
    return res;
  }
  // Not reported as blocked, because test 1 has already shown that UDP gets through.
  if (!t1b.resp) {
    res.natType = NATUnknown;
    return res;
  }
  if (!t1b.resp->serverAddr || !(*t1b.resp->serverAddr == *changed))
    return fail("Server error: response IP/port");
  // The same socket wrote to two destinations. If the public port was 40000 for one and 40001 for
  // the other, the NAT maps per destination. A missing mapped address is classed the same way.
  if (!r1.mappedAddr || !t1b.resp->mappedAddr || !(*r1.mappedAddr == *t1b.resp->mappedAddr)) {
    res.natType = NATSymmetric;
    return res;
  }

  // Test 3: change port only, to the changed address.
  Outcome t3 = request(sock, *changed, kChangePort, serverAddrs);
  if (t3.err) {
    res.err = t3.err;
    return res;
  }
  // The socket has already written to the changed address, so a NAT that filters by IP alone would
  // let an answer from its other port in. Silence means the port is checked too.
  if (!t3.resp) {
    res.natType = NATPortRestricted;
    return res;
  }
  // The answer counts only if it came from the changed IP and a different port; otherwise it does
  // not show which filter applies.
  if (t3.resp->serverAddr && t3.resp->serverAddr->ip == changed->ip &&
      t3.resp->serverAddr->port != changed->port) {
    res.natType = NATRestricted;
    return res;
  }
  return fail("Server error: response IP/port");
}

}  // namespace stun
}  // namespace p2p
