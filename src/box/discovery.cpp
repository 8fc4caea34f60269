#include "box/discovery.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "box/json_read.h"
#include "net/inet.h"
#include "net/udp.h"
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

// Follows the lifetime of ProbeSocket objects: raised after a successful bind and lowered in the
// destructor, so a failed open leaves it unchanged.
std::atomic<int> g_openSockets{0};

// A UDP socket bound to one interface address, with broadcast allowed. Closing it
// wakes its reader.
class ProbeSocket {
 public:
  static std::unique_ptr<ProbeSocket> open(const IPv4Net& net, std::string& err) {
    net::Error e;
    net::UdpSocketPtr sock = net::UdpSocket::listen(net.ipText() + ":0", e, true);
    if (sock) e = sock->setBroadcast(true);
    if (e) {
      err = e.str();
      return nullptr;
    }
    ++g_openSockets;
    return std::unique_ptr<ProbeSocket>(new ProbeSocket(std::move(sock), net.ipText()));
  }
  ~ProbeSocket() {
    sock_->close();
    --g_openSockets;
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  net::UdpSocket& sock() { return *sock_; }
  const std::string& localIp() const { return localIp_; }

 private:
  ProbeSocket(net::UdpSocketPtr sock, std::string localIp)
      : sock_(std::move(sock)), localIp_(std::move(localIp)) {}
  net::UdpSocketPtr sock_;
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

void readAnswers(ProbeSocket& sock, AnswerQueue& queue, const std::string& password) {
  char buf[kDiscoveryReadSize];
  for (;;) {
    std::string from;
    net::IoResult r = sock.sock().readFrom(buf, sizeof(buf), from);
    if (r.err) {
      // Closed: the sockets are being closed, end silently.
      if (!r.err.is(net::ErrKind::Closed))
        logx::print("udpDiscover ReadFromUDP ERR", sock.localIp(), r.err.str());
      return;
    }
    UDPDevice d;
    d.LocalIP = sock.localIp();
    std::string host;
    int port = 0;
    d.RemoteIP = net::splitHostPort(from, host, port) ? host : from;
    d.RawData = decodeAnswer(std::string_view(buf, r.n));
    d.password = password;
    d.token = readText(parseOrNull(d.RawData), {"token"});
    if (!queue.push(std::move(d))) return;
  }
}

// Opens one socket per network, starts its reader, sends the probe, and on cancel
// closes everything again (which ends the readers). Ends the queue when all readers
// are gone.
void sendProbes(Run& run, const std::vector<Iface>& ifaces, const DiscoverOptions& opts,
                AnswerQueue& queue) {
  std::vector<std::unique_ptr<ProbeSocket>> sockets;
  net::TaskGroup readers;
  const std::string probe = probePayload();
  for (const Iface& iface : ifaces) {
    std::string err;
    auto sock = ProbeSocket::open(iface.IpNet, err);
    if (!sock) {
      logx::print("udpDiscover ListenUDP ERR", iface.IpNet.ipText(), err);
      continue;
    }
    ProbeSocket* s = sock.get();
    sockets.push_back(std::move(sock));
    readers.spawn([s, &queue, &opts] { readAnswers(*s, queue, opts.password); });

    const std::string to = net::joinHostPort(iface.broadcastText(), opts.port);
    if (net::IoResult w = s->sock().writeTo(probe.data(), probe.size(), to); w.err)
      logx::print("udpDiscover write ERR", iface.broadcastText(), w.err.str());
  }

  run.waitCancelled();
  queue.stopReading();
  for (auto& s : sockets) s->sock().close();
  readers.join();
  sockets.clear();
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
