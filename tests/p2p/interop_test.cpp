// The multiplexer and the proxy client against the box peer written in Go with
// hashicorp/yamux and vmihailenco/msgpack, over TCP on this process's loopback
// addresses.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/socket.h"
#include "p2p/proxy.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"

using namespace std::chrono_literals;

namespace {

#define REQUIRE_BOX_PEER() \
  if (!testsupport::haveGoBoxPeer()) GTEST_SKIP() << testsupport::kNoGoBoxPeer

// Dials the box peer over TCP; the stream is the TCP connection.
class TcpTransport : public p2p::Transport {
 public:
  explicit TcpTransport(std::string addr) : addr_(std::move(addr)) {}
  p2p::TransportStream DialRemote() override {
    net::DialResult d = net::dialTcp(addr_, net::deadlineAfter(10s));
    conn_ = d.conn;
    return {d.conn, d.err};
  }
  net::Error StartListen() override { return {net::ErrKind::Invalid, "not supported"}; }
  p2p::TransportStream Accept() override {
    return {nullptr, {net::ErrKind::Invalid, "not supported"}};
  }
  net::IoResult RawRead(void*, size_t) override {
    return {0, {net::ErrKind::Invalid, "not supported"}};
  }
  net::Error CloseWithReason(const std::string&) override {
    return conn_ ? conn_->close() : net::Error{};
  }

 private:
  std::string addr_;
  net::ConnPtr conn_;
};

// The box peer as a multiplexer server on TCP, on a loopback address of this process.
net::Error listenTcp(testsupport::GoBoxPeer& peer, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-listen", testsupport::loopbackHost(30) + ":0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return peer.listen(args);
}

}  // namespace

// The Go msgpack encoder and ours produce the same bytes for the same records.
TEST(GoInterop, RecordsMatchGoEncoder) {
  REQUIRE_BOX_PEER();
  testsupport::ChildProcess p;
  ASSERT_FALSE(p.start({testsupport::goBoxPeerPath(), "-encode"}));
  std::vector<std::string> mine = {
      p2p::encodeConnReq({"ping", ""}), p2p::encodeConnReq({"tcp", "127.0.0.1:9100"}),
      p2p::encodeConnResp({0, ""}),     p2p::encodeConnResp({1, "refused"}),
      p2p::encodeConnResp({300, ""}),   p2p::encodeConnResp({-1, "x"}),
  };
  for (const auto& m : mine) {
    std::string line;
    ASSERT_TRUE(p.readLine(line, std::chrono::milliseconds(30000)));
    std::string h;
    for (unsigned char c : m) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    EXPECT_EQ(h, line);
  }
}

// yamux opens streams towards the agent (odd ids), the agent's streams are even; data
// crosses both ways.
TEST(GoInterop, MuxStreamsBothWays) {
  REQUIRE_BOX_PEER();
  testsupport::GoBoxPeer box{30s};
  ASSERT_FALSE(listenTcp(box, {"-open", "3"}));
  auto tcp = net::dialTcp(box.addr(), net::deadlineAfter(10s));
  ASSERT_FALSE(tcp.err);
  auto ms = p2p::newMuxServer(tcp.conn);
  ASSERT_FALSE(ms.err);
  std::vector<std::thread> echoes;
  std::set<uint32_t> ids;
  net::Error err = testsupport::acceptEchoStreams(*ms.session, 3, ids, echoes);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 3, 5}));
  std::set<std::string> oks;
  for (int i = 0; i < 3; ++i) oks.insert(box.waitLine("open-ok "));
  EXPECT_EQ(oks, (std::set<std::string>{"0 1", "1 3", "2 5"}));
  for (auto& t : echoes) t.join();

  // Our first stream is 2; the box reads its request.
  auto r = ms.session->Open();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.stream->id(), 2u);
  ASSERT_FALSE(net::writeAll(*r.stream, p2p::encodeConnReq({"ping", ""})));
  p2p::ConnResp resp;
  ASSERT_FALSE(p2p::readConnResp(*r.stream, resp));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(box.waitLine("request "), "ping ");
  ms.session->Close();
}

