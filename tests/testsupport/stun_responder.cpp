/*
 * Runs a small STUN server on four UDP sockets, each with a thread that receives, parses and
 * records requests. A script may handle a request itself; otherwise answerDefault builds a
 * StunAnswer and sends it. The mutex guards the script, the mapped-address override and the
 * recorded requests, and it is released before either callback runs, so callbacks may call the
 * responder's own methods.
 */
#include "tests/testsupport/stun_responder.h"

#include <arpa/inet.h>

#include <cstring>

namespace testsupport {

using p2p::stun::Host;

namespace {
// High byte first, as STUN wants: port 3478 (0x0D96) becomes 0D 96.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
std::string ipBytes(const Host& h) {
  uint8_t b[16];
  if (inet_pton(AF_INET, h.ip.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  inet_pton(AF_INET6, h.ip.c_str(), b);
  return std::string(reinterpret_cast<char*>(b), 16);
}
void addAttr(std::string& m, uint16_t type, const std::string& value) {
  put16(m, type);
  // The length field holds the size without padding. The zeros added below bring the whole message
  // to a multiple of four, so the next attribute starts aligned.
  put16(m, static_cast<uint16_t>(value.size()));
  m += value;
  while (m.size() % 4) m += '\0';
}
std::string plainValue(const Host& h) {
  std::string v;
  v += '\0';
  v += static_cast<char>(h.ip.find(':') == std::string::npos ? 1 : 2);
  put16(v, h.port);
  return v + ipBytes(h);
}
std::string xorValue(const Host& h, const p2p::stun::TransID& id) {
  std::string v = plainValue(h);
  // The transaction id here is 16 bytes and starts with the magic cookie, so the port is mixed
  // with its first two bytes and the address with the id from its start. An IPv6 address uses all
  // 16 bytes.
  v[2] = static_cast<char>(v[2] ^ id[0]);
  v[3] = static_cast<char>(v[3] ^ id[1]);
  for (size_t i = 4; i < v.size(); ++i) v[i] = static_cast<char>(v[i] ^ id[i - 4]);
  return v;
}
}  // namespace

std::string StunAnswer::bytes() const {
  std::string m;
  put16(m, 0x0101);
  put16(m, 0);
  m.append(reinterpret_cast<const char*>(id.data()), id.size());
  if (xorMapped) addAttr(m, p2p::stun::kAttrXorMappedAddress, xorValue(*xorMapped, id));
  if (xorMappedOld) addAttr(m, p2p::stun::kAttrXorMappedAddressOld, xorValue(*xorMappedOld, id));
  if (mapped) addAttr(m, p2p::stun::kAttrMappedAddress, plainValue(*mapped));
  if (changed) addAttr(m, p2p::stun::kAttrChangedAddress, plainValue(*changed));
  if (other) addAttr(m, p2p::stun::kAttrOtherAddress, plainValue(*other));
  // The length is known only now and leaves out the 20-byte header: two IPv4 attributes of 4 + 8
  // bytes each give 24.
  m[2] = static_cast<char>((m.size() - 20) >> 8);
  m[3] = static_cast<char>((m.size() - 20) & 0xff);
  return m;
}

net::Error StunResponder::start(const std::string& ip1, const std::string& ip2) {
  net::Error err;
  // Ports p1 and p2 must be free on both IPs; the IPs belong to this test process.
  sockets_[0] = net::UdpSocket::listen(ip1 + ":0", err);
  if (!sockets_[0]) return err;
  sockets_[1] = net::UdpSocket::listen(ip1 + ":0", err);
  if (!sockets_[1]) return err;
  sockets_[2] = net::UdpSocket::listen(ip2 + ":" + std::to_string(sockets_[0]->port()), err);
  if (!sockets_[2]) return err;
  sockets_[3] = net::UdpSocket::listen(ip2 + ":" + std::to_string(sockets_[1]->port()), err);
  if (!sockets_[3]) return err;
  started_ = true;
  // Threads start only after all four sockets are bound, since an answer also reads the address of
  // another socket.
  for (int i = 0; i < 4; ++i) tasks_.spawn([this, i] { serve(i); });
  return {};
}

void StunResponder::stop() {
  // Closing comes before the join because serve leaves its loop only when readFrom fails. Sockets
  // that a failed start left null are skipped.
  for (auto& s : sockets_)
    if (s) s->close();
  tasks_.join();
}

Host StunResponder::host(int socket) const {
  // Needs a bound socket, so call it after start has succeeded.
  return *p2p::stun::hostFromAddr(sockets_[socket]->localAddr());
}

void StunResponder::setScript(Script s) {
  std::lock_guard<std::mutex> lk(mu_);
  script_ = std::move(s);
}

void StunResponder::setMapped(std::function<Host(const Request&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  mapped_ = std::move(fn);
}

std::vector<StunResponder::Request> StunResponder::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

size_t StunResponder::requestCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

void StunResponder::sendFrom(int socket, const std::string& to, const std::string& bytes) {
  sockets_[socket]->writeTo(bytes.data(), bytes.size(), to);
}

void StunResponder::answerDefault(const Request& req) {
  std::function<Host(const Request&)> mappedFn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    mappedFn = mapped_;
  }
  int reply = req.socket;
  // Flipping bit 2 changes the IP and bit 1 the port: a request to socket 1 that asks for both is
  // answered from socket 2. OTHER-ADDRESS flips both bits whatever the flags say.
  if (req.changeFlags & p2p::stun::kChangeIP) reply ^= 2;
  if (req.changeFlags & p2p::stun::kChangePort) reply ^= 1;
  StunAnswer a;
  a.id = req.packet.transID;
  a.xorMapped = mappedFn ? mappedFn(req) : *p2p::stun::hostFromAddr(req.from);
  a.other = host(req.socket ^ 3);
  sendFrom(reply, req.from, a.bytes());
}

void StunResponder::serve(int socket) {
  char buf[2048];
  for (;;) {
    std::string from;
    net::IoResult r = sockets_[socket]->readFrom(buf, sizeof(buf), from);
    if (r.err) return;
    Request req;
    req.socket = socket;
    req.from = from;
    req.raw.assign(buf, r.n);
    // Datagrams that do not parse are dropped without being recorded or answered.
    if (p2p::stun::parsePacket(req.raw, req.packet)) continue;
    if (const auto* c = req.packet.find(p2p::stun::kAttrChangeRequest))
      req.changeFlags = static_cast<uint8_t>(c->value[3]);
    Script script;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before any answer goes out, so a test that has its answer finds the request in
      // the list. The script can run on several socket threads at once and must guard its own
      // state.
      requests_.push_back(req);
      script = script_;
    }
    if (script && script(req, *this)) continue;
    answerDefault(req);
  }
}

}  // namespace testsupport
