// Reused threads and waiting without one: the worker pool runs a stream of tasks on the
// same few threads, ends idle workers after their time and at join, and reports a
// thread it cannot get as a value; the ready loop calls each watch once (data, the
// peer's end, a local close, the deadline) and holds any number of them on its thread.
#include "net/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "net/ready_loop.h"
#include "net/socket.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/pids_limit.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// A connected pair on loopback: (the dialling end, the accepted end).
std::pair<net::ConnPtr, net::ConnPtr> loopbackPair(net::TcpListener& l) {
  auto d = net::dialTcp(l.addr(), net::deadlineAfter(10s));
  auto a = l.accept();
  return {d.conn, a.conn};
}

net::ListenerPtr listenLoopback() {
  net::Error err;
  auto l = net::TcpListener::listen(testsupport::loopbackHost(62) + ":0", err);
  EXPECT_TRUE(l) << err.text;
  return l;
}

}  // namespace

TEST(WorkerPool, TasksOneAfterAnotherRunOnOneThread) {
  net::WorkerPool pool({2, 1h});
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_FALSE(pool.run([&] {
      std::lock_guard<std::mutex> lk(mu);
      ids.insert(std::this_thread::get_id());
      ran = true;
    }));
    // The next task comes once the worker waits again: it is the one that takes it.
    ASSERT_TRUE(waitUntil([&] { return ran && pool.idle() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPool, IdleWorkersBeyondTheKeptOnesEndAndTheRestEndAfterTheirTime) {
  net::WorkerPool pool({2, 200ms});
  constexpr int kTasks = 6;
  net::Event release;
  std::atomic<int> started{0};
  for (int i = 0; i < kTasks; ++i)
    ASSERT_FALSE(pool.run([&] {
      ++started;
      release.wait();
    }));
  ASSERT_TRUE(waitUntil([&] { return started == kTasks; }));
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kTasks));  // a busy task takes its own thread
  release.set();
  // At most two wait for more work; they too end once their idle time is over.
  EXPECT_TRUE(waitUntil([&] { return pool.threads() <= 2; }));
  EXPECT_TRUE(waitUntil([&] { return pool.threads() == 0; }));
}

TEST(WorkerPool, JoinWaitsForTasksAndTheTasksTheyRunThenEndsIdleWorkers) {
  net::WorkerPool pool({4, 1h});
  std::atomic<int> done{0};
  net::Event go;
  ASSERT_FALSE(pool.run([&] {
    go.wait();
    EXPECT_FALSE(pool.run([&] {
      std::this_thread::yield();
      ++done;
    }));
    ++done;
  }));
  std::thread joiner([&] { pool.join(); });
  go.set();
  joiner.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(pool.threads(), 0u);  // the idle workers ended with the join
  // The pool takes tasks again afterwards.
  std::atomic<bool> again{false};
  ASSERT_FALSE(pool.run([&] { again = true; }));
  pool.join();
  EXPECT_TRUE(again);
}

// A child process in a pids group that holds only itself: no thread can be started.
// The pool and the task group say so as a value; nothing aborts.
TEST(WorkerPool, NoThreadToBeHadIsAValue) {
  testsupport::PidsLimit limit;
  if (!limit.ok()) GTEST_SKIP() << limit.why();
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char b;
    if (::read(ready[0], &b, 1) != 1) ::_exit(3);  // moved into the group and limited
    net::WorkerPool pool;
    net::Error poolErr = pool.run([] {});
    net::TaskGroup group;
    net::Error groupErr = group.spawn([] {});
    char out[2] = {poolErr ? 'y' : 'n', groupErr ? 'y' : 'n'};
    ssize_t w = ::write(report[1], out, 2);
    ::_exit(w == 2 ? 0 : 4);
  }
  ASSERT_TRUE(limit.add(child));
  ASSERT_TRUE(limit.setMax(1));
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  char got[2] = {};
  ASSERT_EQ(::read(report[0], got, 2), 2);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(got[0], 'y') << "the pool ran a task without a thread";
  EXPECT_EQ(got[1], 'y') << "the task group ran a task without a thread";
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

TEST(ReadyLoop, CallsEachWatchOnceWhenAReadWouldNotWait) {
  enum class What { Data, PeerEnds, PeerResets, LocalClose, Deadline };
  struct Case {
    What what;
    bool timedOut;
    net::ErrKind readErr;  // what the read then gives (None: the data)
  };
  const Case cases[] = {
      {What::Data, false, net::ErrKind::None},
      {What::PeerEnds, false, net::ErrKind::Eof},
      {What::PeerResets, false, net::ErrKind::Reset},
      {What::LocalClose, false, net::ErrKind::Closed},
      {What::Deadline, true, net::ErrKind::Timeout},
  };
  net::ReadyLoop loop;
  auto l = listenLoopback();
  ASSERT_TRUE(l);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    auto [peer, conn] = loopbackPair(*l);
    ASSERT_TRUE(peer && conn);
    std::atomic<int> calls{0};
    std::atomic<bool> timedOut{false};
    const net::TimePoint deadline =
        c.what == What::Deadline ? net::deadlineAfter(50ms) : net::kNoDeadline;
    ASSERT_FALSE(loop.watch(*conn, deadline, [&](bool t) {
      timedOut = t;
      ++calls;
    }));
    switch (c.what) {
      case What::Data:
        ASSERT_FALSE(net::writeAll(*peer, std::string("hello")));
        break;
      case What::PeerEnds:
        peer->close();
        break;
      case What::PeerResets:
        std::static_pointer_cast<net::TcpConn>(peer)->abortive();
        peer->close();
        break;
      case What::LocalClose:
        conn->close();
        break;
      case What::Deadline:
        break;
    }
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    EXPECT_EQ(timedOut.load(), c.timedOut);
    conn->setReadDeadline(c.what == What::Deadline ? net::deadlineAfter(0ms) : net::kNoDeadline);
    char buf[16];
    net::IoResult r = conn->read(buf, sizeof buf);
    if (c.readErr == net::ErrKind::None) {
      EXPECT_EQ(std::string(buf, r.n), "hello");
    } else {
      EXPECT_TRUE(r.err.is(c.readErr)) << r.err.str();
    }
    EXPECT_EQ(loop.waiting(), 0u);
    EXPECT_EQ(calls.load(), 1);
    conn->close();
    peer->close();
  }
}

