// Local forwarding end to end: local client -> agent listener -> TLS broker -> simulated
// box, with and without compression, many connections at once, and the faults a real
// print path meets.
#include "core/forward.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>
#include <tuple>

#include "core/compress.h"
#include "core/proxy_client.h"
#include "tests/testsupport/fixtures.h"

using namespace core;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testsupport::makeAgentEnv();
    ASSERT_TRUE(a_);
    setBrokerConnTimeout(10s);
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = a_->env->box->host();
    d.portRemap[80] = 8080;
    d.portRemap[631] = 9101;
    d.portRemap[9101] = 9200;  // an echo port, for request/answer exchanges
    d.flow.TotalTx = 5000;
    d.captureWire = true;
    a_->env->broker->setDevice("box1", d);
    ASSERT_FALSE(a_->env->box->addWebPort(8080));
    ASSERT_FALSE(a_->env->box->addEchoPort(9200));
  }

  // The device as the shell sets it up: web mapping, then 9100, 9101 and 631.
  void setUpDevice(bool compress) {
    auto& r = *a_->registry;
    ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 28000, 80, compress));
    ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 9100, 9100, compress));
    ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 9101, 9101, compress));
    ASSERT_TRUE(r.Set("box1", "pw", a_->localIp, 631, 631, compress));
    auto [found, err] = r.Start("box1", false);
    ASSERT_TRUE(found);
    ASSERT_FALSE(err) << err.text;
  }

  net::ConnPtr connectLocal(int port) {
    auto d = net::dialTcp(a_->localIp + ":" + std::to_string(port), net::deadlineAfter(10s));
    EXPECT_FALSE(d.err) << d.err.text;
    return d.conn;
  }

  // Sends a job through the agent and waits until the box has the whole of it.
  void printJob(int port, const std::string& job, int boxPort) {
    size_t before = a_->env->box->connections(boxPort);
    auto c = connectLocal(port);
    ASSERT_TRUE(c);
    ASSERT_FALSE(net::writeAll(*c, job));
    c->close();
    ASSERT_TRUE(a_->env->box->waitEnded(boxPort, before + 1, 120s));
  }

  // A client that sends all it has, ends its side, and reads the answer to the end:
  // the whole echo must come back, then an orderly end.
  void echoAfterTheClientsEnd() {
    const std::string data = testsupport::randomBytes(3 << 20, 21);
    auto c = connectLocal(9101);
    ASSERT_TRUE(c);
    c->setReadDeadline(net::deadlineAfter(120s));
    testsupport::HalfCloseExchange x = testsupport::sendEndAndReadBack(*c, data);
    EXPECT_FALSE(x.writeErr) << x.writeErr.text;
    EXPECT_TRUE(x.end.is(net::ErrKind::Eof)) << x.end.str();
    EXPECT_EQ(x.back.size(), data.size());
    EXPECT_TRUE(x.back == data);
    c->close();
  }

  // Requests and their echoes in turn on one connection, the client waiting for each
  // answer before it sends the next request.
  void requestsAndAnswersAlternate() {
    auto c = connectLocal(9101);
    ASSERT_TRUE(c);
    c->setReadDeadline(net::deadlineAfter(60s));
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      // Small requests, and larger ones than a copy buffer.
      const std::string req =
          round == 1   ? testsupport::randomBytes(4000, 8)
          : round == 3 ? testsupport::randomBytes(100000, 9)
                       : "@PJL INFO STATUS " + std::to_string(round) + "\r\n";
      ASSERT_FALSE(net::writeAll(*c, req));
      std::string echo(req.size(), '\0');
      net::Error err = net::readFull(*c, echo.data(), echo.size());
      ASSERT_FALSE(err) << err.text;
      EXPECT_TRUE(echo == req);
    }
    c->close();
  }

  std::unique_ptr<testsupport::AgentEnv> a_;
};

