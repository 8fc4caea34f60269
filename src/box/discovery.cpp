/*
 * Sends a Base64 ping as a UDP broadcast on each chosen IPv4 network and hands the decoded answers
 * to a handler on the calling thread. StartUdpDiscover registers a Run under g_runMu and spawns
 * sendProbes, which opens the sockets and starts one readAnswers task for each. Readers push into
 * a bounded AnswerQueue, and the calling thread pops from it. Every stop reason is seen through
 * Run; sendProbes then stops and joins the readers, closes the sockets and ends the queue, in that
 * order. Only after that does the caller's loop finish and the running marker get cleared.
 */
#include "box/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "box/json_read.h"
#include "support/base64.h"
#include "support/logger.h"
#include "support/settings.h"

namespace box {

namespace {

std::string ipv4Text(const std::array<uint8_t, 4>& b) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, b.data(), buf, sizeof(buf));
  return buf;
}

// The 4 bytes of an IPv4 address, from its own form or the IPv4-mapped IPv6 form.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const sockaddr* sa) {
  std::array<uint8_t, 4> out{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(a6)) return std::nullopt;
    std::memcpy(out.data(), a6->s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

// A mask in either family: the last 4 bytes of an IPv6 mask go with a mapped address.
std::optional<std::array<uint8_t, 4>> maskBytes(const sockaddr* sa) {
  std::array<uint8_t, 4> out{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(out.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

// Follows the lifetime of ProbeSocket objects: raised after a successful bind and lowered in the
// destructor, so a failed open leaves it unchanged.
std::atomic<int> g_openSockets{0};

// A UDP socket bound to one interface address, with broadcast allowed.
class ProbeSocket {
 public:
  static std::unique_ptr<ProbeSocket> open(const IPv4Net& net, std::string& err) {
    // Non-blocking because poll can report a datagram that is gone by the time it is read. A
    // blocking recvfrom would then hang and miss the wake-up descriptor.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = std::strerror(errno);
      return nullptr;
    }
    int one = 1;
    // The port stays 0, so the kernel picks a free one. Boxes that reply to the probe's source
    // address reach this same socket, which ties each answer to one local address.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, net.IP.data(), 4);
    // Without SO_BROADCAST the later sendto to a broadcast address is refused with EACCES.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      // The text is taken before close, which may overwrite errno.
      err = std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    ++g_openSockets;
    return std::unique_ptr<ProbeSocket>(new ProbeSocket(fd, net.ipText()));
  }
  ~ProbeSocket() {
    ::close(fd_);
    --g_openSockets;
  }
  // A copy would close the same descriptor twice and lower the counter twice.
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& localIp() const { return localIp_; }

 private:
  ProbeSocket(int fd, std::string localIp) : fd_(fd), localIp_(std::move(localIp)) {}
  int fd_;
  std::string localIp_;
};

// Answers on their way from the reading tasks to the handler. A reader waits while
// the queue is full, until the stop-reading signal; the handler side waits until an
// answer arrives or the discovery has ended.
class AnswerQueue {
 public:
  // Returns false once reading has stopped, and the answer is dropped; the reader takes that as
  // its order to end.
  bool push(UDPDevice d) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return stopReading_ || q_.size() < kDiscoveryQueueSize; });
    if (stopReading_) return false;
    q_.push_back(std::move(d));
    // Readers and the handler side wait on one condition variable for different conditions, so all
    // are woken. Waking just one could pick a thread whose condition is still false.
    cv_.notify_all();
    return true;
  }
  std::optional<UDPDevice> pop() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return ended_ || !q_.empty(); });
    // The end is tested before the queue, so answers left over at that point are discarded.
    if (ended_) return std::nullopt;
    UDPDevice d = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return d;
  }
  void stopReading() {
    std::lock_guard<std::mutex> lk(mu_);
    stopReading_ = true;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UDPDevice> q_;
  bool stopReading_ = false;
  bool ended_ = false;
};

// One running discovery: its own cancel signal, derived from the caller's.
struct Run {
  // Borrowed from the caller of StartUdpDiscover, which joins the sender before it returns. A
  // second caller may hold the Run longer through its shared_ptr, but cancel() does not touch this
  // pointer.
  const net::Event* parent = nullptr;
  net::TimePoint deadline = net::kNoDeadline;
  net::Event cancelled;

  void cancel() { cancelled.set(); }
  bool isCancelled() const {
    return cancelled.isSet() || parent->isSet() || net::expired(deadline);
  }
  // The caller's signal offers no wake-up hook, so it is looked at in short slices
  // while waiting on our own signal, which every other stop reason sets directly.
  void waitCancelled() {
    constexpr auto kSlice = std::chrono::milliseconds(20);
    while (!isCancelled()) {
      net::TimePoint until = net::Clock::now() + kSlice;
      // The last slice is cut to the deadline: with 5 ms left it waits 5 ms, not 20.
      if (deadline != net::kNoDeadline) until = std::min(until, deadline);
      cancelled.waitUntil(until);
    }
  }
};

