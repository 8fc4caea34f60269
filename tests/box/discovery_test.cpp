// LAN discovery on the loopback interface only: probes go to 127.255.255.255 and the
// simulated boxes answer from addresses of this process. No probe leaves the machine.
#include "box/discovery.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/base64.h"
#include "support/settings.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/discovery_responder.h"

namespace {

using Json = peers::DiscoveryResponder::Json;

// Counts the entries of /proc/self/fd, one per open descriptor of this process, and returns -1 if
// the directory can't be opened. Tests compare a count from before a run with one from after it to
// find sockets left open.
int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream itself
}

// A UDP port that is free on loopback right now.
int freeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // sin_port stays 0, which asks the kernel to choose an unused port; getsockname then reads the
  // choice back. The socket is closed before the return so that the simulated boxes can bind the
  // same number.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A discovery run on its own thread. If a test stops early (a failed wait), the run is
// cancelled and joined here, so that a regression fails with its message instead of
// hanging the test process.
class DiscoveryRun {
 public:
  // Keeps a reference to the event, so the event must outlive this object. The thread starts in
  // the constructor body, when done_ already exists.
  DiscoveryRun(net::Event& cancel, std::function<void()> body) : cancel_(cancel) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      // Set as the last step of the thread, so once ends() sees it the join is short.
      done_.set();
    });
  }
  ~DiscoveryRun() {
    // After a successful ends() the thread is already joined, and the cancel event is left
    // untouched. Tests can therefore still check that nobody raised it.
    if (!thread_.joinable()) return;
    cancel_.set();
    thread_.join();
  }
  // Waits for the run to return by itself.
  bool ends(std::chrono::seconds limit = std::chrono::seconds(30)) {
    // On a timeout the thread stays joinable, which leaves the destructor to cancel and join it.
    if (!done_.waitFor(limit)) return false;
    thread_.join();
    return true;
  }

 private:
  net::Event& cancel_;
  net::Event done_;
  std::thread thread_;
};

// Upper bound for waits on another thread. It is spent in full only when the awaited thing does
// not happen.
constexpr auto kWaitLimit = std::chrono::seconds(30);

// The strings of one handler call, in the order of the handler's parameters. Tests fill it by
// position, and because all members are strings a changed order would still compile but mix up the
// values.
struct Answer {
  std::string localIp, remoteIp, data, password, token;
};

// Prepares options that probe the loopback network on a free port. The settings are process-wide,
// so each test stores its own set first.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Safety first: every network probed must be the loopback network.
    std::vector<box::Iface> lo = box::selectIfaces(box::GetIfaceList(), {"lo"});
    if (lo.empty()) GTEST_SKIP() << "no IPv4 address on lo";
    for (const box::Iface& f : lo) ASSERT_EQ(f.IpNet.IP[0], 127) << f.IpNet.ipText();

    // Must be stored before fromSettings() builds the options from them. The password is a marker
    // that a test expects to get back in its handler.
    support::Settings s;
    s.boxApiPassword = "pw-for-handler";
    s.discoveryInterfaces = {"lo"};
    support::setSettings(s);

    opts = box::DiscoverOptions::fromSettings();
    // One port serves the probes and all simulated boxes, which can share it because each binds a
    // different loopback address.
    port = freeUdpPort();
    opts.port = port;
    // Every run ends by this time at the latest: a run that waits for answers that never
    // come fails on its checks instead of hanging the test process.
    opts.deadline = net::deadlineAfter(std::chrono::seconds(60));
  }

  // Starts one simulated box on the fixture's port. The caller owns it and keeps it for as long as
  // it should answer. A failed start is reported with EXPECT because the ASSERT macros can't be
  // used in a function that returns a value.
  std::unique_ptr<peers::DiscoveryResponder> responder(int hostIndex, Json answer) {
    auto r = std::make_unique<peers::DiscoveryResponder>();
    r->setAnswer(std::move(answer));
    net::Error err = r->start(testsupport::loopbackHost(hostIndex), port);
    EXPECT_FALSE(err) << err.str();
    return r;
  }

  box::DiscoverOptions opts;
  int port = 0;
  // The caller's stop signal for a run. GoogleTest builds a new fixture for each test, so it
  // starts out unset.
  net::Event cancel;
};

