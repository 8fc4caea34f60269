#include "tests/testsupport/fixtures.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "net/udp.h"
#include "support/logger.h"

namespace testsupport {

namespace {
std::mutex g_dirsMu;
std::vector<std::string>& dirs() {
  static std::vector<std::string> d;
  return d;
}
void removeDirs() {
  std::lock_guard<std::mutex> lk(g_dirsMu);
  for (const auto& d : dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}
}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

update::UpdaterConfig updaterConfigFor(const std::string& baseUrl, const std::string& caFile,
                                       const std::string& dir) {
  update::UpdaterConfig c;
  c.serviceUrl = baseUrl;
  c.downloadUrl = baseUrl + "/dl";
  c.caFile = caFile;
  c.downloadBase = dir + "/tmp";
  c.dnsServers = {""};
  ::mkdir(c.downloadBase.c_str(), 0700);
  return c;
}

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nordwick-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  char* d = mkdtemp(buf.data());
  std::lock_guard<std::mutex> lk(g_dirsMu);
  if (dirs().empty()) std::atexit(removeDirs);
  dirs().push_back(d ? d : "");
  return d ? d : "";
}

std::string loopbackHost(int n) {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(20 + pid % 200) + "." + std::to_string((pid / 200) % 250 + 1) +
         "." + std::to_string(n);
}

int bandPort(const std::string& ip) {
  static std::atomic<int> next{0};
  const int band = 61000 + static_cast<int>(::getpid() % 225) * 20;
  for (int tries = 0; tries < 20; ++tries) {
    const int port = band + next.fetch_add(1) % 20;
    const std::string addr = ip + ":" + std::to_string(port);
    net::Error err;
    auto tcp = net::TcpListener::listen(addr, err, true);
    if (!tcp) continue;
    auto udp = net::UdpSocket::listen(addr, err);
    tcp->close();
    if (!udp) continue;
    udp->close();
    return port;
  }
  ADD_FAILURE() << "no free port left in this process's band";
  return 0;
}

std::string readToEnd(net::Conn& c, net::Error& end, net::Duration eachRead) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    if (eachRead != net::Duration::zero()) c.setReadDeadline(net::deadlineAfter(eachRead));
    net::IoResult r = c.read(buf.data(), buf.size());
    out.append(buf.data(), r.n);
    if (r.err) {
      end = r.err;
      return out;
    }
  }
}

HalfCloseExchange sendEndAndReadBack(net::Conn& c, const std::string& data) {
  HalfCloseExchange x;
  std::thread writer([&] {
    x.writeErr = net::writeAll(c, data);
    if (!x.writeErr) x.writeErr = c.closeWrite();
  });
  x.back = readToEnd(c, x.end);
  writer.join();
  return x;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng());
  return out;
}

uint32_t crc32Of(const std::string& data) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                     reinterpret_cast<const Bytef*>(data.data()),
                                     static_cast<uInt>(data.size())));
}

void BrokerEnv::addDevice(const std::string& id, const std::string& password,
                          peers::BrokerAnswer answer) {
  peers::BrokerDevice d;
  d.password = password;
  d.boxHost = box->host();
  d.answer = answer;
  broker->setDevice(id, d);
}

std::unique_ptr<peers::TestBroker> BrokerEnv::startPlainBroker(int hostIndex,
                                                               std::map<int, int> portRemap) {
  auto plain = std::make_unique<peers::TestBroker>(loopbackHost(hostIndex), net::TlsServerConfig{});
  plain->setPlain(true);
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = box->host();
  d.portRemap = std::move(portRemap);
  plain->setDevice("box1", d);
  if (plain->start()) return nullptr;
  return plain;
}

std::unique_ptr<BrokerEnv> makeBrokerEnv(int hostIndex) {
  auto env = std::make_unique<BrokerEnv>();
  env->dir = tempDir();
  std::string brokerHost = loopbackHost(hostIndex);
  std::string boxHost = loopbackHost(hostIndex + 100);
  net::Error err = peers::makeTestPki(env->dir + "/pki", {"wp." + env->zone}, {}, env->pki);
  if (err) return nullptr;
  env->box = std::make_unique<peers::SimBox>(boxHost);
  if (env->box->addRecordPort(9100) || env->box->addRecordPort(9101) || env->box->addEchoPort(7000))
    return nullptr;
  env->broker = std::make_unique<peers::TestBroker>(
      brokerHost, net::TlsServerConfig{env->pki.certFile, env->pki.keyFile});
  if (env->broker->start()) return nullptr;
  core::ResolverConfig rc;
  rc.zone = env->zone;
  rc.useSystemResolver = false;
  rc.wrapperIpOverride = brokerHost;
  env->resolver = std::make_shared<core::BrokerResolver>(rc);
  core::BrokerConfig bc;
  bc.caFile = env->pki.caFile;
  bc.machineId = "0123abcd-0000-4000-8000-00000000abcd";
  env->link = std::make_unique<core::BrokerLink>(bc, env->resolver);
  return env;
}