std::mutex g_runMu;
// Shared ownership lets a second caller copy the pointer, release g_runMu and then cancel, even if
// the first run finishes in between.
std::shared_ptr<Run> g_running;  // the running marker

void readAnswers(ProbeSocket& sock, int wakeFd, AnswerQueue& queue, const std::string& password) {
  char buf[kDiscoveryReadSize];
  for (;;) {
    pollfd fds[2] = {{sock.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logx::print("udpDiscover ReadFromUDP ERR", sock.localIp(), std::strerror(errno));
      return;
    }
    // Tested before the socket, so a stop wins over waiting datagrams. The eventfd is never read,
    // so it stays readable and a single write wakes all readers.
    if (fds[1].revents != 0) return;  // the sockets are being closed: end silently
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    // One call takes one datagram; bytes beyond the buffer are cut off and lost. A result of 0 is
    // an empty datagram, not an end of stream, and is passed on as an empty answer.
    ssize_t got =
        ::recvfrom(sock.fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logx::print("udpDiscover ReadFromUDP ERR", sock.localIp(), std::strerror(errno));
      return;
    }
    UDPDevice d;
    d.LocalIP = sock.localIp();
    std::array<uint8_t, 4> src{};
    std::memcpy(src.data(), &from.sin_addr, 4);
    d.RemoteIP = ipv4Text(src);
    d.RawData = decodeAnswer(std::string_view(buf, static_cast<size_t>(got)));
    d.password = password;
    // An answer that is not JSON parses to null, for which readText gives an empty token. The
    // answer itself is still delivered.
    d.token = readText(parseOrNull(d.RawData), {"token"});
    if (!queue.push(std::move(d))) return;
  }
}

// Opens one socket per network, starts its reader, sends the probe, and on cancel
// closes everything again. Ends the queue when all readers are gone.
void sendProbes(Run& run, const std::vector<Iface>& ifaces, const DiscoverOptions& opts,
                AnswerQueue& queue) {
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<std::unique_ptr<ProbeSocket>> sockets;
  net::TaskGroup readers;
  const std::string probe = probePayload();
  for (const Iface& iface : ifaces) {
    if (wakeFd < 0) break;  // readers could not be stopped: probe nothing
    std::string err;
    auto sock = ProbeSocket::open(iface.IpNet, err);
    if (!sock) {
      logx::print("udpDiscover ListenUDP ERR", iface.IpNet.ipText(), err);
      continue;
    }
    ProbeSocket* s = sock.get();
    sockets.push_back(std::move(sock));
    // The reader keeps a plain pointer. It stays valid while the vector grows because the sockets
    // live on the heap, and they are destroyed only after readers.join().
    readers.spawn([s, wakeFd, &queue, &opts] { readAnswers(*s, wakeFd, queue, opts.password); });

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(opts.port));
    std::memcpy(&to.sin_addr, iface.boardcastIpv4.data(), 4);
    // A failed send is only logged; the socket and its reader stay until the run ends.
    if (::sendto(s->fd(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to)) < 0) {
      logx::print("udpDiscover write ERR", iface.broadcastText(), std::strerror(errno));
    }
  }

  // Reached even when no socket could be opened, so a discovery without networks still lasts until
  // it is cancelled or its deadline passes.
  run.waitCancelled();
  // Must come before the join: a reader blocked in push() on a full queue is not in poll, so the
  // eventfd alone would not release it.
  queue.stopReading();
  if (wakeFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd, &one, sizeof(one));
  }
  // Descriptors are closed only after the readers are gone. Closing earlier could let a reader
  // poll a number the system has already given to another file.
  readers.join();
  sockets.clear();
  if (wakeFd >= 0) ::close(wakeFd);
  queue.end();
}

}  // namespace

std::string IPv4Net::ipText() const { return ipv4Text(IP); }
std::string Iface::broadcastText() const { return ipv4Text(boardcastIpv4); }

DiscoverOptions DiscoverOptions::fromSettings() {
  const support::Settings& s = support::settings();
  DiscoverOptions o;
  o.interfaces = s.discoveryInterfaces;
  o.password = s.boxApiPassword;
  return o;
}

std::vector<Iface> ifaceListFrom(IfaddrsGetFn get, IfaddrsFreeFn release) {
  std::vector<Iface> out;
  ifaddrs* head = nullptr;
  // The list is released only after a successful get; on failure there is nothing to free.
  if (get(&head) != 0) return out;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    // The system lists interfaces without an address too, and their ifa_addr is null.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    auto ip = ipv4Bytes(a->ifa_addr);
    auto mask = maskBytes(a->ifa_netmask);
    if (!ip || !mask) continue;  // IPv6 networks are not probed
    Iface f;
    f.IpNet.IP = *ip;
    f.IpNet.Mask = *mask;
    for (int i = 0; i < 4; ++i) f.boardcastIpv4[i] = (*ip)[i] | static_cast<uint8_t>(~(*mask)[i]);
    f.name = a->ifa_name ? a->ifa_name : "";
    out.push_back(f);
  }
  release(head);
  return out;
}

