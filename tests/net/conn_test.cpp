// The connection contract: close wakes blocked calls from any thread, deadlines fire,
// and one thread may read while another writes, over TCP and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/compress.h"
#include "net/prefixed_conn.h"
#include "net/read_ahead.h"
#include "net/socket.h"
#include "net/sync.h"
#include "net/tls.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/test_pki.h"

using namespace std::chrono_literals;

namespace {

struct TcpPair {
  net::ListenerPtr listener;
  net::ConnPtr client, server;
};

TcpPair makePair() {
  TcpPair p;
  net::Error err;
  p.listener = net::TcpListener::listen(testsupport::loopbackHost(1) + ":0", err);
  EXPECT_FALSE(err) << err.text;
  std::thread t([&] { p.server = p.listener->accept().conn; });
  auto d = net::dialTcp(p.listener->addr(), net::deadlineAfter(5s));
  t.join();
  EXPECT_FALSE(d.err) << d.err.text;
  p.client = d.conn;
  return p;
}

struct TlsPair {
  TcpPair tcp;
  std::shared_ptr<net::TlsConn> client, server;
};

TlsPair makeTlsPairWith(const net::TlsServerConfig& serverCfg,
                        const net::TlsClientConfig& clientCfg, net::Error& clientErr) {
  TlsPair p;
  p.tcp = makePair();
  std::thread t([&] {
    net::Error e;
    p.server = net::TlsConn::server(p.tcp.server, serverCfg, net::deadlineAfter(5s), e);
  });
  p.client = net::TlsConn::client(p.tcp.client, clientCfg, net::deadlineAfter(5s), clientErr);
  t.join();
  return p;
}

TlsPair makeTlsPair(const peers::TestPki& pki, const std::string& serverName, net::Error& clientErr,
                    const std::string& caFile = "") {
  return makeTlsPairWith({pki.certFile, pki.keyFile},
                         {serverName, caFile.empty() ? pki.caFile : caFile, true}, clientErr);
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testsupport::tempDir();
    ASSERT_FALSE(peers::makeTestPki(dir_ + "/a", {"wp.print.test"}, {}, pki_));
    ASSERT_FALSE(peers::makeTestPki(dir_ + "/b", {"wp.print.test"}, {}, otherPki_, "Other CA"));
  }
  static std::string dir_;
  static peers::TestPki pki_, otherPki_;
};
std::string TlsTest::dir_;
peers::TestPki TlsTest::pki_, TlsTest::otherPki_;

}  // namespace

TEST(TcpConn, CloseWakesBlockedAccept) {
  TcpPair p = makePair();
  net::Event acceptDone;
  net::Error acceptErr;
  std::atomic<int> tid{0};
  std::thread a([&] {
    tid = testsupport::currentThreadId();
    acceptErr = p.listener->accept().err;
    acceptDone.set();
  });
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return tid && testsupport::threadBlockedInIo(tid); }, 10s))
      << "accept never blocked";
  p.listener->close();
  ASSERT_TRUE(acceptDone.waitFor(10s));
  a.join();
  EXPECT_TRUE(acceptErr.is(net::ErrKind::Closed)) << acceptErr.text;
}