TEST(GoInterop, ProxyClientActions) {
  REQUIRE_BOX_PEER();
  testsupport::GoBoxPeer box{30s};
  ASSERT_FALSE(listenTcp(box));
  testsupport::GreetingEcho service(testsupport::loopbackHost(31));
  auto nc = p2p::ProxyClient::NewProxyClient(std::make_shared<TcpTransport>(box.addr()));
  ASSERT_FALSE(nc.err) << nc.err.text;
  auto& client = *nc.client;

  net::Error err;
  client.Ping(err);
  EXPECT_FALSE(err) << err.text;

  // "tcp": the greeting the service sends right after the response reaches us whole,
  // then 3 MB echo byte-exact through windows far smaller than the data.
  auto conn = client.OpenTCPProxy(service.addr(), err);
  ASSERT_FALSE(err) << err.text;
  char hello[5];
  ASSERT_FALSE(net::readFull(*conn, hello, 5));
  EXPECT_EQ(std::string(hello, 5), "HELLO");
  const std::string data = testsupport::randomBytes(3 << 20, 5);
  std::thread w([&] { net::writeAll(*conn, data); });
  std::string got(data.size(), '\0');
  ASSERT_FALSE(net::readFull(*conn, got.data(), got.size()));
  w.join();
  EXPECT_TRUE(got == data);
  conn->close();

  // A refusal carries the box's message exactly.
  const std::string closedPort = testsupport::loopbackHost(32) + ":1";
  EXPECT_EQ(client.OpenTCPProxy(closedPort, err), nullptr);
  const std::string boxMsg = box.waitLine("tcp-refused ");
  EXPECT_EQ(err.text, boxMsg);
  EXPECT_NE(boxMsg.find("refused"), std::string::npos);

  double up = 0, down = 0;
  EXPECT_FALSE(client.SpeedTest(5 << 20, 30s, up, down));
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);

  testsupport::LogCapture log;
  EXPECT_FALSE(client.EchoDataCheck());
  bool sawChecksum = false;
  for (const auto& l : log.lines())
    if (l.find("checksum: true") != std::string::npos) sawChecksum = true;
  EXPECT_TRUE(sawChecksum);
  EXPECT_TRUE(log.contains("read total: 5242880"));

  // terminate: the box ends the session, after which streams cannot be opened.
  EXPECT_FALSE(client.TerminateRemoteProxy());
  EXPECT_EQ(box.waitLine("terminate"), "");
  EXPECT_TRUE(testsupport::waitUntil([&] {
    net::Error e;
    client.Ping(e);
    return e.text == "session shutdown";
  }));
  client.Close();
  EXPECT_TRUE(client.IsClose());
}

// Our stream's half-close against hashicorp yamux: the box peer passes the end on to
// the service behind it (TCP half-close), and the service's end comes back as the
// stream's end, after the whole echo.
TEST(GoInterop, HalfCloseReachesTheServiceAndItsEndComesBack) {
  REQUIRE_BOX_PEER();
  testsupport::GoBoxPeer box{30s};
  ASSERT_FALSE(listenTcp(box));
  testsupport::GreetingEcho service(testsupport::loopbackHost(33));
  auto nc = p2p::ProxyClient::NewProxyClient(std::make_shared<TcpTransport>(box.addr()));
  ASSERT_FALSE(nc.err) << nc.err.text;
  net::Error err;
  auto conn = nc.client->OpenTCPProxy(service.addr(), err);
  ASSERT_FALSE(err) << err.text;
  const std::string data = testsupport::randomBytes(1 << 20, 6);
  conn->setReadDeadline(net::deadlineAfter(30s));
  testsupport::HalfCloseExchange x = testsupport::sendEndAndReadBack(*conn, data);
  EXPECT_FALSE(x.writeErr) << x.writeErr.text;
  EXPECT_TRUE(x.end.is(net::ErrKind::Eof)) << x.end.str();
  EXPECT_TRUE(x.back == "HELLO" + data) << x.back.size() << " bytes";
  conn->close();
  nc.client->Close();
}

// A local TCP listener relayed to a service behind the box; cancel ends it.
TEST(GoInterop, StartTCPProxyRelaysUntilCancelled) {
  REQUIRE_BOX_PEER();
  testsupport::GoBoxPeer box{30s};
  ASSERT_FALSE(listenTcp(box));
  testsupport::GreetingEcho service(testsupport::loopbackHost(33));
  auto nc = p2p::ProxyClient::NewProxyClient(std::make_shared<TcpTransport>(box.addr()));
  ASSERT_FALSE(nc.err);
  net::Event cancel;
  // A free port for the local listener, from this process's band.
  const std::string listenAddr =
      testsupport::loopbackHost(34) + ":" +
      std::to_string(testsupport::bandPort(testsupport::loopbackHost(34)));
  net::Error result;
  std::thread proxy([&] { result = nc.client->StartTCPProxy(cancel, listenAddr, service.addr()); });
  net::DialResult d;
  ASSERT_TRUE(testsupport::waitUntil([&] {
    d = net::dialTcp(listenAddr, net::deadlineAfter(5s));
    return !d.err;
  }));
  char hello[5];
  ASSERT_FALSE(net::readFull(*d.conn, hello, 5));
  EXPECT_EQ(std::string(hello, 5), "HELLO");
  ASSERT_FALSE(net::writeAll(*d.conn, "abc"));
  char back[3];
  ASSERT_FALSE(net::readFull(*d.conn, back, 3));
  EXPECT_EQ(std::string(back, 3), "abc");
  cancel.set();
  proxy.join();
  EXPECT_EQ(result.text, "context canceled");
  // The relayed connection was closed on return.
  char c;
  EXPECT_TRUE(d.conn->read(&c, 1).err);
}