std::vector<Iface> GetIfaceList() { return ifaceListFrom(::getifaddrs, ::freeifaddrs); }

std::vector<Iface> selectIfaces(const std::vector<Iface>& all,
                                const std::vector<std::string>& names) {
  if (names.empty()) return all;
  std::vector<Iface> out;
  for (const Iface& f : all) {
    // Names that match no interface are ignored, so the result can be empty and nothing is then
    // probed.
    if (std::find(names.begin(), names.end(), f.name) != names.end()) out.push_back(f);
  }
  return out;
}

void StartUdpDiscover(const net::Event& cancel, const UdpHandler& handler) {
  StartUdpDiscover(cancel, handler, DiscoverOptions::fromSettings());
}

void StartUdpDiscover(const net::Event& cancel, const UdpHandler& handler,
                      const DiscoverOptions& opts) {
  auto run = std::make_shared<Run>();
  run->parent = &cancel;
  run->deadline = opts.deadline;
  {
    std::unique_lock<std::mutex> lk(g_runMu);
    // Test and registration share one hold of g_runMu, so two callers cannot both start. The
    // second one does not take over; it only stops the first.
    if (g_running) {
      std::shared_ptr<Run> other = g_running;
      lk.unlock();
      logx::print("udp already finding, cancel now");
      other->cancel();
      return;
    }
    g_running = run;
  }

  std::vector<Iface> ifaces =
      selectIfaces(opts.listIfaces ? opts.listIfaces() : GetIfaceList(), opts.interfaces);
  AnswerQueue queue;
  net::TaskGroup sender;
  // The task uses this function's locals by reference, which holds because sender.join() runs
  // before they go out of scope.
  sender.spawn([&] { sendProbes(*run, ifaces, opts, queue); });

  // After a cancel the loop keeps popping until sendProbes calls end(); that is what brings the
  // empty result.
  while (auto d = queue.pop()) {
    // Once stopped, answers still queued are dropped rather than delivered.
    if (run->isCancelled() || !handler) continue;
    // Called with no lock held, so a handler may itself call UdpDiscoverRunning or
    // StartUdpDiscover; the latter cancels this run.
    if (!handler(d->LocalIP, d->RemoteIP, d->RawData, d->password, d->token)) run->cancel();
  }
  sender.join();

  // Cleared only after the join, so a caller arriving during shutdown still finds a run and
  // returns without starting its own.
  std::lock_guard<std::mutex> lk(g_runMu);
  if (g_running == run) g_running.reset();
}

bool UdpDiscoverRunning() {
  std::lock_guard<std::mutex> lk(g_runMu);
  return g_running != nullptr;
}

int discoverySocketsOpen() { return g_openSockets.load(); }

std::string probePayload() { return support::base64Encode(R"({"cmd":"Ping"})"); }

std::string decodeAnswer(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto value = [](char c) -> int {
    auto p = kAlphabet.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
  };
  // Packs count six-bit values into 24 bits, zero-filled, and writes count - 1 bytes. For "TQ=="
  // the values 19 and 16 give 0x4D0000, and only 0x4D, "M", is written.
  auto emit = [](std::string& out, const int* q, int count) {
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n = n << 6 | static_cast<uint32_t>(k < count ? q[k] : 0);
    out += static_cast<char>(n >> 16 & 0xff);
    if (count > 2) out += static_cast<char>(n >> 8 & 0xff);
    if (count > 3) out += static_cast<char>(n & 0xff);
  };

  std::string out;
  size_t i = 0;
  for (;;) {
    int q[4];
    int j = 0;
    while (j < 4) {
      // "TWFuTW" gives "Man"; the unfinished "TW" adds nothing.
      if (i == text.size()) return out;  // clean end, or a short last group (dropped)
      char c = text[i++];
      // Line breaks are skipped even inside a group, so wrapped text decodes the same.
      if (c == '\r' || c == '\n') continue;
      int v = value(c);
      if (v >= 0) {
        q[j++] = v;
        continue;
      }
      // A foreign character, or "=" before two values are read, ends decoding with the groups
      // completed so far.
      if (c != '=' || j < 2) return out;
      if (j == 2) {  // "xx==": the second "=" must follow
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
        if (i == text.size() || text[i] != '=') return out;
        ++i;
      }
      // Here j is 2 or 3: "TWE=" arrives with 3 values and gives the two bytes "Ma".
      emit(out, q, j);  // padding ends the input; anything after it is ignored
      return out;
    }
    emit(out, q, 4);
  }
}

}  // namespace box
