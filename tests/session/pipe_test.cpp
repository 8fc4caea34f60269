// Local pipes: exclusive listeners, the bounded one-line read, the client send, the
// single-instance guard, and refusal of other users' processes.
#include "session/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/socket.h"
#include "support/settings.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace session;
using namespace std::chrono_literals;

namespace {

class Pipes : public ::testing::Test {
 protected:
  void SetUp() override {
    support::Settings s;
    // The process id in the prefix keeps test runs going on at the same time from competing for
    // the same pipe names.
    s.pipePrefix = "nordwick-test-" + std::to_string(::getpid()) + "-";
    support::setSettings(s);
  }
};

// Serves one connection of a listener with ReadAll and hands back what it read.
PipeMessage serveOne(PipeListener& l) {
  // Blocks until a client connects. A caller on the same thread must have dialled already; the
  // connection then waits in the listener's queue.
  PipeConn r = l.accept();
  if (r.err) return {"", false, r.err};
  PipeMessage out = ReadAll(*r.conn);
  r.conn->close();
  return out;
}

}  // namespace

TEST_F(Pipes, SecondListenerOfANameFailsWhileTheFirstLives) {
  PipeListenResult first = PipeListen("p1");
  ASSERT_TRUE(first.listener) << first.err.text;
  PipeListenResult second = PipeListen("p1");
  EXPECT_FALSE(second.listener);
  EXPECT_TRUE(second.err);
  // The name must be given up before the last check, which takes it again with a temporary
  // listener that lives only for that statement.
  first.listener->close();
  first.listener.reset();
  EXPECT_TRUE(PipeListen("p1").listener);  // free again once the first is gone
}

TEST_F(Pipes, ReadAllTakesOneLineOrWhatCameWithinItsTime) {
  PipeListenResult l = PipeListen("p2");
  ASSERT_TRUE(l.listener) << l.err.text;
  // Exactly kMaxPipeMessage bytes with the line feed, the longest message accepted. The 'c' cases
  // below have one more byte, or the same number without a line feed, and both are too long.
  const std::string longest = std::string(kMaxPipeMessage - 1, 'b') + "\n";
  struct Case {
    std::string sent;
    bool closeAfter;
    std::string want;
    bool tooLong = false;
  } cases[] = {
      {std::string(3000, 'a') + "\n", false, std::string(3000, 'a') + "\n"},
      {"first\nsecond\n", false, "first\n"},  // bytes after the line feed are not the message
      {"no line feed", true, "no line feed"},
      {"", false, ""},  // silent for 100 ms: an empty message
      {longest + "next", false, longest},
      {std::string(kMaxPipeMessage, 'c') + "\n", false, "", true},
      {std::string(kMaxPipeMessage, 'c'), true, "", true},
  };
  for (const Case& c : cases) {
    // All of it is sent before the server takes the connection: its 100 ms cannot run
    // out while the sender has yet to be scheduled.
    net::DialResult d = net::dialLocal(pipeAddress("p2"), net::deadlineAfter(5s));
    ASSERT_FALSE(d.err) << d.err.text;
    // Nobody is reading yet, so everything sent has to fit in the socket's buffers or this write
    // would wait.
    if (!c.sent.empty()) {
      ASSERT_FALSE(net::writeAll(*d.conn, c.sent));
    }
    // Bytes already queued stay readable after the close, so the server still gets them and then
    // sees the end of the stream.
    if (c.closeAfter) d.conn->close();
    PipeMessage got = serveOne(*l.listener);
    // Silence and an overlong message are ordinary results, not errors: the first gives empty
    // bytes, the second empty bytes with tooLong set.
    EXPECT_FALSE(got.err) << got.err.text;
    EXPECT_EQ(got.bytes, c.want);
    EXPECT_EQ(got.tooLong, c.tooLong);
    // Where closeAfter is false the client stays open until here, so the read above had to end by
    // the line feed, the size limit or the timeout, not by the end of the stream.
    d.conn->close();
  }
}