std::string runTool(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST_F(Forwarding, PrintJobArrivesByteExactAndIsCounted) {
  setUpDevice(false);
  const std::string job = testsupport::randomBytes(20 << 20, 3);
  printJob(9100, job, 9100);
  auto got = a_->env->box->received(9100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, job.size());
  EXPECT_EQ(got[0].crc, testsupport::crc32Of(job));
  // The IPP mapping reaches its own box port.
  printJob(631, "IPP-REQUEST", 9101);
  EXPECT_EQ(a_->env->box->received(9101).back().data, "IPP-REQUEST");
  // Counters: the broker's figure plus what was forwarded since; the test broker's figure
  // never holds the jobs, so a later dial leaves them counted.
  auto dev = a_->registry->Get("box1");
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
  DeviceInfoT f = dev->DeviceInfo.Snapshot();
  EXPECT_EQ(f.TotalTx, 5000 + static_cast<int64_t>(job.size()) + 11);
  EXPECT_EQ(f.TxCompressed, 0);
  auto ports = a_->registry->PortState("box1");
  EXPECT_EQ(ports.second.at(a_->localIp + ":9100@9100"), "ok");
}

TEST_F(Forwarding, CompressedJobArrivesAndTheWireDecodesWithIndependentTools) {
  setUpDevice(true);
  // Printer-like data: compressible text with some noise.
  std::string job;
  while (job.size() < (20u << 20))
    job += "%!PS-Adobe-3.0 showpage 0 0 moveto " + std::to_string(job.size() % 977) + "\n";
  printJob(9100, job, 9100);
  auto got = a_->env->box->received(9100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, job.size());
  EXPECT_EQ(got[0].crc, testsupport::crc32Of(job));
  auto dev = a_->registry->Get("box1");
  ASSERT_TRUE(waitUntil([&] { return dev->DeviceInfo.Snapshot().TxUncompressed > 0; }));
  DeviceInfoT f = dev->DeviceInfo.Snapshot();
  EXPECT_EQ(f.TxUncompressed, static_cast<int64_t>(job.size()));
  EXPECT_GT(f.TxCompressed, 0);
  EXPECT_LT(f.TxCompressed, f.TxUncompressed / 4);

  auto caps = a_->env->broker->captures();
  ASSERT_FALSE(caps.empty());
  const std::string& wire = caps.back().fromAgent;
  std::string dir = testsupport::tempDir();
  { std::ofstream(dir + "/job.br", std::ios::binary) << wire; }
  if (haveTool("brotli")) {
    std::string decoded = runTool("brotli -d -c " + dir + "/job.br");
    EXPECT_EQ(decoded.size(), job.size());
    EXPECT_TRUE(decoded == job);
  } else {
    ADD_FAILURE() << "brotli command-line tool missing (scripts/setup.sh installs it)";
  }
}

// The compression ratio the window shows comes from the jobs: the latency probe's few
// bytes, which compress to more than they were, are left out of it.
TEST_F(Forwarding, LatencyProbesLeaveTheCompressionRatioToTheJobs) {
  setUpDevice(true);
  auto dev = a_->registry->Get("box1");
  for (int i = 0; i < 3; ++i) {
    auto lat = a_->registry->Latency("box1", std::chrono::seconds(5), true);
    ASSERT_GT(lat.ms, 0) << lat.err.text;
  }
  // The probes' relays have ended (their traffic is counted when a relay ends).
  ASSERT_TRUE(waitUntil([&] { return a_->env->broker->activeRelays() == 0; }));
  DeviceInfoT f = dev->DeviceInfo.Snapshot();
  EXPECT_EQ(f.TxCompressed, 0);
  EXPECT_EQ(f.TxUncompressed, 0);
  std::string job(64 << 10, 'x');
  printJob(9100, job, 9100);
  ASSERT_TRUE(waitUntil([&] { return dev->DeviceInfo.Snapshot().TxUncompressed > 0; }));
  f = dev->DeviceInfo.Snapshot();
  EXPECT_EQ(f.TxUncompressed, static_cast<int64_t>(job.size()));
  EXPECT_LT(f.TxCompressed, f.TxUncompressed);
}

// A print protocol waits for answers: whatever the agent compresses must go out before
// it waits for the client's next bytes.
TEST_F(Forwarding, AnswerAfterTheClientsEndArrivesWhole) {
  setUpDevice(false);
  echoAfterTheClientsEnd();
}

TEST_F(Forwarding, CompressedAnswerAfterTheClientsEndArrivesWhole) {
  setUpDevice(true);
  echoAfterTheClientsEnd();
  // The agent's Brotli stream toward the box ended with its last meta-block before the
  // half-close: the brotli tool finds it complete.
  auto caps = a_->env->broker->captures();
  ASSERT_FALSE(caps.empty());
  auto job = std::max_element(caps.begin(), caps.end(), [](const auto& a, const auto& b) {
    return a.fromAgent.size() < b.fromAgent.size();
  });
  std::string file = testsupport::tempDir() + "/request.br";
  { std::ofstream(file, std::ios::binary) << job->fromAgent; }
  EXPECT_EQ(std::system(("brotli -t " + file + " 2>&1").c_str()), 0)
      << "brotli -t: the stream is not complete";
}

// Answers come while the client waits for them, larger than the copy's first buffer: a
// TLS record read in part must not wait for more bytes from the relay before its rest
// goes out.
TEST_F(Forwarding, RequestsAndAnswersAlternateWithoutStalling) {
  setUpDevice(false);
  requestsAndAnswersAlternate();
}

TEST_F(Forwarding, CompressedRequestsAndAnswersAlternateWithoutStalling) {
  setUpDevice(true);
  requestsAndAnswersAlternate();
}

// Pause (like Start and Stop) sets the count of active connections back to 0 while
// connections from before may still be open. Their end must not drive the count below
// the connections that are really active: a device that counts a running job as idle
// would be put to sleep under it.
TEST_F(Forwarding, ConnectionsFromBeforeAResetDoNotCountAfterIt) {
  setUpDevice(false);
  auto dev = a_->registry->Get("box1");
  auto exchange = [&](net::Conn& c, const std::string& msg) {
    ASSERT_FALSE(net::writeAll(c, msg));
    std::string echo(msg.size(), '\0');
    c.setReadDeadline(net::deadlineAfter(60s));
    ASSERT_FALSE(net::readFull(c, echo.data(), echo.size()));
    EXPECT_EQ(echo, msg);
  };
  auto old = connectLocal(9101);  // the echo port
  ASSERT_TRUE(old);
  exchange(*old, "before the pause");
  EXPECT_EQ(dev->ActiveConnCount(), 1);

  testsupport::LogCapture logs;
  ASSERT_FALSE(a_->registry->Pause("box1").second);
  EXPECT_EQ(dev->ActiveConnCount(), 0);
  old->close();
  ASSERT_TRUE(waitUntil([&] { return logs.contains("active conn -1"); }));
  EXPECT_EQ(dev->ActiveConnCount(), 0);

  // A new connection wakes the device and counts from 0 again.
  auto fresh = connectLocal(9101);
  ASSERT_TRUE(fresh);
  exchange(*fresh, "after the pause");
  EXPECT_EQ(dev->ActiveConnCount(), 1);
  EXPECT_FALSE(a_->registry->IsLocalIdle("box1").first);
  fresh->close();
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
  EXPECT_TRUE(a_->registry->IsLocalIdle("box1").first);
}

TEST_F(Forwarding, DeflateFromTheBoxDecodesWithPythonZlib) {
  setUpDevice(true);
  auto c = connectLocal(28000);  // web mapping: the box answers over raw Deflate
  ASSERT_FALSE(net::writeAll(
      *c, std::string("GET /api/404 HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n")));
  c->setReadDeadline(net::deadlineAfter(30s));
  net::Error end;
  std::string reply = testsupport::readToEnd(*c, end);
  c->close();
  EXPECT_NE(reply.find("404"), std::string::npos) << reply;
  ASSERT_TRUE(waitUntil([&] {
    return !a_->env->broker->captures().empty() &&
           !a_->env->broker->captures().back().toAgent.empty();
  }));
  std::string dir = testsupport::tempDir();
  {
    std::ofstream(dir + "/reply.deflate", std::ios::binary)
        << a_->env->broker->captures().back().toAgent;
  }
  std::string decoded = runTool(
      "python3 -c \"import sys,zlib; d=zlib.decompressobj(-15); "
      "sys.stdout.buffer.write(d.decompress(open('" +
      dir + "/reply.deflate','rb').read()))\"");
  EXPECT_EQ(decoded, reply);
}

TEST_F(Forwarding, TwoHundredSimultaneousConnectionsAllArriveByteExact) {
  setUpDevice(false);
  constexpr int kConns = 200;
  std::vector<net::ConnPtr> conns(kConns);
  std::vector<std::string> payloads(kConns);
  for (int i = 0; i < kConns; ++i) {
    payloads[i] = "conn-" + std::to_string(i) + ":" + testsupport::randomBytes(20000 + i * 97, i);
    conns[i] = connectLocal(9100);
    ASSERT_TRUE(conns[i]);
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kConns; ++i)
    writers.emplace_back([&, i] { EXPECT_FALSE(net::writeAll(*conns[i], payloads[i])); });
  for (auto& t : writers) t.join();
  auto dev = a_->registry->Get("box1");
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == kConns; }, 60s));
  for (auto& c : conns) c->close();
  ASSERT_TRUE(a_->env->box->waitEnded(9100, kConns, 120s));
  std::map<std::string, uint32_t> want;
  for (auto& p : payloads) want[p.substr(0, p.find(':'))] = testsupport::crc32Of(p);
  auto got = a_->env->box->received(9100);
  ASSERT_EQ(got.size(), static_cast<size_t>(kConns));
  for (auto& g : got) {
    std::string tag = g.data.substr(0, g.data.find(':'));
    ASSERT_TRUE(want.count(tag)) << tag;
    EXPECT_EQ(g.crc, want[tag]) << tag;
  }
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
}

