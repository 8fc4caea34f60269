// Faults around the real agent program, over loopback: the broker dies in the middle of
// a large job and comes back, the box resets connections, the DNS server is silent and
// then answers, a thousand local connections come and go, descriptors run out, and
// hostile local clients hold connections open. The agent runs headless as a
// child process against the test broker and the simulated box (in this process); its
// descriptor and thread counts are read from /proc. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "config/agent_config.h"
#include "net/socket.h"
#include "session/pipe.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/dnsmasq.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/pids_limit.h"

extern char** environ;

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

struct Counts {
  int fds = 0;
  int threads = 0;
};

class AgentUnderFault : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    writeFiles();
    startAgent();
    waitStartedAndIdle();
  }

  // The test deployment and the agent's folder; nothing started yet.
  void prepare() {
    // This process opens a thousand connections at once.
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);

    env_ = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env_) << "no test deployment";
    // The device's start checks the box's web port (80, served here on 8080).
    ASSERT_FALSE(env_->box->addWebPort(8080));
    addDevice();
    dir_ = testsupport::tempDir();
    localIp_ = testsupport::loopbackHost(50);
  }

  // The device list and the settings. With resolver_ set the agent finds the broker
  // through that DNS server instead of WRAPPER_IP.
  void writeFiles() {
    config::AgentConfigT cfg;
    config::ProxyInfoT dev;
    dev.DeviceId = "box1";
    dev.DeviceKey = "pw";
    dev.LocalIp = localIp_;
    dev.WebPort = 28000;
    dev.DisableP2P = true;
    // The port map stands as given: no probe of the box API at start.
    dev.PortChecked = true;
    dev.Mems = 65536;
    dev.OverviewJson = "{}";
    dev.UseCompress = compress_;
    dev.PortMap = std::map<int, int>{{9100, 9100}, {9101, 9101}};
    cfg.ProxyList = std::vector<config::ProxyInfoT>{dev};
    configPath_ = dir_ + "/agentConfig.json";
    ASSERT_FALSE(config::saveConfig(configPath_, cfg));
    std::ofstream(dir_ + "/settings.json")
        << R"({"brokerZone": "print.test", "caFile": ")" << env_->pki.caFile
        << R"(", "useSystemResolver": false, "discoveryInterfaces": ["lo"], "pipePrefix": ")"
        << dir_ << R"(/", "publicResolvers": [)"
        << (resolver_.empty() ? "" : "\"" + resolver_ + "\"") << "]}";
    // nordwick-ctl, run from here, finds the agent's pipe through the same settings.
    ::setenv("AGENT_SETTINGS", (dir_ + "/settings.json").c_str(), 1);
  }

  void waitStartedAndIdle() {
    ASSERT_TRUE(waitUntil(
        [&] { return ended() || log().find("localListener fin box1") != std::string::npos; }, 120s))
        << "the agent did not start its device\n"
        << log();
    ASSERT_FALSE(ended()) << log();
    // Idle level: after a first job, so that what is made once counts as idle.
    ASSERT_TRUE(deliver(9100, testsupport::randomBytes(4096, 1)));
    ASSERT_TRUE(settled());
    idle_ = counts();
  }

  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      if (!waitUntil([&] { return ended(); }, 60s)) {
        ADD_FAILURE() << "the agent did not stop on SIGTERM";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      } else {
        EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << "status " << status_;
      }
    }
    ::unsetenv("AGENT_SETTINGS");
  }

  void addDevice() {
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = env_->box->host();
    d.portRemap = {{80, 8080}};
    env_->broker->setDevice("box1", d);
  }

  void startAgent() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (key != "HOME" && key != "XDG_CONFIG_HOME" && key != "WRAPPER_IP") env.push_back(kv);
    }
    env.push_back("HOME=" + dir_);
    env.push_back("XDG_CONFIG_HOME=" + dir_);
    if (resolver_.empty()) env.push_back("WRAPPER_IP=" + brokerHost());
    std::vector<std::string> args = {testsupport::agentExe(), "--headless", "--config",
                                     configPath_};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      testsupport::dieWithParent(parent);
      ::dup2(devNull, STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(devNull);
  }

  std::string brokerHost() const {
    if (!brokerHost_.empty()) return brokerHost_;
    return env_->broker->addr().substr(0, env_->broker->addr().rfind(':'));
  }

  bool ended() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }
  std::string log() const {
    return testsupport::readFile(dir_ + "/orvane/nordwick/logs/agent.log");
  }
  Counts counts() const {
    std::string proc = "/proc/" + std::to_string(pid_);
    return {countEntries(proc + "/fd"), countEntries(proc + "/task")};
  }
  // No connection of the agent's is left: back to (or below) the idle counts.
  testing::AssertionResult settled(Counts limit = {1 << 30, 1 << 30}) {
    Counts c;
    if (waitUntil(
            [&] {
              c = counts();
              return c.fds <= limit.fds && c.threads <= limit.threads;
            },
            180s))
      return testing::AssertionSuccess();
    auto f = testing::AssertionFailure()
             << c.fds << " descriptors and " << c.threads << " threads, idle " << limit.fds
             << " and " << limit.threads << "; threads (system call, wait):";
    std::error_code ec;
    std::string task = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
      std::string call = testsupport::readFile(t.path().string() + "/syscall");
      f << "\n  " << t.path().filename().string() << ": " << call.substr(0, call.find(' ')) << " "
        << testsupport::readFile(t.path().string() + "/wchan");
    }
    return f;
  }

  net::ConnPtr dial(int port) {
    net::DialResult d =
        net::dialTcp(localIp_ + ":" + std::to_string(port), net::deadlineAfter(30s));
    return d.err ? nullptr : d.conn;
  }

  // Sends a job and waits until the box has it byte for byte; says why when not.
  testing::AssertionResult deliver(int port, const std::string& data) {
    size_t before = env_->box->connections(port);
    auto c = dial(port);
    if (!c)
      return testing::AssertionFailure() << "cannot connect to local port " << port << "\n"
                                         << log();
    if (net::Error e = net::writeAll(*c, data))
      return testing::AssertionFailure() << "sending failed: " << e.text;
    c->close();
    if (!env_->box->waitEnded(port, before + 1, 120s))
      return testing::AssertionFailure() << "no connection ended at the box";
    auto got = env_->box->received(port);
    for (size_t i = before; i < got.size(); ++i)
      if (got[i].bytes == data.size() && got[i].crc == testsupport::crc32Of(data))
        return testing::AssertionSuccess();
    auto f = testing::AssertionFailure() << "the box got";
    for (size_t i = before; i < got.size(); ++i) f << " " << got[i].bytes << " bytes";
    return f << " instead of " << data.size() << "\n" << log();
  }

  // Sends a whole job and waits for the end of the connection: no error only when every
  // byte went out and the agent then ended the connection cleanly, which to a printing
  // program means the job was delivered.
  static net::Error sendJob(net::Conn& c, const std::string& job) {
    if (net::Error err = net::writeAll(c, job)) return err;
    c.setReadDeadline(net::deadlineAfter(120s));
    char b[16];
    net::Error err = c.read(b, sizeof b).err;
    return err.is(net::ErrKind::Eof) ? net::Error{} : err;
  }

  std::string ctlState() {
    testsupport::ChildProcess ctl;
    if (ctl.start({testsupport::ctlExe(), "--json", "state", "box1"})) return "";
    std::string all, line;
    while (ctl.readLine(line, 30000ms)) all += line;
    ctl.wait(30000ms);
    return all;
  }

  std::unique_ptr<testsupport::BrokerEnv> env_;
  std::string dir_, localIp_, configPath_;
  std::string resolver_;    // "ip:port" of the DNS server the agent asks; empty: WRAPPER_IP
  std::string brokerHost_;  // WRAPPER_IP when not the test broker's own address
  bool compress_ = false;   // the device compresses its streams
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  Counts idle_;
};

