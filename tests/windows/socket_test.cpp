// The socket layer's Windows side on a real Winsock (Wine here): the net::Conn contract
// (a close from another thread wakes a blocked read or accept, deadlines, the end of the
// stream, a reset), UDP, and the accept loop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_util.h"

#include "net/accept_loop.h"
#include "net/socket.h"
#include "net/udp.h"

namespace {

net::TimePoint soon() { return net::Clock::now() + std::chrono::seconds(10); }

struct Pair {
  net::ListenerPtr listener;
  std::shared_ptr<net::TcpConn> client, server;
};

Pair connectedPair() {
  Pair p;
  net::Error err;
  p.listener = net::TcpListener::listen("127.0.0.1:0", err);
  EXPECT_FALSE(err) << err.str();
  if (!p.listener) return p;
  net::DialResult d = net::dialTcp(p.listener->addr(), soon());
  EXPECT_FALSE(d.err) << d.err.str();
  net::DialResult a = p.listener->accept();
  EXPECT_FALSE(a.err) << a.err.str();
  p.client = d.conn;
  p.server = a.conn;
  return p;
}

TEST(WindowsSocket, BytesBothWaysThenTheEndOfTheStream) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->remoteAddr(), p.listener->addr());
  EXPECT_EQ(p.server->remoteAddr(), p.client->localAddr());
  // More than the socket buffers hold, so that writes wait for the reader.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::thread writer([&] {
    EXPECT_FALSE(p.client->write(data.data(), data.size()).err);
    EXPECT_FALSE(p.client->closeWrite());
  });
  std::string got;
  char buf[65536];
  net::Error end;
  for (;;) {
    net::IoResult r = p.server->read(buf, sizeof(buf));
    if (r.err) {
      end = r.err;
      break;
    }
    got.append(buf, r.n);
  }
  writer.join();
  EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.str();
  EXPECT_TRUE(got == data);
  // The half-closed side still sends.
  ASSERT_FALSE(p.server->write("ok", 2).err);
  net::IoResult r = p.client->read(buf, sizeof(buf));
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(std::string(buf, r.n), "ok");
}

// A close from another thread ends a read or a write that waits with no deadline.
TEST(WindowsSocket, CloseFromAnotherThreadWakesBlockedCalls) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.name);
    Pair p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    std::atomic<bool> started{false};
    net::Error err;
    std::thread blocked([&] {
      started = true;
      if (c.write) {
        // The peer reads nothing: the write fills the buffers and waits.
        std::string big(64 << 20, 'x');
        err = p.client->write(big.data(), big.size()).err;
      } else {
        char b[16];
        err = p.client->read(b, sizeof(b)).err;
      }
    });
    while (!started) std::this_thread::yield();
    p.client->close();
    blocked.join();
    EXPECT_TRUE(err.is(net::ErrKind::Closed)) << err.str();
  }
}

TEST(WindowsSocket, ReadDeadlinePassesAsTimeout) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client);
  p.client->setReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
  char b[4];
  net::IoResult r = p.client->read(b, sizeof(b));
  EXPECT_TRUE(r.err.is(net::ErrKind::Timeout)) << r.err.str();
}

TEST(WindowsSocket, AbortGivesThePeerAReset) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  p.client->abort();
  char b[4];
  net::IoResult r = p.server->read(b, sizeof(b));
  if (wintest::underWine() && r.err.is(net::ErrKind::Eof))
    GTEST_SKIP() << "Wine 8 ends a socket closed with SO_LINGER 0 with a FIN, not a reset";
  EXPECT_TRUE(r.err.is(net::ErrKind::Reset)) << r.err.str();
}

TEST(WindowsSocket, RefusedDialAndBadAddresses) {
  net::Error err;
  auto l = net::TcpListener::listen("127.0.0.1:0", err);
  ASSERT_TRUE(l);
  const std::string addr = l->addr();
  l->close();
  net::DialResult d = net::dialTcp(addr, soon());
  EXPECT_TRUE(d.err.is(net::ErrKind::Refused)) << d.err.str();
  EXPECT_TRUE(net::dialTcp("localhost:80", soon()).err.is(net::ErrKind::Invalid));
  EXPECT_FALSE(net::TcpListener::listen("[::1]:0", err, true));
  EXPECT_TRUE(err.is(net::ErrKind::Invalid));
}

