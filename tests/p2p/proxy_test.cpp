// Proxy records and the proxy client: byte-exact records, decoding that stops at the
// map's end, and the client against an in-memory box built on our own multiplexer
// (for behaviour the Go peer cannot be made to show, such as a silent download).
#include "p2p/proxy.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "net/socket.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/mem_pipe.h"

using namespace std::chrono_literals;

namespace {

using testsupport::hex;
using testsupport::unhex;

// A transport whose stream is one end of an in-memory pipe.
class PipeTransport : public p2p::Transport {
 public:
  explicit PipeTransport(net::ConnPtr c) : c_(std::move(c)) {}
  p2p::TransportStream DialRemote() override { return {c_, {}}; }
  net::Error StartListen() override { return {net::ErrKind::Invalid, "not supported"}; }
  p2p::TransportStream Accept() override {
    return {nullptr, {net::ErrKind::Invalid, "not supported"}};
  }
  net::IoResult RawRead(void*, size_t) override {
    return {0, {net::ErrKind::Invalid, "not supported"}};
  }
  net::Error CloseWithReason(const std::string&) override {
    closed = true;
    return c_->close();
  }
  std::atomic<bool> closed{false};

 private:
  net::ConnPtr c_;
};

// A box on our own multiplexer's client role with scripted answers.
struct QuietBox {
  std::shared_ptr<p2p::MuxSession> session;
  std::thread loop;
  std::vector<std::thread> workers;
  std::mutex mu;
  std::vector<std::string> actions;
  std::atomic<int64_t> uploadReceived{0};
  std::shared_ptr<PipeTransport> transport;
  // Takes each request and never answers it; the stream stays open.
  std::atomic<bool> silent{false};

  QuietBox() {
    auto [a, b] = testsupport::memPipe();
    transport = std::make_shared<PipeTransport>(a);
    session = p2p::newMuxClient(b).session;
    loop = std::thread([this] {
      for (;;) {
        auto r = session->Accept();
        if (r.err) return;
        workers.emplace_back([this, s = r.stream] { serve(s); });
      }
    });
  }
  ~QuietBox() {
    session->Close();
    loop.join();
    for (auto& t : workers) t.join();
  }
  void serve(const p2p::mux::StreamPtr& s) {
    p2p::ConnReq req;
    if (p2p::readConnReq(*s, req)) return;
    {
      std::lock_guard<std::mutex> lk(mu);
      actions.push_back(req.Action + " " + req.Addr);
    }
    if (req.Action == "terminate") return;
    char buf[4096];
    if (silent) {
      while (!s->read(buf, sizeof buf).err) {
      }
      s->close();
      return;
    }
    if (req.Action == "tcp") {
      net::writeAll(
          *s, p2p::encodeConnResp({1, "dial tcp " + req.Addr + ": connect: connection refused"}));
      s->close();
      return;
    }
    net::writeAll(*s, p2p::encodeConnResp({0, ""}));
    if (req.Action == "speedTestUp") {
      // Receipt after the announced count; then count what else arrives.
      const int64_t want = std::stoll(req.Addr);
      bool answered = false;
      for (;;) {
        net::IoResult r = s->read(buf, sizeof buf);
        if (r.err) break;
        uploadReceived += static_cast<int64_t>(r.n);
        if (!answered && uploadReceived >= want) {
          net::writeAll(*s, p2p::encodeConnResp({0, ""}));
          answered = true;
        }
      }
    } else {
      // "speedTestDown" sends nothing: the stream stays open until the agent closes it.
      while (!s->read(buf, sizeof buf).err) {
      }
    }
    s->close();
  }
};

}  // namespace

TEST(ProxyRecords, ByteExact) {
  EXPECT_EQ(hex(p2p::encodeConnReq({"ping", ""})), "82a3616374a470696e67a461646472a0");
  EXPECT_EQ(hex(p2p::encodeConnResp({0, ""})), "82a4636f646500a36d7367a0");
  EXPECT_EQ(hex(p2p::encodeConnReq({"tcp", "127.0.0.1:9100"})),
            "82a3616374a3746370a461646472ae3132372e302e302e313a39313030");
  EXPECT_EQ(hex(p2p::encodeConnResp({300, ""})), "82a4636f6465cd012ca36d7367a0");
  EXPECT_EQ(hex(p2p::encodeConnResp({-1, "x"})), "82a4636f6465ffa36d7367a178");
}