TEST(ReadyLoop, ManyWaitingConnectionsTakeNoThreadOfTheirOwn) {
  constexpr int kConns = 500;
  net::ReadyLoop loop;
  auto l = listenLoopback();
  ASSERT_TRUE(l);
  std::vector<std::pair<net::ConnPtr, net::ConnPtr>> pairs;
  for (int i = 0; i < kConns; ++i) {
    pairs.push_back(loopbackPair(*l));
    ASSERT_TRUE(pairs.back().first && pairs.back().second);
  }
  const size_t before = testsupport::threadCount();
  std::atomic<int> fired{0};
  for (auto& [peer, conn] : pairs)
    ASSERT_FALSE(loop.watch(*conn, net::kNoDeadline, [&](bool) { ++fired; }));
  EXPECT_EQ(loop.waiting(), static_cast<size_t>(kConns));
  EXPECT_EQ(testsupport::threadCount(), before);
  for (auto& [peer, conn] : pairs) ASSERT_FALSE(net::writeAll(*peer, std::string("x")));
  EXPECT_TRUE(waitUntil([&] { return fired == kConns; }));
  for (auto& [peer, conn] : pairs) {
    peer->close();
    conn->close();
  }
}

TEST(ReadyLoop, AClosedConnectionCannotBeWatched) {
  net::ReadyLoop loop;
  auto l = listenLoopback();
  ASSERT_TRUE(l);
  auto [peer, conn] = loopbackPair(*l);
  ASSERT_TRUE(peer && conn);
  conn->close();
  bool called = false;
  net::Error err = loop.watch(*conn, net::kNoDeadline, [&](bool) { called = true; });
  EXPECT_TRUE(err.is(net::ErrKind::Invalid)) << err.str();
  EXPECT_FALSE(called);
  peer->close();
}