// The broker dies while a 200 MB job streams through it: the client's job ends with an
// error, not as a job that looks delivered; while the broker is away the device's state
// says so; once it is back the next job goes through byte for byte.
TEST_F(AgentUnderFault, BrokerDiesMidJobAndComesBack) {
  const std::string job = testsupport::randomBytes(200u << 20, 2);
  auto c = dial(9100);
  ASSERT_TRUE(c);
  net::Error writeErr;
  std::thread writer([&] { writeErr = sendJob(*c, job); });
  ASSERT_TRUE(env_->box->waitBytes(9100, 20u << 20, 120s)) << "the job never got going";
  env_->broker->kill();
  writer.join();
  EXPECT_TRUE(writeErr) << "the cut job must end with an error at the client";
  c->close();
  uint64_t largest = 0;
  for (const auto& r : env_->box->received(9100)) largest = std::max(largest, r.bytes);
  EXPECT_LT(largest, job.size()) << "the box cannot have the whole job";

  // With the broker away a new job has nowhere to go. A small job is all in the agent's
  // hands at once, so only the end of the connection can tell its client: a reset, never
  // an orderly close. The state tells why.
  auto failing = dial(9100);
  ASSERT_TRUE(failing);
  EXPECT_TRUE(sendJob(*failing, "lost")) << "a job the agent could not pass on looks delivered";
  failing->close();
  ASSERT_TRUE(waitUntil(
      [&] { return ctlState().find(R"("deviceState":"connBrokerFail")") != std::string::npos; },
      120s))
      << ctlState();

  // The broker comes back (a new process on the same address).
  env_->broker.reset();
  env_->broker = std::make_unique<peers::TestBroker>(
      testsupport::loopbackHost(1), net::TlsServerConfig{env_->pki.certFile, env_->pki.keyFile});
  addDevice();
  ASSERT_FALSE(env_->broker->start());
  // The refusal breaker is not involved (a dead broker is no refusal): the next job
  // goes through at once.
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(3u << 20, 3)));
  ASSERT_TRUE(
      waitUntil([&] { return ctlState().find(R"("deviceState":"ok")") != std::string::npos; }, 60s))
      << ctlState();
}