TEST_F(DiscoveryTest, FindsBoxesOnTheLoopbackBroadcast) {
  auto a = responder(11, {{"token", "tk-1"}, {"username", "dev-1"}});
  auto b = responder(12, {{"username", "dev-2"}});
  // Taken after the boxes have started, so their sockets are in both counts and a difference can
  // only come from the discovery.
  int fdsBefore = openFdCount();

  std::map<std::string, Answer> seen;
  box::StartUdpDiscover(
      cancel,
      [&](const std::string& l, const std::string& r, const std::string& d, const std::string& p,
          const std::string& t) {
        // Keyed by the sender's address: a repeated answer from one box replaces its entry instead
        // of counting as a second box.
        seen[r] = {l, r, d, p, t};
        // True keeps the run going and false ends it. With one box in the map 1 < 2 holds; the
        // second distinct box makes it false.
        return seen.size() < 2;
      },
      opts);

  ASSERT_EQ(seen.size(), 2u);
  const Answer& one = seen[testsupport::loopbackHost(11)];
  // The local address is the interface's own address, not the broadcast address the probe went to.
  EXPECT_EQ(one.localIp, "127.0.0.1");
  EXPECT_EQ(Json::parse(one.data), (Json{{"token", "tk-1"}, {"username", "dev-1"}}));
  EXPECT_EQ(one.token, "tk-1");
  EXPECT_EQ(one.password, "pw-for-handler");
  const Answer& two = seen[testsupport::loopbackHost(12)];
  EXPECT_EQ(Json::parse(two.data)["username"], "dev-2");
  // This box sent no "token" key, which reaches the handler as an empty string.
  EXPECT_EQ(two.token, "");

  EXPECT_GE(a->probes(), 1);  // the responder decoded a valid {"cmd":"Ping"} probe
  EXPECT_EQ(a->ignored(), 0);
  // StartUdpDiscover blocks until the run is over, so the state and the descriptors can be checked
  // right after it.
  EXPECT_FALSE(box::UdpDiscoverRunning());
  EXPECT_EQ(box::discoverySocketsOpen(), 0);
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST_F(DiscoveryTest, AnswerThatIsNotBase64IsDeliveredAsFarAsDecoded) {
  auto r = responder(13, {});
  // Replaces the JSON answer with raw text. "eyJ1" decodes to {"u and "c2Vy" to ser; decoding ends
  // at the '*', so the handler gets the six bytes {"user.
  r->setRawAnswer("eyJ1c2Vy*not base64*");
  std::vector<Answer> got;
  box::StartUdpDiscover(
      cancel,
      [&](const std::string& l, const std::string& rem, const std::string& d, const std::string& p,
          const std::string& t) {
        got.push_back({l, rem, d, p, t});
        return false;
      },
      opts);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].remoteIp, testsupport::loopbackHost(13));
  EXPECT_EQ(got[0].data, "{\"user");
  // The decoded part is not complete JSON, so no token can be read from it, yet the answer is
  // still delivered.
  EXPECT_EQ(got[0].token, "");
}

