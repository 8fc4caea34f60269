/*
 * Answers DNS queries over UDP from an in-memory table, on one background thread. start() binds
 * the socket, makes a wake pipe and then launches loop(), which polls both descriptors, has
 * answer() build each reply and either sends it or holds it back. stop() writes a byte to the
 * pipe, joins the thread and closes the descriptors afterwards, so the loop does not poll a closed
 * one. mu_ lets set() replace table entries while queries are being answered.
 */
#include "tools/peers/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "net/socket.h"

namespace peers {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIn = 1;

// Both set() and answer() pass names through here, so "Example.COM." and "example.com" meet at the
// same table key. The cast to unsigned char matters because std::tolower is undefined for negative
// values.
std::string normalName(std::string n) {
  while (!n.empty() && n.back() == '.') n.pop_back();
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

// DNS numbers go out high byte first: 60 becomes the bytes 00 3c.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

void DnsServer::set(const std::string& name, std::vector<std::string> addrs) {
  std::lock_guard<std::mutex> lk(mu_);
  // Replaces the whole list, so a second call for a name does not add to the first.
  table_[normalName(name)] = std::move(addrs);
}

std::string DnsServer::addr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return addr_;
}

net::Error DnsServer::start() {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!net::parseSockaddr(addr_, sa, len))
    return {net::ErrKind::Invalid, "dns: bad address " + addr_};
  int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return net::errnoError(errno, "dns: socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    net::Error e = net::errnoError(errno, "dns: bind " + addr_);
    ::close(fd);
    return e;
  }
  // With port 0 the kernel picks the port during bind, so the real address is read back and
  // replaces the requested one in addr_.
  sockaddr_storage bound{};
  socklen_t blen = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  if (::pipe2(wake_, O_CLOEXEC) < 0) {
    net::Error e = net::errnoError(errno, "dns: pipe");
    ::close(fd);
    return e;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    addr_ = net::sockaddrText(bound);
  }
  // Set before the thread starts, because loop() reads fd_ without a lock.
  fd_ = fd;
  thread_ = std::thread([this] { loop(); });
  return {};
}

void DnsServer::stop() {
  // Not joinable means start() did not succeed or stop() has already run, so the destructor can
  // call this again.
  if (!thread_.joinable()) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  fd_ = wake_[0] = wake_[1] = -1;
}

void DnsServer::loop() {
  struct Reply {
    std::string bytes;
    sockaddr_storage to;
    socklen_t toLen;
  };
  std::vector<Reply> heldA;  // answers to A queries waiting for an AAAA answer
  auto send = [&](const Reply& r) {
    ::sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&r.to),
             r.toLen);
  };
  auto flush = [&] {
    for (const Reply& r : heldA) send(r);
    heldA.clear();
  };
  unsigned char buf[1500];
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without limit while nothing is held. With answers held, a second without any event
    // gives rc 0 and sends them.
    int rc = ::poll(p, 2, heldA.empty() ? -1 : 1000);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (rc == 0) flush();
    // Any event on the pipe ends the loop; answers still held are dropped.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    Reply r{};
    // recvfrom() reads this as the room available and overwrites it with the sender's address
    // length, which sendto() needs later.
    r.toLen = sizeof(r.to);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&r.to), &r.toLen);
    if (n <= 0) continue;
    queries_.fetch_add(1);
    bool ok = false;
    uint16_t qtype = 0;
    r.bytes = answer(buf, static_cast<size_t>(n), ok, qtype);
    if (!ok) continue;
    if (ipv6First_ && qtype == kTypeA) {
      heldA.push_back(std::move(r));
      continue;
    }
    send(r);
    // The AAAA answer has gone out by now, so the held A answers follow it. The flush covers every
    // held answer, whichever name it belongs to.
    if (qtype == kTypeAAAA) flush();
  }
}

// Builds the reply to one query; ok is false for packets that get no reply.
std::string DnsServer::answer(const unsigned char* q, size_t len, bool& ok, uint16_t& qtypeOut) {
  ok = false;
  // The fixed header takes 12 bytes, and the top bit of byte 2 marks a reply.
  if (len < 12 || (q[2] & 0x80)) return "";  // too short, or itself a reply
  uint16_t qdcount = static_cast<uint16_t>(q[4] << 8 | q[5]);
  if (qdcount != 1) return "";
  // The question: labels, then type and class.
  size_t pos = 12;
  std::string name;
  // Each label is a length byte and that many characters. The bytes 01 'a' 02 'b' 'c' 00 give
  // "a.bc", with pos going from 12 to 14 to 17 and stopping on the zero.
  while (pos < len && q[pos] != 0) {
    size_t l = q[pos];
    // The limit of 63 also refuses compression pointers, whose first byte is 192 or more. The
    // second test keeps the label inside the packet.
    if (l > 63 || pos + 1 + l > len) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(q + pos + 1), l);
    pos += 1 + l;
  }
  // Needs the zero byte plus two bytes each of type and class. A name that ran to the end without
  // its zero fails here too, since pos is then at least len.
  if (pos + 5 > len) return "";
  size_t qEnd = pos + 5;
  uint16_t qtype = static_cast<uint16_t>(q[pos + 1] << 8 | q[pos + 2]);
  uint16_t qclass = static_cast<uint16_t>(q[pos + 3] << 8 | q[pos + 4]);
  qtypeOut = qtype;

  bool known = false;
  std::vector<std::string> records;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = table_.find(normalName(name));
    if (it != table_.end()) {
      known = true;
      for (const auto& a : it->second) {
        unsigned char raw[16];
        // inet_pton() rejects text of the other family, which is how one mixed list serves both
        // query types.
        if (qtype == kTypeA && inet_pton(AF_INET, a.c_str(), raw) == 1) {
          records.emplace_back(reinterpret_cast<char*>(raw), 4);
        } else if (qtype == kTypeAAAA && inet_pton(AF_INET6, a.c_str(), raw) == 1) {
          records.emplace_back(reinterpret_cast<char*>(raw), 16);
        }
      }
    }
  }
  if (qclass != kClassIn) records.clear();

  std::string out;
  out.append(reinterpret_cast<const char*>(q), 2);               // id
  // The mask 0x79 keeps the opcode and RD bits of the query and drops the rest: 0x01 becomes 0x81.
  out += static_cast<char>(0x80 | (q[2] & 0x79));                // QR, opcode, RD
  out += static_cast<char>(0x80 | (known ? 0 : 3));              // RA, rcode
  put16(out, 1);                                                 // QDCOUNT
  put16(out, static_cast<uint16_t>(records.size()));             // ANCOUNT
  put16(out, 0);                                                 // NSCOUNT
  put16(out, 0);                                                 // ARCOUNT
  out.append(reinterpret_cast<const char*>(q + 12), qEnd - 12);  // the question
  for (const auto& r : records) {
    // The top two bits mark a pointer and the rest is the offset 12, where the question copied
    // above begins.
    put16(out, 0xC00C);  // the name: a pointer to the question
    put16(out, qtype);
    put16(out, kClassIn);
    // High half of the 32-bit TTL; the low half follows.
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<uint16_t>(r.size()));
    out += r;
  }
  ok = true;
  return out;
}

}  // namespace peers