TEST_F(Forwarding, SilentConnectionsDialNothing) {
  setUpDevice(false);
  long before = a_->env->broker->handshakes();
  testsupport::LogCapture logs;
  for (int i = 0; i < 5; ++i) connectLocal(9100)->close();
  // A connection with data afterwards proves the earlier ones were handled.
  printJob(9100, "x", 9100);
  EXPECT_EQ(a_->env->broker->handshakes(), before + 1);
  int activeLines = 0;
  for (auto& l : logs.lines()) activeLines += l.rfind("active conn +1", 0) == 0;
  EXPECT_EQ(activeLines, 1);
}

// Local connections that have sent nothing wait without a thread each: two thousand of
// them take no more threads than none, count as no job, do not hold up a job on the same
// port, and a Stop closes them.
TEST_F(Forwarding, IdleConnectionsWaitWithoutAThreadAndAStopClosesThem) {
  constexpr size_t kIdle = 2000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 3 * kIdle) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  setUpDevice(false);
  auto dev = a_->registry->Get("box1");
  ProxyInfoT* mapping = dev->findProxy(a_->localIp, 9100);
  ASSERT_TRUE(mapping);
  auto pooled = [&] {
    std::lock_guard<std::mutex> lk(mapping->poolMu);
    return mapping->connPool.size();
  };
  printJob(9100, "warm-up", 9100);  // what is made once (the ready loop) is made now
  ASSERT_TRUE(waitUntil([&] { return pooled() == 0; }));
  const size_t before = testsupport::threadCount();
  std::vector<net::ConnPtr> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(connectLocal(9100));
    ASSERT_TRUE(idle.back()) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return pooled() == kIdle; }));
  EXPECT_LE(testsupport::threadCount(), before + 2) << "threads for " << kIdle << " idle clients";
  EXPECT_EQ(dev->ActiveConnCount(), 0);

  const std::string job = testsupport::randomBytes(1 << 20, 44);
  printJob(9100, job, 9100);
  auto got = a_->env->box->received(9100);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().crc, testsupport::crc32Of(job));

  ASSERT_FALSE(a_->registry->Stop("box1", false).second);
  for (auto& c : idle) {
    c->setReadDeadline(net::deadlineAfter(30s));
    char b;
    net::IoResult r = c->read(&b, 1);
    ASSERT_TRUE(r.err && !r.err.is(net::ErrKind::Timeout)) << r.err.str();
    c->close();
  }
  EXPECT_TRUE(waitUntil([&] { return pooled() == 0; }));
}