TEST_F(DiscoveryTest, HandlerStopClosesEverySocketWithoutReadErrors) {
  std::vector<std::unique_ptr<peers::DiscoveryResponder>> boxes;
  // Three boxes, on host indexes 20 to 22, make it likely that more answers are waiting when the
  // handler stops the run at the first one.
  for (int i = 0; i < 3; ++i) boxes.push_back(responder(20 + i, {{"n", i}}));
  int fdsBefore = openFdCount();
  testsupport::LogCapture log;
  int calls = 0;
  box::StartUdpDiscover(
      cancel,
      [&](auto&&...) {
        ++calls;
        return false;
      },
      opts);
  EXPECT_EQ(calls, 1);  // answers still queued after the stop are not delivered
  // Ending the run closes sockets that readers may be waiting on. That must not be logged as a
  // read error.
  EXPECT_FALSE(log.contains("udpDiscover ReadFromUDP ERR"));
  EXPECT_FALSE(log.contains("udpDiscover write ERR"));
  EXPECT_EQ(box::discoverySocketsOpen(), 0);
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// More answers than the queue holds while the handler is busy: none is lost, and a
// stop while a reader waits for room still ends the discovery.
TEST_F(DiscoveryTest, FullQueueHoldsReadersBack) {
  // Four more boxes than the queue has places, so the answers can't all be queued at once while
  // the handler is busy.
  const int kBoxes = static_cast<int>(box::kDiscoveryQueueSize) + 4;
  std::vector<std::unique_ptr<peers::DiscoveryResponder>> boxes;
  for (int i = 0; i < kBoxes; ++i) boxes.push_back(responder(30 + i, {{"n", i}}));

  std::set<std::string> from;
  box::StartUdpDiscover(
      cancel,
      [&](const std::string&, const std::string& r, auto&&...) {
        // True only in the first call, because the insert below fills the set. Waiting inside the
        // handler keeps it from taking further answers.
        if (from.empty()) {
          // Let every answer arrive before taking the first one off the queue.
          for (auto& b : boxes)
            EXPECT_TRUE(b->waitProbes(1, net::deadlineAfter(std::chrono::seconds(30))));
        }
        // A set, so a repeated answer doesn't hide a missing one. If a box were lost, the deadline
        // would end the run and the count would stay short.
        from.insert(r);
        return static_cast<int>(from.size()) < kBoxes;
      },
      opts);
  EXPECT_EQ(static_cast<int>(from.size()), kBoxes);

  // Stop at the first answer while the reader may be blocked on the full queue.
  from.clear();
  // opts.deadline is a fixed point in time from SetUp, so both runs share the same 60 seconds.
  box::StartUdpDiscover(
      cancel,
      [&](const std::string&, const std::string& r, auto&&...) {
        // The probe counts carry over from the first run, in which each box saw at least one, so
        // waiting for 1 would return at once.
        for (auto& b : boxes)
          EXPECT_TRUE(b->waitProbes(2, net::deadlineAfter(std::chrono::seconds(30))));
        from.insert(r);
        return false;
      },
      opts);
  EXPECT_EQ(from.size(), 1u);
  EXPECT_EQ(box::discoverySocketsOpen(), 0);
}

TEST_F(DiscoveryTest, SecondDiscoveryCancelsTheFirst) {
  auto r = responder(14, {{"username", "dev-14"}});
  testsupport::LogCapture log;
  net::Event firstAnswered;
  // The event given to DiscoveryRun serves the cleanup after an early stop; the test itself does
  // not raise it.
  DiscoveryRun first(cancel, [&] {
    box::StartUdpDiscover(
        cancel,
        [&](auto&&...) {
          firstAnswered.set();
          return true;  // would run forever on its own
        },
        opts);
  });
  // Without this wait the second call could start first and would then be the one that gets
  // cancelled.
  ASSERT_TRUE(firstAnswered.waitFor(kWaitLimit)) << "the first run got no answer";

  bool secondCalled = false;
  net::Event secondCancel;
  // The second call runs on the test's own thread. It ends the first run and returns without
  // starting a search of its own, so its handler is not called.
  box::StartUdpDiscover(
      secondCancel,
      [&](auto&&...) {
        secondCalled = true;
        return true;
      },
      opts);
  // It ends although its own cancel signal was never raised.
  ASSERT_TRUE(first.ends()) << "the second run did not end the first";

  EXPECT_FALSE(secondCalled);
  EXPECT_FALSE(cancel.isSet());
  EXPECT_TRUE(log.contains("udp already finding, cancel now"));
  EXPECT_FALSE(box::UdpDiscoverRunning());
  EXPECT_EQ(box::discoverySocketsOpen(), 0);
}

TEST_F(DiscoveryTest, CallerSignalEndsIt) {
  auto r = responder(15, {{"username", "dev-15"}});
  int fdsBefore = openFdCount();
  // A null handler is allowed: the run goes on through the answers until the signal is raised.
  DiscoveryRun run(cancel, [&] { box::StartUdpDiscover(cancel, nullptr, opts); });
  // A received probe proves that the run is under way; without it the next check could come before
  // the thread has begun.
  ASSERT_TRUE(r->waitProbes(1, net::deadlineAfter(kWaitLimit)));
  EXPECT_TRUE(box::UdpDiscoverRunning());
  cancel.set();
  ASSERT_TRUE(run.ends()) << "the raised signal did not end the run";
  EXPECT_FALSE(box::UdpDiscoverRunning());
  EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST_F(DiscoveryTest, DeadlineEndsIt) {
  auto t0 = net::Clock::now();
  // Replaces the 60 seconds from SetUp. No box is started, so no answer can play a part in how the
  // run ends.
  opts.deadline = t0 + std::chrono::milliseconds(200);
  net::Event keepRunning;  // never raised by the test: only the deadline can end the run
  DiscoveryRun run(keepRunning, [&] { box::StartUdpDiscover(keepRunning, nullptr, opts); });
  ASSERT_TRUE(run.ends()) << "the deadline did not end the run";
  // Guards against an early end as well; t0 was taken before the run started, so the measured time
  // can't be too short.
  EXPECT_GE(net::Clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_FALSE(box::UdpDiscoverRunning());
}

// A host whose interface list cannot be read (or has only IPv6 networks) probes
// nothing and returns only when cancelled.
TEST_F(DiscoveryTest, NoNetworksProbesNothingUntilCancelled) {
  net::Event listed;
  // Replaces the system's interface list. The lister fails as getifaddrs does, with -1 and errno
  // set, and the result is an empty list.
  opts.listIfaces = [&] {
    auto list = box::ifaceListFrom(
        [](ifaddrs**) {
          errno = EACCES;
          return -1;
        },
        [](ifaddrs*) {});
    // Raised once the list is built. The test checks the running state right after it, so a run
    // has to be marked as running before it reads the interfaces.
    listed.set();
    return list;
  };
  std::atomic<bool> called{false};
  // Declared after the event and the flag that its thread uses, so its destructor joins the thread
  // before those go away.
  DiscoveryRun run(cancel, [&] {
    box::StartUdpDiscover(
        cancel,
        [&](auto&&...) {
          called = true;
          return true;
        },
        opts);
  });
  ASSERT_TRUE(listed.waitFor(kWaitLimit)) << "the interfaces were never listed";
  EXPECT_TRUE(box::UdpDiscoverRunning());
  EXPECT_EQ(box::discoverySocketsOpen(), 0);
  cancel.set();
  ASSERT_TRUE(run.ends()) << "the raised signal did not end the run";
  EXPECT_FALSE(called);
  EXPECT_FALSE(box::UdpDiscoverRunning());
}

// Python's socket and base64 modules play the box: an independent check of the probe
// and of the answer's decoding.
TEST_F(DiscoveryTest, PythonResponder) {
  if (testsupport::findProgram("python3").empty()) GTEST_SKIP() << "python3 not installed";
  std::string script = testsupport::tempDir() + "/responder.py";
  // The script listens on the broadcast address and answers from a second socket bound to the
  // box's own address, so that address is the sender the discovery sees. The pad of 1200
  // characters makes the encoded answer longer than one read takes.
  std::ofstream(script) << R"PY(
import base64, json, socket, sys
ip, port = sys.argv[1], int(sys.argv[2])
hear = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
hear.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
hear.bind(("127.255.255.255", port))
own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
own.bind((ip, port))
print("READY", flush=True)
data, src = hear.recvfrom(2048)
probe = base64.b64decode(data, validate=True)
ok = data == b"eyJjbWQiOiJQaW5nIn0=" and json.loads(probe) == {"cmd": "Ping"}
answer = {"username": "py-box", "token": "t" * 8, "probe_ok": ok, "pad": "x" * 1200}
own.sendto(base64.b64encode(json.dumps(answer).encode()), src)
)PY";
  std::string ip = testsupport::loopbackHost(16);
  testsupport::ChildProcess py;
  ASSERT_FALSE(py.start({"python3", script, ip, std::to_string(port)}));
  std::string line;
  ASSERT_TRUE(py.readLine(line, std::chrono::seconds(20)));
  // Printed after both sockets are bound. Starting the discovery earlier could lose the probe.
  ASSERT_EQ(line, "READY");

  std::string data, remote;
  box::StartUdpDiscover(
      cancel,
      [&](const std::string&, const std::string& r, const std::string& d, auto&&...) {
        remote = r;
        data = d;
        return false;
      },
      opts);
  EXPECT_EQ(remote, ip);
  // Only 1024 bytes of the answer are read: 768 decoded bytes of a longer JSON text.
  EXPECT_EQ(data.size(), box::kDiscoveryReadSize / 4 * 3);
  // This is how the script's verdict on the probe comes back: "probe_ok" stands near the start of
  // the answer and so survives the cut.
  EXPECT_EQ(data.rfind(R"({"username": "py-box", "token": "tttttttt", "probe_ok": true)", 0), 0u)
      << data.substr(0, 80);
}

// ---- Interface list and codec --------------------------------------------------------

// A hand-built interface list in the form getifaddrs returns.
struct FakeIfaddrs {
  // Owns the memory that its ifaddrs node points to. The entries are held by pointer, so the nodes
  // stay in place when the vector grows.
  struct Entry {
    ifaddrs ifa{};
    sockaddr_storage addr{};
    sockaddr_storage mask{};
    std::string name;
  };
  std::vector<std::unique_ptr<Entry>> entries;

  void add4(const char* name, const char* ip, const char* mask, unsigned flags) {
    auto e = std::make_unique<Entry>();
    e->name = name;
    auto* a = reinterpret_cast<sockaddr_in*>(&e->addr);
    auto* m = reinterpret_cast<sockaddr_in*>(&e->mask);
    a->sin_family = m->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    inet_pton(AF_INET, mask, &m->sin_addr);
    link(std::move(e), flags, true);
  }
  void add6(const char* name, const char* ip, const char* mask) {
    auto e = std::make_unique<Entry>();
    e->name = name;
    auto* a = reinterpret_cast<sockaddr_in6*>(&e->addr);
    auto* m = reinterpret_cast<sockaddr_in6*>(&e->mask);
    a->sin6_family = m->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    inet_pton(AF_INET6, mask, &m->sin6_addr);
    link(std::move(e), IFF_UP, true);
  }
  void addWithoutAddress(const char* name) {
    auto e = std::make_unique<Entry>();
    e->name = name;
    link(std::move(e), IFF_UP, false);
  }
  // Fills the node's pointers and appends it to the chain. The name must be set before this call,
  // since its buffer address is stored here. Without an address ifa_addr stays null, as for an
  // interface that has none. The last node's ifa_next is null from the initializer.
  void link(std::unique_ptr<Entry> e, unsigned flags, bool withAddr) {
    e->ifa.ifa_name = e->name.data();
    e->ifa.ifa_flags = flags;
    if (withAddr) {
      e->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e->addr);
      e->ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&e->mask);
    }
    if (!entries.empty()) entries.back()->ifa.ifa_next = &e->ifa;
    entries.push_back(std::move(e));
  }
  ifaddrs* head() { return entries.empty() ? nullptr : &entries.front()->ifa; }
};