TEST_F(Pipes, SendWithoutListenerFailsAtOnceAndRequestsGetTheirReply) {
  auto t0 = net::Clock::now();
  net::Error e = writePipeMsg("nobody-here", "show\n");
  EXPECT_TRUE(e.is(net::ErrKind::Refused)) << e.text;
  // The bound shows that a missing listener is reported without waiting for one to appear.
  EXPECT_LT(net::Clock::now() - t0, 1s);

  PipeListenResult l = PipeListen("p3");
  ASSERT_TRUE(l.listener);
  // The server needs its own thread because pipeRequest blocks this one until the reply has come.
  std::thread server([&] {
    PipeConn r = l.listener->accept();
    ASSERT_FALSE(r.err);
    PipeMessage req = ReadAll(*r.conn);
    net::writeAll(*r.conn, "got " + req.bytes);
    r.conn->close();
  });
  auto [reply, err] = pipeRequest("p3", "{\"cmd\":\"ping\"}\n", 5s);
  server.join();
  EXPECT_FALSE(err) << err.text;
  // The server echoes the request with its line feed, but pipeRequest hands the reply back without
  // it.
  EXPECT_EQ(reply, "got {\"cmd\":\"ping\"}");
}

TEST_F(Pipes, SecondInstanceHandsShowToTheFirst) {
  // The callback and the polling below both use messages, so each takes this lock.
  std::mutex mu;
  std::vector<std::string> messages;
  testsupport::LogCapture logs;
  MutexAppResult first = CreateMutexApp(
      kMutexPipe, "show",
      [&](const std::string& m) {
        std::lock_guard<std::mutex> lk(mu);
        messages.push_back(m);
      },
      1);
  ASSERT_FALSE(first.err) << first.err.text;
  EXPECT_FALSE(first.otherInstance);
  ASSERT_TRUE(first.guard);

  // The first result stays in scope, guard included, so the name is still taken. The second caller
  // gets otherInstance without an error and no guard.
  MutexAppResult second = CreateMutexApp(kMutexPipe, "show", nullptr, 2);
  EXPECT_TRUE(second.otherInstance);
  EXPECT_FALSE(second.err) << second.err.text;
  EXPECT_FALSE(second.guard);
  // The message may reach the callback after the second call has returned, hence the polling.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !messages.empty();
  }));
  EXPECT_EQ(messages.front(), "show\n");
  EXPECT_TRUE(logs.contains("mutex app listen success"));
  EXPECT_TRUE(logs.contains("mutex app listen error"));
  EXPECT_TRUE(logs.contains("mutex try again: 1"));
  EXPECT_TRUE(logs.contains("writePipeMsg: <nil>"));
}

// A process of another user is turned away; an independent client (Python) of the same
// user is served.
TEST_F(Pipes, OnlyTheSameUserOrRootIsServed) {
  std::string python = testsupport::findProgram("python3");
  std::string setpriv = testsupport::findProgram("setpriv");
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  PipeListenResult l = PipeListen("p4");
  ASSERT_TRUE(l.listener);
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect('\\0'+sys.argv[1])\n"
      "s.sendall(sys.argv[2].encode()+b'\\n')\n"
      "s.close()\n";
  std::string addr = pipeAddress("p4");
  std::atomic<int> served{0};
  // Not atomic: the server thread writes it, and the test reads it only after joining that thread.
  std::string last;
  std::thread server([&] {
    for (;;) {
      PipeConn r = l.listener->accept();
      // Closing the listener makes accept fail, which is the loop's only way out.
      if (r.err) return;
      last = ReadAll(*r.conn).bytes;
      r.conn->close();
      ++served;
    }
  });
  // Only root can switch to another user, so elsewhere just the same-user half runs.
  if (::geteuid() == 0 && !setpriv.empty()) {
    testsupport::ChildProcess other;
    ASSERT_FALSE(other.start({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", python,
                              "-c", client, addr, "from-nobody"}));
    // The foreign client has to finish before the next one starts, so that the two connections
    // come in a known order.
    other.wait(30s);
  }
  testsupport::ChildProcess same;
  ASSERT_FALSE(same.start({python, "-c", client, addr, "from-me"}));
  same.wait(30s);
  ASSERT_TRUE(testsupport::waitUntil([&] { return served.load() == 1; }));
  l.listener->close();
  server.join();
  // Checked again after the join, when the count can no longer change. Had the foreign client been
  // served too, the count would be 2; had it been served alone, the text below would differ.
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(last, "from-me\n");
}