// The decoder takes exactly one value off the connection, whatever its shape, and
// leaves what follows.
TEST(ProxyRecords, DecoderStopsAtTheValuesEnd) {
  nlohmann::json nested = {{"code", 0},
                           {"msg", std::string(300, 'm')},
                           {"list", {1, -1, 70000, 5000000000LL, -200, 1.5, nullptr, true, "s"}},
                           {"map", {{"k", {{"deep", {1, 2, 3}}}}}}};
  std::vector<std::string> values = {
      p2p::encodeConnResp({0, ""}),
      p2p::encodeConnReq({"tcp", "127.0.0.1:9100"}),
      [&] {
        auto v = nlohmann::json::to_msgpack(nested);
        return std::string(v.begin(), v.end());
      }(),
      unhex("c70301aabbcc"),        // ext 8
      unhex("c403010203"),          // bin 8
      unhex("d60100000000"),        // fixext 4
      unhex("dc0002c0c3"),          // array 16
      unhex("de000100a0"),          // map 16
      unhex("cb3ff8000000000000"),  // float 64
  };
  for (const auto& v : values) {
    SCOPED_TRACE(hex(v));
    auto [a, b] = testsupport::memPipe();
    ASSERT_FALSE(net::writeAll(*a, v + "AFTER"));
    a->close();
    std::string got;
    ASSERT_FALSE(p2p::readMsgpackValue(*b, got));
    EXPECT_EQ(hex(got), hex(v));
    char rest[5];
    ASSERT_FALSE(net::readFull(*b, rest, 5));
    EXPECT_EQ(std::string(rest, 5), "AFTER");
  }
}

TEST(ProxyRecords, DecoderRefusesBadInput) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"reserved type byte", unhex("c1")},
      {"truncated map", unhex("82a4636f6465")},
      {"string longer than the limit", unhex("db7fffffff")},
      {"map count beyond the limit", unhex("df7fffffff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = testsupport::memPipe();
    ASSERT_FALSE(net::writeAll(*a, c.bytes));
    a->close();
    std::string got;
    EXPECT_TRUE(p2p::readMsgpackValue(*b, got));
  }
  // A response that is not a map, and one whose code is text.
  for (const char* bad : {"93010203", "82a4636f6465a130a36d7367a0"}) {
    auto [a, b] = testsupport::memPipe();
    ASSERT_FALSE(net::writeAll(*a, unhex(bad)));
    p2p::ConnResp r;
    EXPECT_TRUE(p2p::readConnResp(*b, r)) << bad;
  }
}