// A thousand local connections at once, then all closed: the agent lives on and its
// descriptors and threads return to the idle level.
TEST_F(AgentUnderFault, ThousandConnectionsComeAndGo) {
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 1000; ++i) {
    auto c = dial(9101);
    ASSERT_TRUE(c) << "connection " << i;
    conns.push_back(c);
  }
  Counts busy = counts();
  for (auto& c : conns) c->close();
  conns.clear();
  // Descriptors exactly; threads with the margin explained below.
  EXPECT_TRUE(settled({idle_.fds, idle_.threads + 2}))
      << "idle " << idle_.fds << " fds, " << idle_.threads << " threads; busy " << busy.fds << "/"
      << busy.threads << "; now " << counts().fds << "/" << counts().threads;
  EXPECT_FALSE(ended());
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(1u << 20, 4)));
}

// Two thousand local connections that say nothing: the agent holds them without a thread
// each (a connection gets a worker only with its first data), a job on the same port
// goes through meanwhile, and once they are gone the agent is back to idle.
TEST_F(AgentUnderFault, IdleConnectionsTakeNoThreads) {
  constexpr int kIdle = 2000;
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < kIdle; ++i) {
    auto c = dial(9100);
    ASSERT_TRUE(c) << "connection " << i;
    conns.push_back(c);
  }
  ASSERT_TRUE(waitUntil([&] { return counts().fds >= kIdle; }, 60s))
      << "the agent did not take every connection: " << counts().fds;
  Counts busy = counts();
  EXPECT_LE(busy.threads, idle_.threads + 2) << "idle " << idle_.threads;
  EXPECT_LT(busy.threads, 50);
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(1u << 20, 12)));
  EXPECT_FALSE(ended());
  for (auto& c : conns) c->close();
  conns.clear();
  EXPECT_TRUE(settled({idle_.fds, idle_.threads + 2}));
}

