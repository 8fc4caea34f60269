// One accept loop for many listeners: every listener's connections arrive, a close (from
// any thread, or from the loop's own handler) ends that listener once and no handler of
// it runs after, and the loop takes one thread whatever the number of listeners.
#include "net/accept_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

struct Served {
  net::ListenerPtr listener;
  std::atomic<int> conns{0};
  std::atomic<int> ends{0};
  std::atomic<bool> closeOnConn{false};
};

net::ListenerPtr listenLoopback() {
  net::Error err;
  auto l = net::TcpListener::listen(testsupport::loopbackHost(1) + ":0", err);
  EXPECT_TRUE(l) << err.text;
  return l;
}

net::Error dialOnce(const net::ListenerPtr& l) {
  auto d = net::dialTcp(l->addr(), net::deadlineAfter(10s));
  if (d.conn) d.conn->close();
  return d.err;
}

}  // namespace

TEST(AcceptLoop, ServesManyListenersAndEndsEachOnceWhoeverClosesIt) {
  net::AcceptLoop loop;
  constexpr int kListeners = 8;
  std::vector<std::unique_ptr<Served>> served;
  std::mutex connsMu;
  std::vector<net::ConnPtr> accepted;  // kept open until the end
  for (int i = 0; i < kListeners; ++i) {
    auto s = std::make_unique<Served>();
    s->listener = listenLoopback();
    ASSERT_TRUE(s->listener);
    Served* sp = s.get();
    net::AcceptHandlers h;
    h.onConn = [&, sp](std::shared_ptr<net::TcpConn> c) {
      {
        std::lock_guard<std::mutex> lk(connsMu);
        accepted.push_back(std::move(c));
      }
      ++sp->conns;
      if (sp->closeOnConn) sp->listener->close();
    };
    h.onEnd = [sp] { ++sp->ends; };
    ASSERT_FALSE(loop.serve(s->listener, std::move(h)));
    served.push_back(std::move(s));
  }
  EXPECT_EQ(loop.served(), static_cast<size_t>(kListeners));
  // A listener is served by one loop only.
  EXPECT_TRUE(loop.serve(served[0]->listener, {}));

  for (auto& s : served) {
    ASSERT_FALSE(dialOnce(s->listener));
    ASSERT_FALSE(dialOnce(s->listener));
  }
  ASSERT_TRUE(waitUntil([&] {
    for (auto& s : served)
      if (s->conns != 2) return false;
    return true;
  }));

  // Closed from this thread: its end has run when close() returns, and its port refuses.
  const std::string addr0 = served[0]->listener->addr();
  served[0]->listener->close();
  EXPECT_EQ(served[0]->ends, 1);
  EXPECT_TRUE(net::dialTcp(addr0, net::deadlineAfter(10s)).err.is(net::ErrKind::Refused));

  // Closed by its own connection handler, on the loop's thread.
  served[1]->closeOnConn = true;
  ASSERT_FALSE(dialOnce(served[1]->listener));
  ASSERT_TRUE(waitUntil([&] { return served[1]->ends == 1; }));
  EXPECT_EQ(served[1]->conns, 3);

  // A second close ends nothing more; a closed listener is not served again.
  served[0]->listener->close();
  EXPECT_EQ(served[0]->ends, 1);
  EXPECT_TRUE(loop.serve(served[0]->listener, {}));
  EXPECT_EQ(loop.served(), static_cast<size_t>(kListeners - 2));

  // The others still accept.
  ASSERT_FALSE(dialOnce(served[kListeners - 1]->listener));
  ASSERT_TRUE(waitUntil([&] { return served[kListeners - 1]->conns == 3; }));
  for (int i = 2; i < kListeners; ++i) {
    served[static_cast<size_t>(i)]->listener->close();
    EXPECT_EQ(served[static_cast<size_t>(i)]->ends, 1);
  }
  EXPECT_EQ(loop.served(), 0u);
  std::lock_guard<std::mutex> lk(connsMu);
  for (auto& c : accepted) c->close();
}