// A reader blocked inside read() on each kind of connection wakes with the closed error
// when another thread closes it; the reader is seen sleeping in the kernel first, so the
// close cannot land before the read has begun.
TEST_F(TlsTest, CloseWakesAReaderBlockedInsideRead) {
  struct Case {
    const char* name;
    std::function<net::ConnPtr(TcpPair&, std::vector<std::shared_ptr<void>>& keep)> wrap;
  };
  const Case cases[] = {
      {"tcp", [](TcpPair& p, auto&) { return p.server; }},
      {"tls",
       [](TcpPair& p, auto& keep) -> net::ConnPtr {
         net::Error cerr, serr;
         std::shared_ptr<net::TlsConn> server;
         std::thread t([&] {
           server = net::TlsConn::server(p.server, {pki_.certFile, pki_.keyFile},
                                         net::deadlineAfter(10s), serr);
         });
         auto client = net::TlsConn::client(p.client, {"wp.print.test", pki_.caFile, true},
                                            net::deadlineAfter(10s), cerr);
         t.join();
         EXPECT_TRUE(client && server) << cerr.text << serr.text;
         keep.push_back(client);
         return server;
       }},
      {"compressed brotli",
       [](TcpPair& p, auto&) -> net::ConnPtr {
         return core::NewAutoCompress(p.server, "flate", "br").conn;
       }},
      {"compressed deflate",
       [](TcpPair& p, auto&) -> net::ConnPtr {
         return core::NewAutoCompress(p.server, "br", "flate").conn;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = makePair();
    std::vector<std::shared_ptr<void>> keep;
    net::ConnPtr conn = c.wrap(p, keep);
    ASSERT_TRUE(conn);
    std::atomic<int> tid{0};
    net::Event done;
    net::Error readErr;
    std::thread r([&] {
      tid = testsupport::currentThreadId();
      char b[16];
      readErr = conn->read(b, sizeof(b)).err;
      done.set();
    });
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return tid && testsupport::threadBlockedInIo(tid); }, 10s))
        << "the reader never blocked";
    EXPECT_FALSE(done.isSet());
    conn->close();
    ASSERT_TRUE(done.waitFor(10s)) << "close did not wake the reader";
    r.join();
    EXPECT_TRUE(readErr.is(net::ErrKind::Closed)) << readErr.text;
    EXPECT_EQ(readErr.text, "use of closed network connection");
    // Closing again is harmless.
    conn->close();
  }
}

// close() and abort() both wake a writer blocked on a peer that reads nothing; abort()
// also ends the connection with a reset right away, not when the writer lets go.
TEST(TcpConn, CloseAndAbortWakeBlockedWrite) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    TcpPair p = makePair();
    net::Error writeErr;
    net::Event done;
    std::thread w([&] {
      std::string big(1 << 20, 'x');
      for (;;) {  // the peer never reads: the socket buffers fill and write blocks
        auto r = p.client->write(big.data(), big.size());
        if (r.err) {
          writeErr = r.err;
          break;
        }
      }
      done.set();
    });
    EXPECT_FALSE(done.waitFor(100ms));
    abort ? p.client->abort() : p.client->close();
    ASSERT_TRUE(done.waitFor(10s));
    w.join();
    EXPECT_TRUE(writeErr.is(net::ErrKind::Closed)) << writeErr.text;
    if (abort) {
      p.server->setReadDeadline(net::deadlineAfter(30s));
      net::Error end;
      testsupport::readToEnd(*p.server, end);
      EXPECT_TRUE(end.is(net::ErrKind::Reset)) << end.str();
    }
  }
}

TEST(TcpConn, DeadlinesFireAndCanBeCleared) {
  TcpPair p = makePair();
  char b[4];
  p.server->setReadDeadline(net::deadlineAfter(50ms));
  auto r = p.server->read(b, sizeof(b));
  EXPECT_TRUE(r.err.is(net::ErrKind::Timeout)) << r.err.text;
  // A deadline in the past fails at once; clearing it lets the read wait for data.
  p.server->setReadDeadline(net::Clock::now() - 1s);
  EXPECT_TRUE(p.server->read(b, sizeof(b)).err.is(net::ErrKind::Timeout));
  p.server->setReadDeadline(net::kNoDeadline);
  ASSERT_FALSE(net::writeAll(*p.client, std::string("ping")));
  ASSERT_FALSE(net::readFull(*p.server, b, 4));
  EXPECT_EQ(std::string(b, 4), "ping");
}

TEST(TcpConn, EndOfStreamResetAndRefusedAreTold) {
  TcpPair p = makePair();
  p.client->close();
  char b[4];
  EXPECT_TRUE(p.server->read(b, sizeof(b)).err.is(net::ErrKind::Eof));

  TcpPair q = makePair();
  std::static_pointer_cast<net::TcpConn>(q.client)->abortive();
  q.client->close();
  auto r = q.server->read(b, sizeof(b));
  EXPECT_TRUE(r.err.is(net::ErrKind::Reset)) << r.err.text;

  std::string addr = q.listener->addr();
  q.listener->close();
  auto d = net::dialTcp(addr, net::deadlineAfter(5s));
  EXPECT_TRUE(d.err.is(net::ErrKind::Refused)) << d.err.text;
}

