// The box API's JSON requests against loopback HTTP peers: the envelope, its errors,
// the time limit and the reply size limit.
#include "box/api_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/socket.h"
#include "net/sync.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/http_server.h"

namespace box {
namespace {

using testsupport::loopbackHost;
using testsupport::waitUntil;

// Sends requests through Requester to small HTTP peers on loopback and checks what comes back:
// body, data, error kind and error text. RequestTest uses one scripted server whose reply depends
// on the path, and keeps the last request for inspection. RawReplyPeer writes its own bytes on a
// raw connection, which allows exact sizes and all three ways of marking a body's end. Peers that
// run on other threads share state with the test under a mutex, and have to be closed before they
// are joined.
int freePort(const std::string& ip) { return testsupport::bandPort(ip); }

// Ignores the proxy variables, so results do not depend on the environment the tests are started
// in.
support::HttpClientPtr noProxyClient() {
  support::HttpClient::Options o;
  o.proxyFromEnvironment = false;
  return std::make_shared<support::HttpClient>(o);
}

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<peers::HttpServer>([this](const peers::HttpRequest& r) {
      {
        // lastRequest reads this copy from the test body. The inner braces release the lock before
        // the reply is built.
        std::lock_guard<std::mutex> lk(mu);
        last = r;
      }
      peers::HttpResponse resp;
      if (r.path == "/ok") {
        resp.body = R"({"code":200,"msg":"","data":{"token":"t1","n":[1,2]}})";
      } else if (r.path == "/expired") {
        resp.body = R"({"code":500,"msg":"token expired","data":null})";
      } else if (r.path == "/plain") {
        resp.body = "<html>bad gateway</html>";
        // Neither this status nor the 500 below decides the outcome; the tests expect the body's
        // own code to do that.
        resp.status = 502;
      } else if (r.path == "/status-ignored") {
        resp.status = 500;
        resp.body = R"({"Code":200,"Data":7})";
      } else if (r.path == "/wrong-type") {
        resp.body = R"({"code":"200","msg":"x"})";
      } else if (r.path == "/echo") {
        // An empty request body becomes null, which keeps the reply valid JSON.
        resp.body = R"({"code":200,"data":)" + (r.body.empty() ? "null" : r.body) + "}";
      }
      return resp;
    });
    // Port 0 lets the system choose, and addr() then tells the tests where to connect.
    ASSERT_FALSE(server->start(loopbackHost(220) + ":0"));
  }
  peers::HttpRequest lastRequest() {
    std::lock_guard<std::mutex> lk(mu);
    return last;
  }
  std::unique_ptr<peers::HttpServer> server;
  std::mutex mu;
  peers::HttpRequest last;
  Requester req{noProxyClient()};
};

TEST_F(RequestTest, ReturnsBodyAndData) {
  auto r = req.Request("GET", server->addr(), "/ok", nullptr, {});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.body, R"({"code":200,"msg":"","data":{"token":"t1","n":[1,2]}})");
  EXPECT_EQ(r.data, nlohmann::json::parse(R"({"token":"t1","n":[1,2]})"));
  EXPECT_EQ(lastRequest().method, "GET");
  EXPECT_TRUE(lastRequest().body.empty());
  // A null body pointer means no body and also no content type.
  EXPECT_EQ(lastRequest().headers.count("content-type"), 0u);
}

TEST_F(RequestTest, SendsJsonBodyAndHeaders) {
  nlohmann::json body = {{"username", "admin"}, {"password", "pw"}};
  // The address may carry a scheme, as here, or be plain host and port, as in the test above.
  auto r = req.Request("POST", "http://" + server->addr(), "/echo", &body,
                       {{"authorization", "Bearer t1"}});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.data, body);
  auto got = lastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(nlohmann::json::parse(got.body), body);
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(got.headers["authorization"], "Bearer t1");
}

TEST_F(RequestTest, HeaderMapOverridesContentType) {
  nlohmann::json body = 5;
  // Header names compare without regard to case, so this replaces the default application/json.
  auto r = req.Request("PUT", server->addr(), "/echo", &body, {{"CONTENT-TYPE", "text/plain"}});
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(lastRequest().method, "PUT");
  EXPECT_EQ(lastRequest().headers["content-type"], "text/plain");
}