// Maps and arrays may be nested 16 levels deep, not deeper (the box is outside input).
TEST(ProxyRecords, DecoderRefusesValuesNestedTooDeeply) {
  auto repeat = [](const std::string& digits, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += digits;
    return out;
  };
  const std::string arrayOfOne = "91", array16OfOne = "dc0001", map32OfOne = "df00000001";
  const std::string mapOfOne = "81a16b";  // {"k": ...}
  struct Case {
    std::string name;
    std::string digits;
    bool accepted;
  };
  std::vector<Case> cases;
  for (int depth : {1, 15, 16, 17, 18, 40}) {
    const bool ok = depth <= 16;
    const std::string d = std::to_string(depth);
    cases.push_back({"arrays " + d, repeat(arrayOfOne, depth) + "c0", ok});
    cases.push_back({"array16s " + d, repeat(array16OfOne, depth) + "c0", ok});
    cases.push_back({"maps " + d, repeat(mapOfOne, depth) + "c0", ok});
    cases.push_back({"map32s " + d, repeat(map32OfOne + "a16b", depth) + "c0", ok});
    cases.push_back({"empty innermost " + d, repeat(arrayOfOne, depth - 1) + "90", ok});
  }
  // Depth is counted per branch: a deep first element is closed before its sibling.
  cases.push_back({"deep then flat", "92" + repeat(arrayOfOne, 15) + "c0" + "c3", true});
  cases.push_back({"flat then too deep", "92c0" + repeat(arrayOfOne, 16) + "c0", false});
  cases.push_back({"map key too deep", "81" + repeat(arrayOfOne, 16) + "c0" + "c0", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = unhex(c.digits);
    auto [a, b] = testsupport::memPipe();
    ASSERT_FALSE(net::writeAll(*a, v + "AFTER"));
    a->close();
    std::string got;
    net::Error err = p2p::readMsgpackValue(*b, got);
    if (c.accepted) {
      ASSERT_FALSE(err) << err.text;
      EXPECT_EQ(hex(got), hex(v));
      char rest[5];
      ASSERT_FALSE(net::readFull(*b, rest, 5));
      EXPECT_EQ(std::string(rest, 5), "AFTER");
    } else {
      EXPECT_TRUE(err.is(net::ErrKind::Invalid)) << err.text;
      EXPECT_EQ(err.text, "msgpack: nested too deeply");
    }
  }
  // A response that carries such a value is refused as a whole.
  auto [a, b] = testsupport::memPipe();
  ASSERT_FALSE(
      net::writeAll(*a, unhex("83a4636f646500a36d7367a0a178" + repeat(arrayOfOne, 16) + "c0")));
  p2p::ConnResp r;
  EXPECT_TRUE(p2p::readConnResp(*b, r));
}

// A box that takes a request's stream and never answers holds no caller: each request
// ends at the client's request limit with a time-out, and the stream is closed.
TEST(ProxyClientQuiet, ASilentBoxEndsEveryRequestAtTheLimit) {
  QuietBox box;
  box.silent = true;
  auto nc = p2p::ProxyClient::NewProxyClient(box.transport);
  ASSERT_FALSE(nc.err);
  auto& client = *nc.client;
  client.setLimits({200ms, 200ms});
  struct Case {
    const char* action;
    std::function<net::Error()> run;
  } cases[] = {
      {"ping",
       [&] {
         net::Error e;
         client.Ping(e);
         return e;
       }},
      {"tcp",
       [&] {
         net::Error e;
         EXPECT_EQ(client.OpenTCPProxy("127.0.0.1:9100", e), nullptr);
         return e;
       }},
      {"speedTestDown",
       [&] {
         double speed = -1;
         return client.SpeedTestDownload(1000, 20s, speed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    net::Error err;
    // Far above the limit: what is checked is that the request ends at all.
    ASSERT_TRUE(testsupport::returnsWithin(
        60s, [&] { err = c.run(); }, [&] { client.Close(); }))
        << "the request waits for the silent box";
    EXPECT_TRUE(err.is(net::ErrKind::Timeout)) << err.text;
  }
  // Each request reached the box, in whatever order its streams were served.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> lk(box.mu);
    return box.actions.size() == 3;
  }));
  std::lock_guard<std::mutex> lk(box.mu);
  EXPECT_EQ(std::set<std::string>(box.actions.begin(), box.actions.end()),
            (std::set<std::string>{"ping ", "tcp 127.0.0.1:9100", "speedTestDown 1000"}));
}

TEST(ProxyClientQuiet, RefusalTextAndSilentDownload) {
  QuietBox box;
  auto nc = p2p::ProxyClient::NewProxyClient(box.transport);
  ASSERT_FALSE(nc.err);
  auto& client = *nc.client;

  net::Error err;
  EXPECT_EQ(client.OpenTCPProxy("127.0.0.1:9100", err), nullptr);
  EXPECT_EQ(err.text, "dial tcp 127.0.0.1:9100: connect: connection refused");

  // Nothing arrives within the limit: speed 0 and no error; the upload still works,
  // so SpeedTest reports the upload's (empty) error.
  double down = -1;
  EXPECT_FALSE(client.SpeedTestDownload(1 << 20, 200ms, down));
  EXPECT_EQ(down, 0);
  double up = 0;
  down = -1;
  EXPECT_FALSE(client.SpeedTest(1 << 20, 300ms, up, down));
  EXPECT_GT(up, 0);
  EXPECT_EQ(down, 0);
}

TEST(ProxyClientQuiet, UploadSendsWholeChunks) {
  QuietBox box;
  auto nc = p2p::ProxyClient::NewProxyClient(box.transport);
  ASSERT_FALSE(nc.err);
  double up = 0;
  EXPECT_FALSE(nc.client->SpeedTestUpload(1000, 20s, up));
  EXPECT_GT(up, 0);
  EXPECT_TRUE(testsupport::waitUntil([&] { return box.uploadReceived.load() == 1024; }));
  std::lock_guard<std::mutex> lk(box.mu);
  EXPECT_EQ(box.actions.front(), "speedTestUp 1000");
}

TEST(ProxyClientQuiet, TerminateAndClose) {
  QuietBox box;
  auto nc = p2p::ProxyClient::NewProxyClient(box.transport);
  ASSERT_FALSE(nc.err);
  EXPECT_FALSE(nc.client->TerminateRemoteProxy());
  EXPECT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> lk(box.mu);
    return !box.actions.empty() && box.actions.back() == "terminate ";
  }));
  EXPECT_FALSE(nc.client->IsClose());
  nc.client->Close();
  EXPECT_TRUE(nc.client->IsClose());
  EXPECT_TRUE(box.transport->closed.load());
  net::Error err;
  EXPECT_EQ(nc.client->OpenTCPProxy("127.0.0.1:80", err), nullptr);
  EXPECT_EQ(err.text, "session shutdown");
  EXPECT_TRUE(testsupport::waitUntil([&] { return box.session->IsClosed(); }));
}