// Short jobs one after another leave nothing behind in the agent: they run on reused
// workers, so what a library keeps per thread (GnuTLS's random state, about 233 bytes)
// is not made again for every connection. The agent's RSS after 3000 more jobs stays
// within a few pages of what it was after the first 500 (it grew by about 580 KiB when
// each connection had a thread of its own). bench/conn_run.sh jobs runs 200,000.
TEST_F(AgentUnderFault, ShortJobsLeaveNoMemoryBehind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer's own bookkeeping grows with every thread and allocation; ASan's leak
  // check covers this build instead.
  GTEST_SKIP() << "the RSS of a sanitizer build tells nothing about leaks";
#endif
  auto rssKiB = [&] {
    std::string status = testsupport::readFile("/proc/" + std::to_string(pid_) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
  };
  const std::string job = "@PJL JOB\r\n" + std::string(200, '.');
  auto jobs = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = dial(9100);
      ASSERT_TRUE(c) << "job " << i;
      ASSERT_FALSE(net::writeAll(*c, job)) << "job " << i;
      ASSERT_FALSE(c->closeWrite()) << "job " << i;
      // The agent ends the connection once the box has ended its side: the job is in.
      net::Error end;
      c->setReadDeadline(net::deadlineAfter(60s));
      testsupport::readToEnd(*c, end);
      ASSERT_TRUE(end.is(net::ErrKind::Eof)) << "job " << i << ": " << end.str();
      c->close();
    }
  };
  // Ended: every descriptor back (a worker that waits for more work may stay a while).
  const Counts ended{idle_.fds, 1 << 30};
  jobs(500);
  ASSERT_TRUE(settled(ended));
  const long before = rssKiB();
  jobs(3000);
  ASSERT_TRUE(settled(ended));
  const long after = rssKiB();
  std::cout << "agent RSS " << before << " KiB after 500 jobs, " << after << " KiB after 3500\n";
  EXPECT_LT(after - before, 320) << "KiB after 3000 jobs (RSS " << before << " KiB before)";
}

// Silent clients of the control pipe: each waits for its request without a thread and
// gets its "bad request" once the request's time is up; the agent never held more threads
// than a few over its idle level (the pids group's peak tells, however briefly they
// lived).
TEST_F(AgentUnderFault, SilentControlPipeClientsTakeNoThreads) {
  testsupport::PidsLimit group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  ASSERT_TRUE(group.add(pid_));
  if (group.peak() < 0) GTEST_SKIP() << "the kernel keeps no pids.peak";
  const long before = group.peak();
  constexpr int kClients = 300;
  std::vector<net::ConnPtr> clients;
  for (int i = 0; i < kClients; ++i) {
    // The agent's name for it: the control pipe's name with this user's id.
    net::DialResult d = net::dialLocal(
        dir_ + "/" + session::kControlPipe + "-" + std::to_string(::geteuid()),
        net::deadlineAfter(10s));
    ASSERT_FALSE(d.err) << d.err.text;
    clients.push_back(d.conn);
  }
  for (auto& c : clients) {
    net::Error end;
    c->setReadDeadline(net::deadlineAfter(30s));
    std::string reply = testsupport::readToEnd(*c, end);
    EXPECT_NE(reply.find("\"code\":1002"), std::string::npos) << reply;
    c->close();
  }
  EXPECT_LE(group.peak(), before + 6) << "threads at most, before " << before;
  EXPECT_FALSE(ended());
}