TEST_F(RequestTest, EnvelopeErrors) {
  // A readable envelope with a code other than 200 gives its msg as the error. Where no envelope
  // can be read, including a code sent as text, the whole body becomes the error text.
  struct Case {
    const char* path;
    std::string wantText;
    bool wantErr;
  } cases[] = {
      {"/expired", "token expired", true},
      {"/plain", "<html>bad gateway</html>", true},
      {"/wrong-type", R"({"code":"200","msg":"x"})", true},
      {"/status-ignored", "", false},
  };
  for (const auto& c : cases) {
    auto r = req.Request("GET", server->addr(), c.path, nullptr, {});
    EXPECT_EQ(static_cast<bool>(r.err), c.wantErr) << c.path;
    if (c.wantErr) {
      EXPECT_EQ(r.err.text, c.wantText) << c.path;
    }
  }
  auto r = req.Request("GET", server->addr(), "/status-ignored", nullptr, {});
  // This reply spells its keys Code and Data and comes with HTTP status 500, yet the value is
  // still found.
  EXPECT_EQ(r.data, 7);
}

TEST_F(RequestTest, TransportErrors) {
  // Nobody listens on the port just picked, so the connection is refused at once.
  int closed = freePort("127.0.0.1");
  auto r = req.Request("GET", "127.0.0.1:" + std::to_string(closed), "/ok", nullptr, {});
  EXPECT_TRUE(r.err.is(net::ErrKind::Refused)) << r.err.str();
}

TEST(RequestTimeout, SilentServerEndsAfterLimit) {
  // Accepts and reads, never answers.
  net::Error err;
  auto l = net::TcpListener::listen(loopbackHost(221) + ":0", err);
  ASSERT_TRUE(l);
  std::thread t([&] {
    auto c = l->accept();
    if (!c.conn) return;
    char buf[1024];
    // Ends with a read error once the client has given up and closed its side, which lets the
    // thread finish.
    while (!c.conn->read(buf, sizeof(buf)).err) {
    }
  });
  Requester req(noProxyClient());
  // No limit is passed in, so the timeout seen here is the one Requester applies by itself.
  auto r = req.Request("GET", l->addr(), "/slow", nullptr, {});
  EXPECT_TRUE(r.err.is(net::ErrKind::Timeout)) << r.err.str();
  // Closed before the join, so the thread is not left waiting in accept if no request got through.
  l->close();
  t.join();
}

TEST(RequestDefault, LoopbackNeverGoesThroughEnvironmentProxy) {
  peers::HttpServer server([](const peers::HttpRequest&) {
    peers::HttpResponse resp;
    resp.body = R"({"code":200,"data":"direct"})";
    return resp;
  });
  ASSERT_FALSE(server.start(loopbackHost(222) + ":0"));
  // A proxy that does not exist: a request that used it would fail.
  std::string proxy = "http://127.0.0.1:" + std::to_string(freePort("127.0.0.1"));
  ::setenv("http_proxy", proxy.c_str(), 1);
  // Calls the free function, which uses the default client, not the one built to ignore proxies.
  auto r = Request("GET", server.addr(), "/x", nullptr, {});
  ::unsetenv("http_proxy");
  // Checked after the variable is cleared: a failing ASSERT leaves the test at once and would pass
  // the dead proxy on to later tests.
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.data, "direct");
}