TEST(TcpConn, AddressesAreParsedStrictly) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } cases[] = {{"127.0.0.1:80", true, "127.0.0.1", 80},
               {"[::1]:9999", true, "::1", 9999},
               {"host", false, "", 0},
               {"::1:80", false, "", 0},
               {"1.2.3.4:70000", false, "", 0},
               {"1.2.3.4:", false, "", 0}};
  for (const auto& c : cases) {
    std::string h;
    int port = 0;
    EXPECT_EQ(net::splitHostPort(c.in, h, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  EXPECT_EQ(net::joinHostPort("::1", 9999), "[::1]:9999");
  // Names are never resolved here.
  EXPECT_TRUE(net::dialTcp("localhost:80", net::deadlineAfter(1s)).err.is(net::ErrKind::Invalid));
}

TEST(PrefixedConn, ReplaysPrefixThenReadsConnection) {
  TcpPair p = makePair();
  auto pc = std::make_shared<net::PrefixedConn>(p.server, "abc");
  ASSERT_FALSE(net::writeAll(*p.client, std::string("def")));
  char b[2];
  std::string got;
  while (got.size() < 6) {
    auto r = pc->read(b, sizeof(b));
    ASSERT_FALSE(r.err);
    got.append(b, r.n);
  }
  EXPECT_EQ(got, "abcdef");
}

TEST(ReadAhead, DeliversTheStreamInOrderThroughAFullRing) {
  TcpPair p = makePair();
  // A two-slot ring and a consumer that keeps it full: the reader sleeps and is woken over
  // and over, and every byte still arrives once, in order.
  net::ReadAhead ahead(*p.server, 2, 1000);
  const std::string data = testsupport::randomBytes(2 << 20, 11);
  std::thread writer([&] {
    EXPECT_FALSE(net::writeAll(*p.client, data));
    p.client->close();
  });
  std::string got;
  net::Error end;
  for (int i = 0;; ++i) {
    if (i % 64 == 0) std::this_thread::yield();
    auto piece = ahead.peek();
    if (!piece) piece = ahead.next();
    ASSERT_LE(piece->n, 1000u);
    got.append(piece->data, piece->n);
    if (piece->err) {
      end = piece->err;
      break;
    }
    ahead.release();
  }
  writer.join();
  EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.text;
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  ahead.stop();
  // The end was read by the consumer: the source stays open (its other direction may
  // still be in use).
  ASSERT_FALSE(p.server->write("x", 1).err);
}

TEST(ReadAhead, PeekNeverWaitsAndStopWakesABlockedReader) {
  TcpPair p = makePair();
  auto pc = std::make_shared<net::PrefixedConn>(p.server, "ab");
  {
    net::ReadAhead ahead(*pc, 4, 64);
    auto first = ahead.next();
    EXPECT_EQ(std::string(first.data, first.n), "ab");
    ahead.release();
    EXPECT_FALSE(ahead.peek()) << "nothing was sent after the prefix";
    ASSERT_FALSE(net::writeAll(*p.client, std::string("cd")));
    std::string got;
    while (got.size() < 2) {
      auto piece = ahead.next();
      ASSERT_FALSE(piece.err) << piece.err.text;
      got.append(piece.data, piece.n);
      ahead.release();
    }
    EXPECT_EQ(got, "cd");
    // The reader is blocked in the socket now; giving up closes it to wake the reader.
  }
  EXPECT_TRUE(p.server->write("x", 1).err.is(net::ErrKind::Closed));
}

TEST_F(TlsTest, FullDuplexOnOneConnection) {
  net::Error err;
  TlsPair p = makeTlsPair(pki_, "wp.print.test", err);
  ASSERT_TRUE(p.client) << err.text;
  ASSERT_TRUE(p.server);
  EXPECT_TRUE(p.client->protocolVersion() == "TLS1.3" || p.client->protocolVersion() == "TLS1.2");
  // The server echoes; the client writes 8 MB on one thread and reads on another.
  std::thread echo([&] {
    std::vector<char> b(16384);
    for (;;) {
      auto r = p.server->read(b.data(), b.size());
      if (r.err || p.server->write(b.data(), r.n).err) break;
    }
    p.server->close();
  });
  const std::string data = testsupport::randomBytes(8 << 20, 7);
  std::thread writer([&] { EXPECT_FALSE(net::writeAll(*p.client, data)); });
  std::string back(data.size(), '\0');
  EXPECT_FALSE(net::readFull(*p.client, back.data(), back.size()));
  writer.join();
  EXPECT_TRUE(back == data);
  p.client->close();
  echo.join();
}

TEST_F(TlsTest, WrongNameOrUnknownAuthorityFailsTheHandshake) {
  net::Error err;
  TlsPair wrongName = makeTlsPair(pki_, "wp.other.test", err);
  EXPECT_FALSE(wrongName.client);
  EXPECT_TRUE(err.is(net::ErrKind::Tls)) << err.text;

  TlsPair unknownCa = makeTlsPair(pki_, "wp.print.test", err, otherPki_.caFile);
  EXPECT_FALSE(unknownCa.client);
  EXPECT_TRUE(err.is(net::ErrKind::Tls)) << err.text;
}

TEST_F(TlsTest, HandshakeDeadlineFiresAgainstASilentPeer) {
  TcpPair p = makePair();  // the server side never speaks TLS
  net::Error err;
  auto c = net::TlsConn::client(p.client, {"wp.print.test", pki_.caFile, true},
                                net::deadlineAfter(200ms), err);
  EXPECT_FALSE(c);
  EXPECT_TRUE(err.is(net::ErrKind::Timeout)) << err.text;
}

// Servers on OpenSSL or Go send session tickets right after the handshake. Taking them
// in yields no data, which is not a time-out: the read must go on to the data.
TEST_F(TlsTest, SessionTicketsBeforeTheFirstDataAreNotATimeout) {
  net::TlsServerConfig server{pki_.certFile, pki_.keyFile, net::newTicketKey()};
  net::Error err;
  TlsPair p = makeTlsPairWith(server, {"wp.print.test", pki_.caFile, true}, err);
  ASSERT_TRUE(p.client) << err.text;
  ASSERT_EQ(p.client->protocolVersion(), "TLS1.3");
  std::thread answer([&] {
    char b[5];
    // The tickets went out with the handshake, ahead of this reply in the stream.
    if (!net::readFull(*p.server, b, sizeof(b))) net::writeAll(*p.server, std::string("ack\n"));
  });
  ASSERT_FALSE(net::writeAll(*p.client, std::string("hello")));
  p.client->setReadDeadline(net::deadlineAfter(20s));
  char b[4];
  net::Error readErr = net::readFull(*p.client, b, sizeof(b));
  EXPECT_FALSE(readErr) << readErr.text;
  EXPECT_EQ(std::string(b, 4), "ack\n");
  answer.join();
}

// The latest session per key is resumed with a fresh (EC)DHE share (forward secrecy); a
// server that no longer knows the ticket gets a full handshake instead.
TEST_F(TlsTest, ResumesRememberedSessionsAndFallsBackToAFullHandshake) {
  auto cache = std::make_shared<net::TlsSessionCache>();
  net::TlsClientConfig client{"wp.print.test", pki_.caFile, true, cache, "broker-a"};
  auto handshakeAndEcho = [&](const net::TlsServerConfig& server, bool& resumed, std::string& kx) {
    net::Error err;
    TlsPair p = makeTlsPairWith(server, client, err);
    ASSERT_TRUE(p.client) << err.text;
    std::thread echo([&] {
      char b[3];
      if (!net::readFull(*p.server, b, 3)) net::writeAll(*p.server, std::string(b, 3));
    });
    ASSERT_FALSE(net::writeAll(*p.client, std::string("abc")));
    char b[3];
    ASSERT_FALSE(net::readFull(*p.client, b, 3));  // takes the tickets in on the way
    echo.join();
    resumed = p.client->resumed();
    kx = p.client->keyExchange();
    p.client->close();
    p.server->close();
  };
  net::TlsServerConfig server{pki_.certFile, pki_.keyFile, net::newTicketKey()};
  bool resumed = true;
  std::string kx;
  handshakeAndEcho(server, resumed, kx);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(cache->size(), 1u);
  handshakeAndEcho(server, resumed, kx);
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(kx == "ECDHE-PSK" || kx == "DHE-PSK") << kx;

  net::TlsServerConfig restarted{pki_.certFile, pki_.keyFile, net::newTicketKey()};
  handshakeAndEcho(restarted, resumed, kx);
  EXPECT_FALSE(resumed);
  handshakeAndEcho(restarted, resumed, kx);
  EXPECT_TRUE(resumed);

  // Another key (another broker) never gets this session.
  client.sessionKey = "broker-b";
  handshakeAndEcho(restarted, resumed, kx);
  EXPECT_FALSE(resumed);
}

// A peer that dies mid-stream is a reset for the writer and the reader, never a
// time-out (no deadline is set) and never a bare "session invalidated".
// How a TLS stream ends decides whether a relayed job counts as delivered: the peer's
// close_notify is the end of the stream; a transport that just ends (the peer process
// was killed, the stream was cut) is an abrupt end, whatever the position in the records.
TEST_F(TlsTest, OnlyCloseNotifyEndsTheStream) {
  for (bool sayGoodbye : {true, false}) {
    SCOPED_TRACE(sayGoodbye ? "close_notify" : "transport closed");
    net::Error err;
    TlsPair p = makeTlsPair(pki_, "wp.print.test", err);
    ASSERT_TRUE(p.client) << err.text;
    ASSERT_FALSE(net::writeAll(*p.server, std::string("last words")));
    if (sayGoodbye)
      p.server->close();
    else
      p.tcp.server->close();  // under the TLS layer: no close_notify
    std::string got(10, '\0');
    ASSERT_FALSE(net::readFull(*p.client, got.data(), got.size()));
    EXPECT_EQ(got, "last words");
    char b[16];
    net::Error end = p.client->read(b, sizeof b).err;
    // Without close_notify the stream was cut, not ended (the copy decides what that
    // means for a job).
    if (sayGoodbye)
      EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.text;
    else
      EXPECT_TRUE(end.is(net::ErrKind::Truncated)) << end.text;
  }
}

// An aborted TLS connection says no goodbye: its peer sees a reset, never an orderly end.
TEST_F(TlsTest, AbortSendsNoCloseNotify) {
  net::Error err;
  TlsPair p = makeTlsPair(pki_, "wp.print.test", err);
  ASSERT_TRUE(p.client) << err.text;
  ASSERT_FALSE(net::writeAll(*p.client, std::string("half a job")));
  EXPECT_FALSE(p.client->abort());
  p.client->close();  // a later close adds nothing
  p.server->setReadDeadline(net::deadlineAfter(30s));
  net::Error end;
  EXPECT_EQ(testsupport::readToEnd(*p.server, end), "half a job");
  EXPECT_TRUE(end.is(net::ErrKind::Reset)) << end.str();
}

TEST_F(TlsTest, PeerResetDuringALargeWriteReadsAsReset) {
  for (int round = 0; round < 8; ++round) {
    net::Error err;
    TlsPair p = makeTlsPair(pki_, "wp.print.test", err);
    ASSERT_TRUE(p.client) << err.text;
    net::Error writeErr, readErr;
    std::thread writer([&] {
      const std::string block(64 * 1024, 'x');
      for (;;) {
        net::IoResult r = p.client->write(block.data(), block.size());
        if (r.err) {
          writeErr = r.err;
          return;
        }
      }
    });
    std::thread reader([&] {
      char b[64];
      readErr = p.client->read(b, sizeof(b)).err;
    });
    // The server takes in some data, then its socket is reset.
    std::vector<char> sink(1 << 20);
    size_t got = 0;
    while (got < (4u << 20)) {
      net::IoResult r = p.server->read(sink.data(), sink.size());
      ASSERT_FALSE(r.err) << r.err.text;
      got += r.n;
    }
    std::static_pointer_cast<net::TcpConn>(p.tcp.server)->abortive();
    p.tcp.server->close();
    writer.join();
    reader.join();
    EXPECT_TRUE(writeErr.is(net::ErrKind::Reset)) << "round " << round << ": " << writeErr.text;
    // The reset is reported once, to the writer here; the reader may then find the
    // socket ended before the writer has told the session (never an orderly end).
    EXPECT_TRUE(readErr.is(net::ErrKind::Reset) || readErr.is(net::ErrKind::Truncated))
        << "round " << round << ": " << readErr.text;
  }
}

TEST(Sync, BoundedQueueRefusesWhenFullAndWakesOnClose) {
  net::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  EXPECT_FALSE(q.push(3));
  EXPECT_EQ(q.pop().value(), 1);
  EXPECT_EQ(q.pop(net::Clock::now()).value(), 2);
  EXPECT_FALSE(q.pop(net::deadlineAfter(10ms)).has_value());  // empty: times out
  std::thread t([&] { EXPECT_FALSE(q.pop().has_value()); });  // woken by close
  q.close();
  t.join();
}