// The agent may start no more threads (its pids cgroup is full): connections that need a
// worker are refused (closed, with a log line) and the agent stays up; once threads can
// be had again, jobs go through.
TEST_F(AgentUnderFault, NoThreadToBeHadRefusesConnectionsAndTheAgentLivesOn) {
  testsupport::PidsLimit limit;
  if (!limit.ok()) GTEST_SKIP() << limit.why();
  ASSERT_TRUE(limit.add(pid_));
  ASSERT_TRUE(limit.setMax(limit.current()));
  constexpr int kConns = 20;
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < kConns; ++i) {
    auto c = dial(9101);
    ASSERT_TRUE(c) << "connection " << i;
    ASSERT_FALSE(net::writeAll(*c, std::string("job ") + std::to_string(i)));
    conns.push_back(c);
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        return ended() || log().find("local conn refused, no thread for it:") != std::string::npos;
      },
      60s))
      << log();
  ASSERT_FALSE(ended()) << "the agent ended when no thread could be had\n" << log();
  // A refused client learns of it: its connection ends without an answer.
  int refused = 0;
  for (auto& c : conns) {
    c->setReadDeadline(net::deadlineAfter(2s));
    char b;
    net::IoResult r = c->read(&b, 1);
    refused += r.err && !r.err.is(net::ErrKind::Timeout);
  }
  EXPECT_GT(refused, 0);
  ASSERT_TRUE(limit.setMax(-1));
  for (auto& c : conns) c->close();
  conns.clear();
  EXPECT_FALSE(ended());
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(1u << 20, 13)));
  EXPECT_TRUE(settled({idle_.fds, idle_.threads + 2}));
}

// Descriptors run out (the agent's limit is lowered to a little above what it holds):
// connections beyond it fail, and once they are closed the listener serves again.
TEST_F(AgentUnderFault, DescriptorsRunOutThenListenersServeAgain) {
  rlimit old{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old), 0);
  // The soft limit only: the hard one could not be raised again without privileges.
  rlimit low{static_cast<rlim_t>(idle_.fds + 16), old.rlim_max};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 200; ++i) {
    if (auto c = dial(9101)) conns.push_back(c);
  }
  ASSERT_TRUE(waitUntil([&] { return counts().fds >= idle_.fds + 14; }, 60s))
      << "the agent never reached its limit: " << counts().fds;
  for (auto& c : conns) c->close();
  conns.clear();
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(1u << 20, 5)))
      << "the listener does not serve after descriptors were free again";
  // Descriptors return exactly. After a storm of failed accepts one or two more threads
  // than at the first idle reading were seen to stay (each asleep in poll or a futex);
  // the margin keeps that figure visible in the failure text without failing on it.
  EXPECT_TRUE(settled({idle_.fds, idle_.threads + 2}));
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &old, nullptr), 0);
}

// Garbage, half-open and slow (one byte a second) local clients: another client is
// served meanwhile, and when they are gone the agent is back to idle.
TEST_F(AgentUnderFault, HostileLocalClientsDoNotStopOthers) {
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < 20; ++i) {
    if (auto c = dial(9101)) {
      (void)net::writeAll(*c, testsupport::randomBytes(100 + i * 37, 10 + i));
      c->close();
    }
    if (auto c = dial(9101)) held.push_back(c);  // half-open: says nothing, never closes
  }
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    auto c = dial(9101);
    if (!c) return;
    for (int i = 0; i < 30 && !stop; ++i) {
      if (net::writeAll(*c, std::string("x"))) break;
      std::this_thread::sleep_for(1s);  // the point is a client that trickles
    }
    c->close();
  });
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(2u << 20, 6)));
  stop = true;
  slow.join();
  for (auto& c : held) c->close();
  EXPECT_TRUE(settled({idle_.fds, idle_.threads + 2}));  // the margin as above
}

// The box resets connections in the middle of jobs: each such job ends with an error at
// its client, never as delivered; the agent serves on, and once the box stops resetting
// the next job goes through byte for byte and the agent is back to its idle counts.
TEST_F(AgentUnderFault, BoxResetsConnections) {
  env_->box->resetAfter(9100, 1u << 20);
  const std::string job = testsupport::randomBytes(32u << 20, 7);
  for (int i = 0; i < 3; ++i) {
    auto c = dial(9100);
    ASSERT_TRUE(c);
    EXPECT_TRUE(sendJob(*c, job)) << "job " << i << " was reset at the box but looks delivered";
    c->close();
  }
  env_->box->resetAfter(9100, 0);
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(3u << 20, 8)));
  EXPECT_TRUE(settled({idle_.fds, idle_.threads + 2}));  // the margin as above
}