// The lister below captures nothing and reaches the fake list through this pointer, which is set
// just around the call.
FakeIfaddrs* g_fake = nullptr;

TEST(IfaceListTest, BroadcastPerIpv4Network) {
  FakeIfaddrs fake;
  fake.add4("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
  fake.add4("eth0", "192.168.1.20", "255.255.255.0", IFF_UP);
  fake.add6("eth0", "fe80::1", "ffff:ffff:ffff:ffff::");
  fake.addWithoutAddress("tun0");
  fake.add4("wlan0", "10.20.30.40", "255.255.240.0", 0);  // down: still listed
  fake.add6("map0", "::ffff:172.16.5.9", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00");
  g_fake = &fake;
  std::vector<box::Iface> list = box::ifaceListFrom(
      [](ifaddrs** out) {
        *out = g_fake->head();
        return 0;
      },
      [](ifaddrs*) {});
  g_fake = nullptr;

  ASSERT_EQ(list.size(), 4u);
  struct Want {
    const char* name;
    const char* ip;
    const char* broadcast;
  };
  // A broadcast address is the address with all host bits set. For wlan0 the third byte is 30 with
  // mask 240: 30 & 240 is 16, and the 15 host bits added give 31, so 10.20.31.255.
  const Want want[] = {{"lo", "127.0.0.1", "127.255.255.255"},
                       {"eth0", "192.168.1.20", "192.168.1.255"},
                       {"wlan0", "10.20.30.40", "10.20.31.255"},
                       {"map0", "172.16.5.9", "172.16.5.255"}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].IpNet.ipText(), want[i].ip);
    EXPECT_EQ(list[i].broadcastText(), want[i].broadcast);
  }
  EXPECT_EQ(list[1].IpNet.Mask, (std::array<uint8_t, 4>{255, 255, 255, 0}));

  // A name that no interface has is ignored, while an empty selection, checked below, means all
  // interfaces.
  std::vector<box::Iface> onlyEth = box::selectIfaces(list, {"eth0", "nope"});
  ASSERT_EQ(onlyEth.size(), 1u);
  EXPECT_EQ(onlyEth[0].IpNet.ipText(), "192.168.1.20");
  EXPECT_EQ(box::selectIfaces(list, {}).size(), 4u);
}