TEST_F(Forwarding, FaultsEndOneConnectionAndTheDeviceKeepsServing) {
  setUpDevice(false);
  auto dev = a_->registry->Get("box1");
  // A client that resets mid-stream.
  {
    auto c = connectLocal(9100);
    ASSERT_FALSE(net::writeAll(*c, testsupport::randomBytes(100000, 9)));
    std::static_pointer_cast<net::TcpConn>(c)->abortive();
    c->close();
  }
  // Its connection has ended: a dial of it still under way would otherwise mark the
  // device "ok" over the refusal below.
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
  // A box port that refuses: the broker says so and the mapping shows "portInvalid".
  ASSERT_TRUE(a_->registry->Set("box1", "pw", a_->localIp, 9102, 9102, false));
  a_->registry->Stop("box1", true);
  a_->registry->Start("box1", false);
  {
    auto c = connectLocal(9102);
    ASSERT_FALSE(net::writeAll(*c, std::string("data")));
    char b[8];
    c->setReadDeadline(net::deadlineAfter(60s));
    net::Error readErr = c->read(b, sizeof(b)).err;
    EXPECT_TRUE(readErr && !readErr.is(net::ErrKind::Timeout))
        << "the agent must close the local side; got " << readErr.str();
    c->close();
  }
  ASSERT_TRUE(waitUntil([&] {
    return a_->registry->PortState("box1").second.at(a_->localIp + ":9102@9102") == "portInvalid";
  }));
  EXPECT_EQ(a_->registry->State("box1").device, "portInvalid");
  // The refusal of a port does not trip the breaker: other mappings still work.
  printJob(9100, "after faults", 9100);
  EXPECT_EQ(a_->env->box->received(9100).back().data, "after faults");
  EXPECT_EQ(a_->registry->State("box1").device, "ok");
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
}

TEST_F(Forwarding, BrokerDyingMidTransferEndsTheConnectionCleanly) {
  setUpDevice(false);
  auto c = connectLocal(9100);
  ASSERT_FALSE(net::writeAll(*c, testsupport::randomBytes(1 << 20, 5)));
  ASSERT_TRUE(a_->env->box->waitBytes(9100, 1 << 20, 60s));
  a_->env->broker->stop();
  char b[8];
  c->setReadDeadline(net::deadlineAfter(60s));
  net::Error readErr = c->read(b, sizeof(b)).err;
  EXPECT_TRUE(readErr && !readErr.is(net::ErrKind::Timeout))
      << "the agent must close the local side; got " << readErr.str();
  c->close();
  auto dev = a_->registry->Get("box1");
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
}