// The agent finds the broker through a DNS server (dnsmasq) that is silent when the agent
// starts: the device's state says the name did not resolve; once the server answers, the
// agent's own retry starts the device and jobs go through.
class AgentWithSilentDns : public AgentUnderFault {
 protected:
  void SetUp() override {
    prepare();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testsupport::Dnsmasq::installed())
        << "dnsmasq missing: scripts/setup.sh installs it";
    ASSERT_FALSE(
        dns_.start(testsupport::loopbackHost(52), 5353, {{"wp.print.test", brokerHost()}}));
    resolver_ = dns_.addr();
    ASSERT_FALSE(dns_.pause());
    writeFiles();
    startAgent();
  }
  testsupport::Dnsmasq dns_;
};

TEST_F(AgentWithSilentDns, DeviceStartsOnceTheNameResolves) {
  ASSERT_TRUE(waitUntil(
      [&] {
        return ended() ||
               ctlState().find(R"("deviceState":"boxDnsResolveFail")") != std::string::npos;
      },
      120s))
      << ctlState() << "\n"
      << log();
  ASSERT_FALSE(ended()) << log();
  ASSERT_FALSE(dns_.resume());
  ASSERT_TRUE(waitUntil(
      [&] { return ended() || log().find("localListener fin box1") != std::string::npos; }, 120s))
      << log();
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(2u << 20, 9)));
}

// The agent behind a TLS relay written in Python (OpenSSL), in front of a plain test
// broker: tools/peers/tls_relay.py. "asyncio" closes its whole connection when the
// agent's end of the stream arrives (it does not pass half-closes on); "report" passes
// ends on and writes how the agent's side of each connection ended.
class AgentBehindPythonRelay : public AgentUnderFault {
 protected:
  void SetUp() override {}