// The LAN client dials the box's LAN address with the target's port.
TEST(ProxyClientLan, DialsBoxAddressAndSkipsSpeedTests) {
  const std::string boxIp = testsupport::loopbackHost(40);
  net::Error err;
  auto listener = net::TcpListener::listen(boxIp + ":0", err);
  ASSERT_FALSE(err);
  std::thread server([&] {
    auto acc = listener->accept();
    if (acc.err) return;
    net::writeAll(*acc.conn, "box says hi");
    acc.conn->close();
  });
  auto client = p2p::ProxyClient::NewLanProxyClient(boxIp);
  auto conn = client->OpenTCPProxy("127.0.0.1:" + std::to_string(listener->port()), err);
  ASSERT_FALSE(err) << err.text;
  char buf[11];
  ASSERT_FALSE(net::readFull(*conn, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "box says hi");
  server.join();

  double up = -1, down = -1;
  EXPECT_FALSE(client->SpeedTest(5 << 20, 2s, up, down));
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);
  EXPECT_FALSE(client->TerminateRemoteProxy());

  // Nothing listens on port 80 of this address: the ping fails (refused).
  testsupport::LogCapture log;
  client->Ping(err);
  EXPECT_TRUE(err);
  EXPECT_TRUE(log.contains("TCPing"));
}

// A LAN address that takes no connection (its listener's queue is full, so the kernel
// drops the SYNs): the connect ends at the client's limit, not after the kernel's
// retries of about two minutes.
TEST(ProxyClientLan, AConnectThatIsNeverAnsweredEndsAtTheLimit) {
  const std::string boxIp = testsupport::loopbackHost(41);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage sa{};
  unsigned len = 0;
  ASSERT_TRUE(net::parseSockaddr(boxIp + ":0", sa, len));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  const std::string addr = net::sockaddrText(sa);
  // Connections nobody accepts, until one is not answered any more.
  std::vector<net::ConnPtr> queued;
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    net::DialResult d = net::dialTcp(addr, net::deadlineAfter(2s));
    if (d.err) {
      ASSERT_TRUE(d.err.is(net::ErrKind::Timeout)) << d.err.text;
      full = true;
    } else {
      queued.push_back(d.conn);
    }
  }
  ASSERT_TRUE(full) << "the listener's queue never filled";

  auto client = p2p::ProxyClient::NewLanProxyClient(boxIp);
  client->setLimits({200ms, 200ms});
  const std::string target = "127.0.0.1:" + addr.substr(addr.rfind(':') + 1);
  net::Error err;
  net::ConnPtr conn;
  // Closing the listener refuses the SYNs, which ends a connect without a limit.
  ASSERT_TRUE(testsupport::returnsWithin(
      60s, [&] { conn = client->OpenTCPProxy(target, err); }, [&] { ::shutdown(fd, SHUT_RDWR); }))
      << "the connect waits for the kernel's retries";
  EXPECT_EQ(conn, nullptr);
  EXPECT_TRUE(err.is(net::ErrKind::Timeout)) << err.text;
  for (auto& c : queued) c->close();
  ::close(fd);
}

TEST(ProxyCopy, DualCopyEndsBothWays) {
  auto [a1, a2] = testsupport::memPipe();
  auto [b1, b2] = testsupport::memPipe();
  testsupport::LogCapture log;
  std::thread relay([&] { p2p::IoDualCopy(a2, b1); });
  const std::string data = testsupport::randomBytes(100000, 9);
  std::thread w([&] { net::writeAll(*a1, data); });
  std::string got(data.size(), '\0');
  ASSERT_FALSE(net::readFull(*b2, got.data(), got.size()));
  w.join();
  EXPECT_TRUE(got == data);
  a1->close();  // ends one direction, which closes both relay ends
  char c;
  EXPECT_TRUE(b2->read(&c, 1).err.is(net::ErrKind::Eof));
  relay.join();
  EXPECT_TRUE(log.contains("IO copy END"));
}