TEST_F(Forwarding, CorruptCompressedStreamIsACopyFailure) {
  setUpDevice(true);
  // The box's side answers with bytes that are not Deflate.
  a_->env->broker->setCompressWrap([](net::ConnPtr agentSide) {
    net::writeAll(*agentSide, std::string("\xff\xff\xff\xff garbage", 13));
    return agentSide;
  });
  auto c = connectLocal(9100);
  ASSERT_FALSE(net::writeAll(*c, std::string("job")));
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").device == "portCopyFail"; }));
  c->close();
  auto dev = a_->registry->Get("box1");
  ASSERT_TRUE(waitUntil([&] { return dev->ActiveConnCount() == 0; }));
}

namespace {
// A direct-path client that fails to open streams, or opens them to a given box port.
class FakeProxyClient : public ProxyClient {
 public:
  explicit FakeProxyClient(std::string boxHost, bool fail)
      : host_(std::move(boxHost)), fail_(fail) {}
  net::ConnPtr OpenTCPProxy(const std::string& addr, net::Error& err) override {
    ++opened;
    lastAddr = addr;
    if (fail_) {
      err = {net::ErrKind::Other, "stream refused"};
      return nullptr;
    }
    std::string h;
    int port = 0;
    net::splitHostPort(addr, h, port);
    auto d = net::dialTcp(net::joinHostPort(host_, port), net::deadlineAfter(5s));
    err = d.err;
    return d.conn;
  }
  int64_t Ping(net::Error&) override { return 1; }
  net::Error Close() override {
    ++closed;
    return {};
  }
  std::atomic<int> opened{0}, closed{0};
  std::string lastAddr;

 private:
  std::string host_;
  bool fail_;
};
}  // namespace

TEST_F(Forwarding, DirectPathCarriesConnectionsWithoutTheBroker) {
  setUpDevice(true);  // compression is off on the LAN path whatever the flag says
  auto dev = a_->registry->Get("box1");
  auto client = std::make_shared<FakeProxyClient>(a_->env->box->host(), false);
  dev->setPath("lan", client);
  long before = a_->env->broker->handshakes();
  printJob(9100, "over the lan", 9100);
  EXPECT_EQ(a_->env->box->received(9100).back().data, "over the lan");
  EXPECT_EQ(client->lastAddr, "127.0.0.1:9100");
  EXPECT_EQ(a_->env->broker->handshakes(), before);
  EXPECT_EQ(dev->getPath().mode, "lan");
}

TEST_F(Forwarding, FailingDirectPathFallsBackToTheBrokerAndIsCleared) {
  setUpDevice(false);
  auto dev = a_->registry->Get("box1");
  auto client = std::make_shared<FakeProxyClient>(a_->env->box->host(), true);
  dev->setPath("p2p", client);
  long before = a_->env->broker->handshakes();
  printJob(9100, "via broker", 9100);
  EXPECT_EQ(a_->env->box->received(9100).back().data, "via broker");
  EXPECT_EQ(a_->env->broker->handshakes(), before + 1);
  EXPECT_EQ(client->opened, 1);
  EXPECT_TRUE(dev->getPath().mode.empty());
  EXPECT_FALSE(dev->getPath().client);
}

TEST(IoCopyDual, ResetByThePeerIsToldApartFromOtherErrors) {
  // local <-> remote over two loopback pairs; the remote peer resets.
  net::Error err;
  auto l = net::TcpListener::listen(testsupport::loopbackHost(60) + ":0", err);
  auto mk = [&] {
    net::ConnPtr s;
    std::thread t([&] { s = l->accept().conn; });
    auto c = net::dialTcp(l->addr(), net::deadlineAfter(5s)).conn;
    t.join();
    return std::make_pair(c, s);
  };
  auto [localPeer, local] = mk();
  auto [remote, remotePeer] = mk();
  net::Error copyErr;
  std::thread copier([&] { copyErr = ioCopyDual(local, remote, nullptr); });
  ASSERT_FALSE(net::writeAll(*localPeer, std::string("hello")));
  char b[5];
  ASSERT_FALSE(net::readFull(*remotePeer, b, 5));
  std::static_pointer_cast<net::TcpConn>(remotePeer)->abortive();
  remotePeer->close();
  // The downstream copy sees the reset and resets the local side, which ends upstream.
  // The client has sent everything it had; a clean end here would tell it that its
  // bytes were delivered.
  char x[4];
  localPeer->setReadDeadline(net::deadlineAfter(60s));
  net::Error localErr = localPeer->read(x, sizeof(x)).err;
  EXPECT_TRUE(localErr.is(net::ErrKind::Reset))
      << "the local side must be reset, got " << localErr.str();
  localPeer->close();
  copier.join();
  ASSERT_TRUE(copyErr.is(net::ErrKind::Reset)) << "\"" << copyErr.text << "\"";
  EXPECT_EQ(copyErr.text.rfind("c2Error ", 0), 0u) << copyErr.text;
  EXPECT_FALSE(canConnectPort(testsupport::loopbackHost(61) + ":1", 1s));
  EXPECT_TRUE(canConnectPort(l->addr(), 1s));
}