  void start(const std::string& mode, bool compress, const std::vector<std::string>& extra = {}) {
    prepare();
    if (HasFatalFailure()) return;
    std::string python = testsupport::findProgram("python3");
    ASSERT_FALSE(python.empty()) << "python3 missing: scripts/setup.sh installs it";
    plain_ = env_->startPlainBroker(3, {{80, 8080}});
    ASSERT_TRUE(plain_);
    brokerHost_ = testsupport::loopbackHost(4);
    report_ = dir_ + "/relay-ends.txt";
    const std::string script = testsupport::sourceDir() + "/tools/peers/tls_relay.py";
    std::vector<std::string> args = {python, "-u", script, "--mode", mode, "--listen",
                                     brokerHost_ + ":9999", "--upstream", plain_->addr(),
                                     "--cert", env_->pki.certFile, "--key", env_->pki.keyFile,
                                     "--report", report_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_FALSE(relay_.start(args));
    std::string line;
    ASSERT_TRUE(relay_.readLine(line, 60000ms) && line == "ready") << "the relay did not start";
    compress_ = compress;
    writeFiles();
    startAgent();
    waitStartedAndIdle();
  }

  std::vector<std::string> relayEnds() const {
    std::vector<std::string> ends;
    std::istringstream in(testsupport::readFile(report_));
    for (std::string l; std::getline(in, l);) ends.push_back(l);
    return ends;
  }

  // Jobs of a few hundred KiB, each ended by the client (half-close) that then reads to
  // the end: every one arrives whole, every client sees an orderly end, and the device
  // stays "ok".
  // Connections of port 9100 whose task has ended (the log's "active conn -1" lines).
  int endedJobConnections() {
    int n = 0;
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);)
      n += l.find("active conn -1: device=box1 remote=9100 ") != std::string::npos;
    return n;
  }

  void jobsEndInOrder(int count) {
    const int endedBefore = endedJobConnections();
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      const std::string job = testsupport::randomBytes((300u << 10) + 997u * i, 100 + i);
      size_t before = env_->box->connections(9100);
      auto c = dial(9100);
      ASSERT_TRUE(c);
      c->setReadDeadline(net::deadlineAfter(120s));
      testsupport::HalfCloseExchange x = testsupport::sendEndAndReadBack(*c, job);
      EXPECT_FALSE(x.writeErr) << x.writeErr.text;
      EXPECT_TRUE(x.end.is(net::ErrKind::Eof))
          << "the client's connection ended with " << x.end.str();
      c->close();
      ASSERT_TRUE(env_->box->waitEnded(9100, before + 1, 120s));
      auto got = env_->box->received(9100);
      ASSERT_GT(got.size(), before);
      EXPECT_EQ(got[before].bytes, job.size());
      EXPECT_EQ(got[before].crc, testsupport::crc32Of(job));
    }
    // Every job's connection task has ended, so its last state writes are in.
    ASSERT_TRUE(waitUntil([&] { return endedJobConnections() >= endedBefore + count; }, 120s))
        << log();
    EXPECT_NE(ctlState().find(R"("deviceState":"ok")"), std::string::npos) << ctlState();
    EXPECT_EQ(log().find("portCopyFail"), std::string::npos) << log();
    EXPECT_EQ(log().find("ioCopyDual err"), std::string::npos) << log();
  }

  // Starts a 20 MB job and returns once the box has had a part of it; the client's
  // connection is then still open, its writer thread in writer.
  net::ConnPtr jobUnderWay(std::thread& writer, unsigned seed) {
    uint64_t had = 0;
    for (const auto& r : env_->box->received(9100)) had += r.bytes;
    auto c = dial(9100);
    if (!c) return nullptr;
    writer = std::thread([c, seed] {
      const std::string job = testsupport::randomBytes(20u << 20, seed);
      // Half of it, then the client goes away (reset or agent gone): this write fails
      // or ends, either way the job is never finished.
      (void)net::writeAll(*c, job.substr(0, job.size() / 2));
    });
    if (!env_->box->waitBytes(9100, had + (2u << 20), 120s)) return nullptr;
    return c;
  }

  // How the agent's side of the abandoned job's relayed connection ended: "reset" once a
  // reset came after `before`. The latency probes' connections end in between, always
  // with a close_notify, so a reset can only be the job's; while none came, the ends seen.
  std::string jobEnd(size_t before) {
    std::vector<std::string> ends;
    auto resetSeen = [&] {
      ends = relayEnds();
      for (size_t i = before; i < ends.size(); ++i)
        if (ends[i] == "reset") return true;
      return false;
    };
    if (waitUntil(resetSeen, 120s)) return "reset";
    std::string seen;
    for (size_t i = before; i < ends.size(); ++i) seen += ends[i] + " ";
    return seen.empty() ? "no end" : seen;
  }

  void abandonedJobsEndAbruptly() {
    // The client resets halfway through.
    size_t endsBefore = relayEnds().size();
    size_t boxBefore = env_->box->received(9100).size();
    std::thread writer;
    net::ConnPtr c = jobUnderWay(writer, 31);
    ASSERT_TRUE(c) << "the job never got going\n" << log();
    c->abort();
    writer.join();
    EXPECT_EQ(jobEnd(endsBefore), "reset") << "a job the client abandoned must end with a reset";
    ASSERT_TRUE(env_->box->waitEnded(9100, boxBefore + 1, 120s));
    EXPECT_FALSE(env_->box->received(9100).back().clean) << "the box took a cut job as whole";

    // The agent is told to end (as at log-out) while a job streams.
    endsBefore = relayEnds().size();
    boxBefore = env_->box->received(9100).size();
    c = jobUnderWay(writer, 32);
    ASSERT_TRUE(c) << "the job never got going\n" << log();
    ::kill(pid_, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return ended(); }, 60s)) << "the agent did not stop on SIGTERM";
    c->abort();
    writer.join();
    EXPECT_EQ(jobEnd(endsBefore), "reset") << "a job cut by the agent's exit must end with a reset";
    ASSERT_TRUE(env_->box->waitEnded(9100, boxBefore + 1, 120s));
    EXPECT_FALSE(env_->box->received(9100).back().clean) << "the box took a cut job as whole";
  }

  std::unique_ptr<peers::TestBroker> plain_;
  testsupport::ChildProcess relay_;
  std::string report_;
};