TEST(WindowsSocket, SecondListenerOfAnAddressFails) {
  net::Error err;
  auto l = net::TcpListener::listen("127.0.0.1:0", err);
  ASSERT_TRUE(l);
  EXPECT_FALSE(net::TcpListener::listen(l->addr(), err));
  EXPECT_TRUE(err) << "a second listener took " << l->addr();
}

TEST(WindowsSocket, CloseWakesABlockedAccept) {
  net::Error err;
  auto l = net::TcpListener::listen("127.0.0.1:0", err);
  ASSERT_TRUE(l);
  std::atomic<bool> started{false};
  net::DialResult r;
  std::thread t([&] {
    started = true;
    r = l->accept();
  });
  while (!started) std::this_thread::yield();
  l->close();
  t.join();
  EXPECT_TRUE(r.err.is(net::ErrKind::Closed)) << r.err.str();
}

TEST(WindowsUdp, DatagramRoundTripAndCloseWakesARead) {
  net::Error err;
  auto a = net::UdpSocket::listen("127.0.0.1:0", err);
  ASSERT_TRUE(a) << err.str();
  auto b = net::UdpSocket::listen("127.0.0.1:0", err);
  ASSERT_TRUE(b) << err.str();
  ASSERT_FALSE(a->writeTo("ping", 4, b->localAddr()).err);
  char buf[64];
  std::string from;
  net::IoResult r = b->readFrom(buf, sizeof(buf), from);
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(std::string(buf, r.n), "ping");
  EXPECT_EQ(from, a->localAddr());

  // A datagram to a port nobody holds must not fail the reads that follow.
  auto gone = net::UdpSocket::listen("127.0.0.1:0", err);
  ASSERT_TRUE(gone);
  const std::string goneAddr = gone->localAddr();
  gone->close();
  gone.reset();
  a->writeTo("x", 1, goneAddr);
  a->setReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
  EXPECT_TRUE(a->readFrom(buf, sizeof(buf), from).err.is(net::ErrKind::Timeout));

  a->setReadDeadline(net::kNoDeadline);
  std::atomic<bool> started{false};
  net::Error readErr;
  std::thread t([&] {
    started = true;
    readErr = a->readFrom(buf, sizeof(buf), from).err;
  });
  while (!started) std::this_thread::yield();
  a->close();
  t.join();
  EXPECT_TRUE(readErr.is(net::ErrKind::Closed)) << readErr.str();
}

TEST(WindowsAcceptLoop, ServesListenersAndEndsThemOnClose) {
  net::AcceptLoop loop;
  constexpr int kListeners = 5;
  std::vector<net::ListenerPtr> listeners;
  std::mutex mu;
  std::condition_variable cv;
  int conns = 0, ends = 0;
  for (int i = 0; i < kListeners; ++i) {
    net::Error err;
    auto l = net::TcpListener::listen("127.0.0.1:0", err);
    ASSERT_TRUE(l) << err.str();
    net::AcceptHandlers h;
    h.onConn = [&](std::shared_ptr<net::TcpConn> c) {
      c->write("hi", 2);
      std::lock_guard<std::mutex> lk(mu);
      ++conns;
      cv.notify_all();
    };
    h.onEnd = [&] {
      std::lock_guard<std::mutex> lk(mu);
      ++ends;
    };
    ASSERT_FALSE(loop.serve(l, std::move(h)));
    listeners.push_back(l);
  }
  EXPECT_EQ(loop.served(), static_cast<size_t>(kListeners));
  for (auto& l : listeners) {
    net::DialResult d = net::dialTcp(l->addr(), soon());
    ASSERT_FALSE(d.err) << d.err.str();
    char b[2];
    EXPECT_FALSE(net::readFull(*d.conn, b, 2));
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return conns == kListeners; });
  }
  for (auto& l : listeners) EXPECT_FALSE(l->close());
  EXPECT_EQ(ends, kListeners);
  EXPECT_EQ(loop.served(), 0u);
}

}  // namespace