namespace {
// A connected pair through l: the dialled end and the accepted end.
std::pair<net::ConnPtr, net::ConnPtr> acceptedPair(net::TcpListener& l) {
  net::ConnPtr accepted;
  std::thread t([&] { accepted = l.accept().conn; });
  auto dialled = net::dialTcp(l.addr(), net::deadlineAfter(5s)).conn;
  t.join();
  return {dialled, accepted};
}
}  // namespace

// The client's end of its stream reaches the remote side as an end of the stream, and
// the client's connection ends only with the remote side's: an answer sent after the
// client's end still arrives, a remote side that dies then is a reset at the client
// (its job may not have arrived), and a remote side that stays silent is closed after
// the idle limit with an orderly end.
TEST(IoCopyDual, ClientsEndWaitsForTheRemoteSidesEnd) {
  enum class After { Answers, Resets, StaysSilent };
  struct Case {
    const char* name;
    After after;
    bool clientSeesReset;
    bool copyFails;
  };
  const Case cases[] = {
      {"answers and ends", After::Answers, false, false},
      {"resets", After::Resets, true, true},
      {"stays silent", After::StaysSilent, false, false},
  };
  net::Error err;
  auto l = net::TcpListener::listen(testsupport::loopbackHost(60) + ":0", err);
  ASSERT_TRUE(l) << err.text;
  auto pair = [&] { return acceptedPair(*l); };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [client, local] = pair();
    auto [remote, remotePeer] = pair();
    ASSERT_TRUE(client && local && remote && remotePeer);
    net::Error copyErr;
    std::thread copier([&, local = local, remote = remote] {
      copyErr = ioCopyDual(local, remote, nullptr, std::chrono::milliseconds(300));
    });
    ASSERT_FALSE(net::writeAll(*client, std::string("job")));
    ASSERT_FALSE(client->closeWrite());
    // The remote peer gets the job and then the end of the stream.
    remotePeer->setReadDeadline(net::deadlineAfter(30s));
    char job[3];
    ASSERT_FALSE(net::readFull(*remotePeer, job, 3));
    char more;
    EXPECT_TRUE(remotePeer->read(&more, 1).err.is(net::ErrKind::Eof));
    if (tc.after == After::Answers) {
      ASSERT_FALSE(net::writeAll(*remotePeer, std::string("done")));
      remotePeer->close();
    } else if (tc.after == After::Resets) {
      std::static_pointer_cast<net::TcpConn>(remotePeer)->abortive();
      remotePeer->close();
    }
    client->setReadDeadline(net::deadlineAfter(30s));
    net::Error end;
    std::string got = testsupport::readToEnd(*client, end);
    EXPECT_EQ(got, tc.after == After::Answers ? "done" : "");
    if (tc.clientSeesReset)
      EXPECT_TRUE(end.is(net::ErrKind::Reset)) << end.str();
    else
      EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.str();
    copier.join();
    EXPECT_EQ(static_cast<bool>(copyErr), tc.copyFails) << copyErr.text;
    client->close();
    remotePeer->close();
  }
}