// A relay that ends its whole connection when the agent's end arrives: the box's
// compressed answer loses its last block, yet the job went through, and that is what the
// client and the device's state must say.
TEST_F(AgentBehindPythonRelay, PlainJobsEndInOrderThroughARelayThatClosesBothWays) {
  start("asyncio", false);
  if (HasFatalFailure()) return;
  jobsEndInOrder(20);
}

TEST_F(AgentBehindPythonRelay, CompressedJobsEndInOrderThroughARelayThatClosesBothWays) {
  start("asyncio", true);
  if (HasFatalFailure()) return;
  jobsEndInOrder(20);
}

// A relay that closes its socket without close_notify once the box's answer has gone
// back whole (after the client's end was passed on): the job went through, and the
// client must see an orderly end, not a reset.
TEST_F(AgentBehindPythonRelay, PlainJobsEndInOrderThroughARelayThatEndsWithoutCloseNotify) {
  start("report", false, {"--end-without-close-notify"});
  if (HasFatalFailure()) return;
  jobsEndInOrder(20);
  EXPECT_NE(log().find("remote side ended in order after the local end, its stream cut short: "
                       "tls read: connection ended without close_notify"),
            std::string::npos)
      << log();
}

TEST_F(AgentBehindPythonRelay, CompressedJobsEndInOrderThroughARelayThatEndsWithoutCloseNotify) {
  start("report", true, {"--end-without-close-notify"});
  if (HasFatalFailure()) return;
  jobsEndInOrder(20);
  EXPECT_EQ(log().find("ioCopyDual err"), std::string::npos) << log();
}

// The same missing close_notify while the client still sends its job is a cut job:
// the client is reset, never told that the job went through.
TEST_F(AgentBehindPythonRelay, ARelayThatEndsWithoutCloseNotifyMidJobResetsTheClient) {
  start("report", false, {"--cut-after", std::to_string(1u << 20)});
  if (HasFatalFailure()) return;
  auto c = dial(9100);
  ASSERT_TRUE(c);
  net::Error writeErr;
  std::thread writer([&] {
    const std::string job = testsupport::randomBytes(64u << 20, 41);
    writeErr = net::writeAll(*c, job);  // never finishes: the agent resets the client
  });
  c->setReadDeadline(net::deadlineAfter(120s));
  char b[16];
  net::IoResult r = c->read(b, sizeof(b));
  // The reset is reported once, to whichever of the client's calls meets it first.
  EXPECT_TRUE(r.err.is(net::ErrKind::Reset) || r.err.is(net::ErrKind::Eof)) << r.err.str();
  c->abort();
  writer.join();
  EXPECT_TRUE(writeErr) << "the cut job must not look delivered";
  ASSERT_TRUE(
      waitUntil([&] { return log().find("ioCopyDual err: 9100") != std::string::npos; }, 120s))
      << log();
  // Told by the direction that met it first: the box's answer ended, or the next write.
  EXPECT_NE(log().find("connection ended without close_notify"), std::string::npos) << log();
  EXPECT_EQ(log().find("invalidated"), std::string::npos) << log();
  EXPECT_EQ(log().find("remote side ended in order after the local end"), std::string::npos)
      << log();
  const std::vector<std::string> ends = relayEnds();
  EXPECT_NE(std::find(ends.begin(), ends.end(), "cut"), ends.end());
}

// A job its client abandons, or that the agent's exit cuts, must reach the relay (and
// the box) as an abrupt end: never close_notify, never a finished compressed stream.
TEST_F(AgentBehindPythonRelay, AbandonedPlainJobsEndAbruptly) {
  start("report", false);
  if (HasFatalFailure()) return;
  abandonedJobsEndAbruptly();
}

TEST_F(AgentBehindPythonRelay, AbandonedCompressedJobsEndAbruptly) {
  start("report", true);
  if (HasFatalFailure()) return;
  abandonedJobsEndAbruptly();
}

}  // namespace