AgentEnv::~AgentEnv() {
  registry.reset();  // stops every device before the peers go away
  env.reset();
}

std::unique_ptr<AgentEnv> makeAgentEnv() {
  auto a = std::make_unique<AgentEnv>();
  a->env = makeBrokerEnv();
  if (!a->env) return nullptr;
  core::CoreContext ctx;
  ctx.link = a->env->link.get();
  ctx.clock = &a->clock;
  a->registry = std::make_unique<core::Registry>(ctx);
  a->localIp = loopbackHost(50);
  return a;
}

HookRecorder::HookRecorder(core::Registry& r) {
  r.SetConnChangeHook([this](const std::string&, const core::StateT& s) { add("run " + s); });
  r.SetDeviceChangeHook([this](const std::string&, const core::StateT& s, const std::string& m) {
    add("device " + s + " " + m);
  });
  r.SetProxyChangeHook([this](const std::string&, const std::string& ip, int port,
                              const core::StateT& s, const std::string& m) {
    add("proxy " + ip + ":" + std::to_string(port) + " " + s + " " + m);
  });
}

void HookRecorder::add(std::string e) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

std::vector<std::string> HookRecorder::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<std::string> HookRecorder::events(const std::string& prefix) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

bool HookRecorder::waitFor(const std::string& event, net::Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& e : events_)
      if (e == event) return true;
    return false;
  });
}

void HookRecorder::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  events_.clear();
}

bool waitUntil(const std::function<bool()>& pred, net::Duration timeout) {
  auto deadline = net::Clock::now() + timeout;
  while (!pred()) {
    if (net::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool returnsWithin(net::Duration bound, const std::function<void()>& fn,
                   const std::function<void()>& release) {
  net::Event done;
  std::thread t([&] {
    fn();
    done.set();
  });
  const bool returned = done.waitFor(bound);
  if (!returned) release();
  t.join();
  return returned;
}

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int currentThreadId() { return static_cast<int>(::gettid()); }

namespace {
// The system call thread tid of this process sleeps in, or -1 when it is not asleep in
// one (running, on its way in, or unreadable).
long sleepingSyscall(int tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // The state is the field after the command name in parentheses.
  std::string stat = readFile(task + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return -1;
  std::string call = readFile(task + "/syscall");
  try {
    return std::stol(call);
  } catch (const std::exception&) {
    return -1;  // "running" or unreadable
  }
}
}  // namespace

bool threadBlockedInIo(int tid) {
  long nr = sleepingSyscall(tid);
  // x86-64 numbers: read, poll, recvfrom, recvmsg, select, pselect6, ppoll, epoll_wait,
  // epoll_pwait, epoll_pwait2.
  for (long waiting : {0L, 7L, 45L, 47L, 23L, 270L, 271L, 232L, 281L, 441L})
    if (nr == waiting) return true;
  return false;
}

bool threadBlockedOnLock(int tid) {
  return sleepingSyscall(tid) == 202;  // x86-64 futex: a mutex or condition wait
}

LogCapture::LogCapture() { logx::setLineObserver(&LogCapture::observe, this); }
LogCapture::~LogCapture() { logx::setLineObserver(nullptr, nullptr); }

void LogCapture::observe(const std::string& line, void* ctx) {
  auto* self = static_cast<LogCapture*>(ctx);
  std::lock_guard<std::mutex> lk(self->mu_);
  self->lines_.push_back(line);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

DialsAtOnce dialAtOnce(core::BrokerLink& link, const std::string& deviceId,
                       const std::string& password, int port, int n) {
  std::atomic<int> ready{0}, ok{0}, full{0};
  std::vector<std::thread> dials;
  for (int i = 0; i < n; ++i)
    dials.emplace_back([&] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      core::DialResult r = link.dialRemote(deviceId, password, port, false, "");
      if (r.state != core::state::kOk) return;
      ++ok;
      if (!r.tlsResumed) ++full;
      r.conn->close();
    });
  for (auto& t : dials) t.join();
  return {ok.load(), full.load()};
}

}  // namespace testsupport