// An idle copy holds the calling thread alone: a direction takes a thread of its own
// only while it has bytes to copy.
TEST(IoCopyDual, IdleCopiesHoldNoThreadPerDirection) {
  constexpr size_t kCopies = 8;
  net::Error err;
  auto l = net::TcpListener::listen(testsupport::loopbackHost(60) + ":0", err);
  ASSERT_TRUE(l) << err.text;
  auto pair = [&] { return acceptedPair(*l); };
  struct Copy {
    net::ConnPtr client, local, remote, remotePeer;
    std::thread copier;
  };
  std::vector<Copy> copies(kCopies);
  for (Copy& c : copies) {
    std::tie(c.client, c.local) = pair();
    std::tie(c.remote, c.remotePeer) = pair();
    ASSERT_TRUE(c.client && c.local && c.remote && c.remotePeer);
  }
  const size_t before = testsupport::threadCount();
  for (Copy& c : copies)
    c.copier = std::thread([&c] { ioCopyDual(c.local, c.remote, nullptr); });
  // Whatever a failed check leaves open is closed before the copies are waited for.
  struct JoinAll {
    std::vector<Copy>& copies;
    ~JoinAll() {
      for (Copy& c : copies) {
        c.client->close();
        c.remotePeer->close();
        if (c.copier.joinable()) c.copier.join();
      }
    }
  } joinAll{copies};
  // One exchange each way, then nothing.
  for (Copy& c : copies) {
    c.remotePeer->setReadDeadline(net::deadlineAfter(30s));
    c.client->setReadDeadline(net::deadlineAfter(30s));
    char b;
    ASSERT_FALSE(net::writeAll(*c.client, std::string("q")));
    ASSERT_FALSE(net::readFull(*c.remotePeer, &b, 1));
    ASSERT_FALSE(net::writeAll(*c.remotePeer, std::string("a")));
    ASSERT_FALSE(net::readFull(*c.client, &b, 1));
    EXPECT_EQ(b, 'a');
  }
  EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() <= before + kCopies; }))
      << testsupport::threadCount() - before << " threads for " << kCopies << " idle copies";
  // Both ends still work after the idle spell, and the copies end with their peers.
  for (Copy& c : copies) {
    char b = 0;
    c.client->setReadDeadline(net::deadlineAfter(30s));
    EXPECT_FALSE(net::writeAll(*c.remotePeer, std::string("z")));
    EXPECT_FALSE(net::readFull(*c.client, &b, 1));
    EXPECT_EQ(b, 'z');
  }
}