// A loopback HTTP peer that answers every request with its own bytes: a head, then a
// body written in pieces of up to 64 KiB, as Content-Length, chunked or until close.
// It notes whether the client went away before the whole body was written.
class RawReplyPeer {
 public:
  enum class Framing { Length, Chunked, UntilClose };
  RawReplyPeer(std::string host, std::string body, Framing framing)
      : body_(std::move(body)), framing_(framing) {
    net::Error err;
    listener_ = net::TcpListener::listen(host + ":0", err, true);
    EXPECT_TRUE(listener_) << err.str();
    // The listener is open before the task starts, so addr() can be used as soon as the
    // constructor returns.
    if (listener_) tasks_.spawn([this] { serve(); });
  }
  // Closing the listener and the connection ends whatever serve is blocked in; joining first could
  // wait for ever. The lock is dropped before the join because serve takes it once more to record
  // its result.
  ~RawReplyPeer() {
    listener_->close();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (conn_) conn_->close();
    }
    tasks_.join();
  }
  std::string addr() const { return listener_->addr(); }
  // True once the peer has finished with the connection; cut: the client went away
  // before the whole body was written.
  bool finished(bool& cut) {
    std::lock_guard<std::mutex> lk(mu_);
    cut = cut_;
    return finished_;
  }

 private:
  void serve() {
    // Serves a single connection, so a peer answers one request and a new one is made for each
    // case.
    net::DialResult a = listener_->accept();
    if (a.err) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Published under the lock so that the destructor can close it during a long write.
      conn_ = a.conn;
    }
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      net::IoResult r = a.conn->read(b, sizeof(b));
      if (r.err) break;
      head.append(b, r.n);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (framing_ == Framing::Length)
      out += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
    if (framing_ == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
    if (framing_ == Framing::UntilClose) out += "Connection: close\r\n";
    out += "\r\n";
    bool ok = !net::writeAll(*a.conn, out);
    // A body of 1 MiB + 1 goes out as 16 full pieces and one of a single byte. A failed write
    // clears ok and stops the loop.
    for (size_t at = 0; ok && at < body_.size(); at += 65536) {
      std::string piece = body_.substr(at, 65536);
      if (framing_ == Framing::Chunked) {
        char size[32];
        // Chunk sizes are hexadecimal: a full piece is announced as 10000, a last single byte as
        // 1.
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        piece = size + piece + "\r\n";
      }
      ok = !net::writeAll(*a.conn, piece);
    }
    if (ok && framing_ == Framing::Chunked) ok = !net::writeAll(*a.conn, std::string("0\r\n\r\n"));
    // Let the client read to the end before the connection goes (a body without a
    // declared length ends with the connection).
    if (ok && framing_ != Framing::UntilClose) {
      while (!a.conn->read(b, sizeof(b)).err) {
      }
    }
    a.conn->close();
    std::lock_guard<std::mutex> lk(mu_);
    // Set together with finished_ under one lock, so a caller that sees true also gets the final
    // value of cut.
    cut_ = !ok;
    finished_ = true;
  }

  std::string body_;
  Framing framing_;
  net::ListenerPtr listener_;
  net::TaskGroup tasks_;
  std::mutex mu_;
  net::ConnPtr conn_;
  bool finished_ = false;
  bool cut_ = false;
};

// A box API envelope of exactly n bytes.
std::string envelopeOfSize(size_t n) {
  // The fixed text takes 30 bytes, so 1 MiB needs 1048546 letters of filling. n must be at least
  // 30, or the unsigned subtraction wraps round.
  std::string head = R"({"code":200,"msg":")", tail = R"(","data":7})";
  return head + std::string(n - head.size() - tail.size(), 'm') + tail;
}

TEST(RequestReplySize, RepliesOverOneMebibyteFailAsTooLarge) {
  using F = RawReplyPeer::Framing;
  const size_t mib = 1 << 20;
  // The limit is inclusive: 1048576 bytes pass and one more fails, however the end of the body is
  // marked.
  struct Case {
    const char* name;
    size_t size;
    F framing;
    bool tooLarge;
  } cases[] = {
      {"1 MiB with Content-Length", mib, F::Length, false},
      {"1 MiB chunked", mib, F::Chunked, false},
      {"1 MiB until close", mib, F::UntilClose, false},
      {"1 MiB + 1 with Content-Length", mib + 1, F::Length, true},
      {"1 MiB + 1 chunked", mib + 1, F::Chunked, true},
      {"1 MiB + 1 until close", mib + 1, F::UntilClose, true},
      {"64 MiB with Content-Length", 64 * mib, F::Length, true},
      {"64 MiB chunked", 64 * mib, F::Chunked, true},
      {"64 MiB until close", 64 * mib, F::UntilClose, true},
  };
  Requester req(noProxyClient());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReplyPeer peer(loopbackHost(223), envelopeOfSize(c.size), c.framing);
    auto r = req.Request("GET", peer.addr(), "/api/overview", nullptr, {});
    if (!c.tooLarge) {
      EXPECT_FALSE(r.err) << r.err.str().substr(0, 200);
      EXPECT_EQ(r.data, 7);
      EXPECT_EQ(r.body.size(), c.size);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.text.find("reply too large"), std::string::npos) << r.err.text.substr(0, 200);
    // A timeout would also be an error, but it would mean the client kept reading instead of
    // stopping at the limit.
    EXPECT_FALSE(r.err.is(net::ErrKind::Timeout));
    EXPECT_TRUE(r.body.empty());
    // The client stops reading at the limit: a long body is cut off, not drained.
    if (c.size == 64 * mib) {
      bool cut = false;
      EXPECT_TRUE(waitUntil([&] { return peer.finished(cut); }));
      EXPECT_TRUE(cut);
    }
  }
}

TEST(CanonicalHeaderKey, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"X-AUTH-token", "X-Auth-Token"}, {"a", "A"}, {"", ""}};
  // The first letter and those after a hyphen become capitals, the rest small, so X-AUTH-token
  // turns into X-Auth-Token.
  for (auto [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want);
}

}  // namespace
}  // namespace box