TEST(IfaceListTest, UnreadableListIsEmpty) {
  auto list = box::ifaceListFrom(
      [](ifaddrs**) {
        errno = ENOMEM;
        return -1;
      },
      [](ifaddrs*) {});
  EXPECT_TRUE(list.empty());
}

TEST(IfaceListTest, SystemListHasLoopback) {
  // Runs against the real system list, which the other tests of this suite replace.
  bool found = false;
  for (const box::Iface& f : box::GetIfaceList()) {
    if (f.IpNet.ipText() == "127.0.0.1") {
      found = true;
      EXPECT_EQ(f.broadcastText(), "127.255.255.255");
    }
  }
  EXPECT_TRUE(found);
}

TEST(DiscoveryCodecTest, ProbeIsBase64OfPing) {
  EXPECT_EQ(box::probePayload(), "eyJjbWQiOiJQaW5nIn0=");
  // The JSON text has 14 bytes: four full groups of three and one of two, so five groups of four
  // characters with one '=' at the end.
  EXPECT_EQ(box::probePayload().size(), 20u);
  std::string decoded;
  ASSERT_TRUE(support::base64Decode(box::probePayload(), decoded));
  EXPECT_EQ(decoded, R"({"cmd":"Ping"})");
  // The port of default options, without any settings applied.
  EXPECT_EQ(box::DiscoverOptions{}.port, 9000);
}

TEST(DiscoveryCodecTest, TolerantDecoding) {
  struct Case {
    const char* in;
    std::string out;
  };
  // Full groups of four are decoded until the first one that is broken. "hello, box" yields the
  // three bytes of "hell", then the comma spoils the next group. "YQ=" lacks its second '=' and
  // yields nothing. Line breaks are skipped, and text after the padding is ignored.
  const Case cases[] = {
      {"eyJ0b2tlbiI6ImFiYyJ9", R"({"token":"abc"})"},
      {"eyJ1c2Vy*not base64*", R"({"user)"},
      {"hello, box", std::string("\x85\xe9\x65", 3)},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWI=garbage", "ab"},
      {"YQ=", ""},
      {"YQ", ""},
      {"Y===", ""},
      {"YW\r\nJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"YWJj!ZA==", "abc"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(box::decodeAnswer(c.in), c.out);
  }
}

}  // namespace