namespace {
// A raw Deflate stream of text, flushed but without its last block (as a box's answer
// reads when its relay cut it off).
std::string deflateWithoutLastBlock(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// ioCopyDual between two loopback pairs: client <-> local copied to remote <-> remotePeer,
// the remote side wrapped in a compressing connection with the given methods. Whatever
// a failed check leaves open is closed before the copy is waited for.
struct CopyUnderTest {
  net::ConnPtr client, local, remotePeer;
  std::shared_ptr<AutoCompressConn> remote;
  net::Error copyErr;
  std::thread copier;

  CopyUnderTest(const std::string& tx, const std::string& rx) {
    net::Error err;
    auto l = net::TcpListener::listen(testsupport::loopbackHost(60) + ":0", err);
    if (!l) return;
    auto pair = [&l] {
      net::ConnPtr s;
      std::thread t([&] { s = l->accept().conn; });
      net::ConnPtr c = net::dialTcp(l->addr(), net::deadlineAfter(5s)).conn;
      t.join();
      return std::make_pair(c, s);
    };
    std::tie(client, local) = pair();
    net::ConnPtr remoteTcp;
    std::tie(remoteTcp, remotePeer) = pair();
    if (!client || !local || !remoteTcp || !remotePeer) return;
    remote = NewAutoCompress(remoteTcp, tx, rx).conn;
    if (remote) copier = std::thread([this] { copyErr = ioCopyDual(local, remote, nullptr); });
  }
  bool running() const { return copier.joinable(); }
  void join() {
    if (copier.joinable()) copier.join();
  }
  ~CopyUnderTest() {
    for (const net::ConnPtr& c : {client, local, remotePeer})
      if (c) c->close();
    if (remote) remote->close();
    join();
  }
};
}  // namespace

// A remote side whose connection ends in order while the compressed answer lacks its
// last block: after the client's end was passed on, that is a relay that ended both
// ways at the client's end, and the job went through (an orderly end, no error); before
// it, the answer was cut while the job still ran (a failure, the client is reset).
TEST(IoCopyDual, CutCompressedAnswerAfterTheClientsEndIsAnOrderlyEnd) {
  struct Case {
    const char* name;
    bool clientEndsFirst;
  } cases[] = {{"after the client's end", true}, {"while the client still sends", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CopyUnderTest t("", "flate");
    ASSERT_TRUE(t.running());
    ASSERT_FALSE(net::writeAll(*t.client, std::string("job")));
    t.remotePeer->setReadDeadline(net::deadlineAfter(30s));
    char job[3];
    ASSERT_FALSE(net::readFull(*t.remotePeer, job, 3));
    if (tc.clientEndsFirst) {
      ASSERT_FALSE(t.client->closeWrite());
      char more;
      EXPECT_TRUE(t.remotePeer->read(&more, 1).err.is(net::ErrKind::Eof));
    }
    ASSERT_FALSE(net::writeAll(*t.remotePeer, deflateWithoutLastBlock("printed")));
    t.remotePeer->close();
    t.client->setReadDeadline(net::deadlineAfter(30s));
    net::Error end;
    std::string got = testsupport::readToEnd(*t.client, end);
    t.join();
    if (tc.clientEndsFirst) {
      EXPECT_EQ(got, "printed");
      EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.str();
      EXPECT_FALSE(t.copyErr) << t.copyErr.text;
    } else {
      EXPECT_TRUE(end.is(net::ErrKind::Reset)) << end.str();
      EXPECT_TRUE(t.copyErr.is(net::ErrKind::Truncated)) << t.copyErr.str();
      EXPECT_EQ(t.copyErr.text.rfind("c2Error ", 0), 0u) << t.copyErr.text;
    }
    t.client->close();
  }
}

// A job abandoned halfway, by its client's reset or by a Stop that closes the local
// connection, reaches the remote side as a reset, and a compressed one without its
// trailer: never as an orderly end that a box would take for a whole job.
TEST(IoCopyDual, AbandonedJobEndsTheRemoteSideWithAReset) {
  enum class Abandon { ClientResets, LocalClosedFromOutside };
  struct Case {
    const char* name;
    Abandon how;
    bool compress;
  } cases[] = {{"client resets", Abandon::ClientResets, false},
               {"client resets, compressed", Abandon::ClientResets, true},
               {"stopped", Abandon::LocalClosedFromOutside, false},
               {"stopped, compressed", Abandon::LocalClosedFromOutside, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CopyUnderTest t(tc.compress ? "br" : "", "");
    ASSERT_TRUE(t.running());
    const std::string part = testsupport::randomBytes(64 << 10, 5);
    ASSERT_FALSE(net::writeAll(*t.client, part));
    // The remote peer reads through its own decoder when the stream is compressed.
    net::ConnPtr peer = t.remotePeer;
    if (tc.compress) peer = NewAutoCompress(t.remotePeer, "", "br").conn;
    peer->setReadDeadline(net::deadlineAfter(30s));
    std::string got(part.size(), '\0');
    ASSERT_FALSE(net::readFull(*peer, got.data(), got.size()));
    EXPECT_TRUE(got == part);
    if (tc.how == Abandon::ClientResets) {
      ASSERT_FALSE(t.client->abort());
    } else {
      t.local->close();  // as a Stop closes the device's local connections
    }
    net::Error end;
    EXPECT_EQ(testsupport::readToEnd(*peer, end), "");
    EXPECT_TRUE(end.is(net::ErrKind::Reset)) << "the remote side saw " << end.str();
    t.join();
    if (tc.how == Abandon::ClientResets) {
      EXPECT_TRUE(t.copyErr.is(net::ErrKind::Reset)) << t.copyErr.str();
    }
    t.client->close();
    peer->close();
  }
}

// A broker that dies in the middle of a job (its sockets reset): the local client's
// connection ends, the copy reports the reset rather than a time-out or a TLS session
// error, and a reset is no copy failure of the mapping.
TEST_F(Forwarding, BrokerDyingMidJobEndsTheJobAsAReset) {
  setUpDevice(false);
  testsupport::LogCapture logs;
  auto c = connectLocal(9100);
  ASSERT_TRUE(c);
  net::Error writeErr;
  std::thread writer([&] {
    const std::string block(64 * 1024, 'j');
    for (;;) {
      net::IoResult r = c->write(block.data(), block.size());
      if (r.err) {
        writeErr = r.err;
        return;
      }
    }
  });
  ASSERT_TRUE(a_->env->box->waitBytes(9100, 8u << 20, 60s));
  a_->env->broker->kill();
  // The agent resets the local side. The reset is reported once, to whichever of the
  // client's calls meets it first (here mostly the writer); the read then sees the end.
  c->setReadDeadline(net::deadlineAfter(60s));
  char b[16];
  net::IoResult r = c->read(b, sizeof(b));
  EXPECT_TRUE(r.err.is(net::ErrKind::Eof) || r.err.is(net::ErrKind::Reset)) << r.err.str();
  writer.join();
  EXPECT_TRUE(writeErr) << "the job must not look delivered";
  ASSERT_TRUE(waitUntil([&] { return logs.contains("ioCopyDual err:"); }));
  for (const auto& line : logs.lines()) {
    if (line.find("ioCopyDual err:") == std::string::npos) continue;
    EXPECT_EQ(line.find("i/o timeout"), std::string::npos) << line;
    EXPECT_EQ(line.find("invalidated"), std::string::npos) << line;
  }
  auto [found, states] = a_->registry->PortState("box1");
  ASSERT_TRUE(found);
  for (const auto& [key, st] : states) EXPECT_NE(st, "portCopyFail") << key;
  EXPECT_NE(a_->registry->State("box1").device, "portCopyFail");
  c->close();
}
