#pragma once
// Shared test helpers: private temporary folders, per-process loopback addresses (so
// tests can run in parallel on fixed ports), and a complete broker deployment on
// loopback (test CA, simulated box, TLS broker, resolver, broker link).
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/broker.h"
#include "core/registry.h"
#include "core/resolver.h"
#include "tools/peers/sim_box.h"
#include "tools/peers/test_broker.h"
#include "tools/peers/test_pki.h"
#include "update/updater.h"

namespace testsupport {

// A fresh folder under the system temp folder, removed when the process exits.
std::string tempDir();

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Bytes as lower-case hexadecimal digits, and back (pairs of digits; test data only).
std::string hex(const std::string& bytes);
std::string unhex(const std::string& digits);

// 127.A.B.n where A.B are derived from the process id: addresses of this process only.
std::string loopbackHost(int n);
// A port that is free for TCP and UDP on ip when returned and stays free for the test:
// above the kernel's range for port-0 binds (32768-60999), in a band of this process's
// own, so that no port-0 bind of another process (a DNS query bound to the wildcard
// address, say) takes it between this check and its use.
int bandPort(const std::string& ip);

// Sends data and then ends the sending side (closeWrite) on a thread of its own, while
// reading everything that comes back until the stream ends (within the read deadline
// the caller set).
struct HalfCloseExchange {
  std::string back;     // everything read
  net::Error writeErr;  // the failure of the send or of closeWrite
  net::Error end;       // what ended the reads (Eof for an orderly end)
};
HalfCloseExchange sendEndAndReadBack(net::Conn& c, const std::string& data);

// Random bytes from a fixed seed.
std::string randomBytes(size_t n, unsigned seed);

uint32_t crc32Of(const std::string& data);

// Reads until the stream ends or fails; returns what came and leaves the error that
// ended it (Eof for an orderly end) in end. eachRead, when given, limits every read;
// otherwise the deadline the caller set stands.
std::string readToEnd(net::Conn& c, net::Error& end,
                      net::Duration eachRead = net::Duration::zero());

struct BrokerEnv {
  std::string zone = "print.test";
  std::string dir;
  peers::TestPki pki;
  std::unique_ptr<peers::SimBox> box;
  std::unique_ptr<peers::TestBroker> broker;
  std::shared_ptr<core::BrokerResolver> resolver;
  std::unique_ptr<core::BrokerLink> link;

  // A device the broker accepts and relays to the simulated box.
  void addDevice(const std::string& id, const std::string& password,
                 peers::BrokerAnswer answer = peers::BrokerAnswer::Accept);
  // A second broker without TLS on loopbackHost(hostIndex), for a TLS terminator of
  // another make to stand in front of: it knows device "box1" (password "pw"), relayed
  // to the simulated box with the given port remapping. Null when it cannot listen.
  std::unique_ptr<peers::TestBroker> startPlainBroker(int hostIndex,
                                                      std::map<int, int> portRemap = {});
};

// Starts a simulated box (record ports 9100, 9101; echo port 7000) and a broker whose
// address the resolver returns through its fixed-address override.
std::unique_ptr<BrokerEnv> makeBrokerEnv(int hostIndex = 1);

// A broker deployment plus a registry whose devices dial it; the clock is a fake one
// unless a test wants real time.
struct AgentEnv {
  std::unique_ptr<BrokerEnv> env;
  net::FakeClock clock;
  std::unique_ptr<core::Registry> registry;
  std::string localIp;  // a loopback address of this process for the mappings

  ~AgentEnv();
};
std::unique_ptr<AgentEnv> makeAgentEnv();

// Records the registry's hook calls as texts ("run starting", "device ok ",
// "proxy 127.x.y.z:9100 ok ") and lets a test wait for one.
class HookRecorder {
 public:
  explicit HookRecorder(core::Registry& r);
  std::vector<std::string> events() const;
  std::vector<std::string> events(const std::string& prefix) const;
  bool waitFor(const std::string& event, net::Duration timeout = std::chrono::seconds(30)) const;
  void clear();

 private:
  void add(std::string e);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The updater's settings for a test update service at baseUrl, with its downloads below
// baseUrl + "/dl", trusting caFile; its downloads go below <dir>/tmp (made here, private)
// and it asks no name server of its own.
update::UpdaterConfig updaterConfigFor(const std::string& baseUrl, const std::string& caFile,
                                       const std::string& dir);

// n dials of link released at the same moment: how many got a relay ("ok") and how many
// of those made a full TLS handshake (not resumed).
struct DialsAtOnce {
  int ok = 0, fullHandshakes = 0;
};
DialsAtOnce dialAtOnce(core::BrokerLink& link, const std::string& deviceId,
                       const std::string& password, int port, int n);

// Waits until pred() holds or the timeout passes; checks every few milliseconds.
bool waitUntil(const std::function<bool()>& pred, net::Duration timeout = std::chrono::seconds(30));

// Runs fn on a thread of its own and waits up to bound for it to return. If it has not
// by then, release() is called, which must make fn return, and the result is false.
// For calls that must end by a limit of their own far below bound: the check is that
// they end at all, not how fast.
bool returnsWithin(net::Duration bound, const std::function<void()>& fn,
                   const std::function<void()>& release);

// Threads of this process now.
size_t threadCount();

// The calling thread's kernel id, for threadBlockedInIo.
int currentThreadId();

// True when thread tid of this process sleeps in a system call that waits for I/O
// (read, recv, poll and their kin): a reader that is really blocked, not one still on
// its way into the call.
bool threadBlockedInIo(int tid);
// True when thread tid of this process sleeps waiting for a lock or a condition (futex).
bool threadBlockedOnLock(int tid);

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& fragment) const;

 private:
  static void observe(const std::string& line, void* ctx);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
