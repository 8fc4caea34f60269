// The control pipe server end to end: a client writes one request line over the pipe and
// reads one reply line; window actions reach the host, session commands the sessions.
#include "session/control_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/socket.h"
#include "support/settings.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace session;
using namespace std::chrono_literals;

namespace {

// One object plays both interfaces, so the SessionManager and the ControlServer built in SetUp see
// the same device entries, and a policy set through the pipe is what later session commands find.
struct Host : SessionHost, ControlHost {
  // The list is returned by value and copied under mu, so a caller keeps a stable copy while
  // another connection changes a policy.
  std::vector<DeviceEntryView> deviceEntries() override {
    std::lock_guard<std::mutex> lk(mu);
    return entries;
  }
  void startDevice(const std::string&) override {}
  void stopLatencyCheck(const std::string&) override {}
  void exitApp() override { calls += "exit;"; }
  void showWindow() override {
    // Two "show" requests may run at once (HostileClientsDoNotStopTheServer).
    std::lock_guard<std::mutex> lk(mu);
    calls += "show;";
    // A set keeps one entry per thread however often it serves, so its size is the number of
    // different threads that ran "show".
    showThreads.insert(testsupport::currentThreadId());
  }
  void stopAll() override { calls += "stop;"; }
  void startAll() override { calls += "start;"; }
  // An empty net::Error means success, which the pipe answers with code 0.
  net::Error reload() override {
    calls += "reload;";
    return {};
  }
  // The policy is written as given, but an idle limit of 0 or less keeps the old one: after "600"
  // has replaced 1800, a request with 0 still reports 600. An id that matches no entry leaves
  // found at its default, and the server answers 2101.
  PolicyChange setDevicePolicy(const std::string& id, const std::string& policy,
                               long long idle) override {
    std::lock_guard<std::mutex> lk(mu);
    PolicyChange r;
    for (auto& e : entries) {
      if (e.id != id) continue;
      e.policy = policy;
      if (idle > 0) e.idleDisconnectSec = static_cast<int>(idle);
      r.found = true;
      // Read after the change, so the reply carries the limit now in force and not the one
      // requested.
      r.idleAfter = e.idleDisconnectSec;
    }
    return r;
  }
  DiagnosisSource* diagnosis() override { return diag; }
  std::mutex mu;
  std::vector<DeviceEntryView> entries{{0, "box1", "keepalive", 1800}};
  // Borrowed, not owned: a test that sets it must keep the source alive until it is null again.
  // While it is null, diagnosis commands get code 2001.
  DiagnosisSource* diag = nullptr;
  std::string calls;  // written by one connection at a time in these tests
  std::set<int> showThreads;  // the threads "show" ran on (under mu)
};

class ControlPipe : public ::testing::Test {
 protected:
  // The prefix is set before initPipe so that the server and the clients agree on the pipe's name.
  // The process id in it keeps test processes that run side by side from competing for one name.
  void SetUp() override {
    support::Settings s;
    s.pipePrefix = "nordwick-ctl-" + std::to_string(::getpid()) + "-";
    support::setSettings(s);
    a_ = testsupport::makeAgentEnv();
    ASSERT_TRUE(a_);
    sessions_ = std::make_unique<SessionManager>(host_, *a_->registry, a_->clock);
    server_ = std::make_unique<ControlServer>(host_, *sessions_);
    // initPipe returns an error that tests true on failure, so false here means the pipe is
    // listening before any client dials.
    ASSERT_FALSE(server_->initPipe());
  }
  // The server goes first because it was built on the session manager, and the manager goes before
  // a_, whose registry and clock it was given. Another order could leave a thread of the server
  // using a destroyed object.
  void TearDown() override {
    server_.reset();
    sessions_.reset();
  }
  // Adds the line feed that ends a request and waits at most 10 seconds. The reply comes back
  // without its own line feed, so expected texts leave it out. A pipe error is reported but does
  // not stop the test; the caller's comparison still runs.
  std::string ask(const std::string& line) {
    auto [reply, err] = pipeRequest(kControlPipe, line + "\n", 10s);
    EXPECT_FALSE(err) << err.text;
    return reply;
  }

  Host host_;
  std::unique_ptr<testsupport::AgentEnv> a_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<ControlServer> server_;
};

}  // namespace

// The cases run in order against one host, and later ones depend on earlier ones. The first policy
// change leaves box1 on_demand with 600 seconds; the second names no policy, which falls back to
// keepalive, and its 0 keeps the 600. That is why connect_device is then refused with 2102.
TEST_F(ControlPipe, CommandsAndTheirReplies) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"sender":"printsvc","id":"7","cmd":"stop"})",
       R"({"sender":"agent","receiver":"printsvc","cmd":"ack","id":"7","ret":{"code":0,"msg":"ok","state":"stopped"}})"},
      {R"({"cmd":"STOP"})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":1003,"msg":"unknown command","state":"error"}})"},
      {R"({"cmd":"start"})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok","state":"running"}})"},
      {R"({"cmd":"show"})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok"}})"},
      {R"({"cmd":"reload"})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok"}})"},
      {R"({"sender":"svc","id":5,"cmd":"show"})",
       R"({"sender":"agent","receiver":"svc","cmd":"ack","id":"","ret":{"code":1002,"msg":"bad request","state":"error"}})"},
      {R"(not json)",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":1002,"msg":"bad request","state":"error"}})"},
      {R"({"cmd":"set_device_policy","params":{"deviceId":"box1","connectPolicy":" On_Demand ","idleDisconnectSec":"600"}})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok","state":"ok","deviceId":"box1","data":{"connectPolicy":"on_demand","idleDisconnectSec":600}}})"},
      {R"({"cmd":"set_device_policy","params":{"deviceId":"box1","idleDisconnectSec":0}})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok","state":"ok","deviceId":"box1","data":{"connectPolicy":"keepalive","idleDisconnectSec":600}}})"},
      {R"({"cmd":"set_device_policy","params":{"deviceId":"nope"}})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":2101,"msg":"device not found","state":"error","deviceId":"nope"}})"},
      {R"({"cmd":"query_device_state","params":{"deviceId":"box1"}})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok","deviceId":"box1","data":{"activeSessionCount":0,"connState":"","connectPolicy":"keepalive","deviceState":""}}})"},
      {R"({"cmd":"connect_device","params":{"deviceId":"box1","sessionId":"s1"}})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":2102,"msg":"device policy is not on_demand","state":"error","deviceId":"box1"}})"},
      {R"({"cmd":"disconnect_device","params":{"deviceId":"box1","sessionId":"s1","force":"TRUE"}})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok","state":"stopped","deviceId":"box1","reason":"manual_disconnect","data":{"activeSessionCount":0,"sessionOpen":false}}})"},
      {R"({"cmd":"exit"})",
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok","state":"stopped"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  // Only accepted commands leave a trace. "STOP" is refused because command names are matched by
  // exact case, and the "show" with a numeric id is refused before it reaches the host, so "show;"
  // appears once although it was asked for twice.
  EXPECT_EQ(host_.calls, "stop;start;show;reload;exit;");
}

// A client written with another JSON library (Python's) and a client that never sends.
TEST_F(ControlPipe, IndependentClientAndSilentClient) {
  std::string python = testsupport::findProgram("python3");
  if (python.empty()) GTEST_SKIP() << "python3 not installed";
  // The keys are capitalised on purpose (Sender, Id, Cmd) to show that key names match in any
  // case. The leading zero byte puts the address in Linux's abstract socket namespace, so there is
  // no file to find or remove.
  const std::string client =
      "import socket,sys,json\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.connect('\\0'+sys.argv[1])\n"
      "s.sendall(json.dumps({'Sender':'py','Id':'9','Cmd':'query_device_state',"
      "'Params':{'deviceId':'box1'}}).encode()+b'\\n')\n"
      "r=json.loads(s.makefile().readline())\n"
      "print(r['receiver'], r['id'], r['ret']['code'], r['ret']['data']['connectPolicy'])\n";
  testsupport::ChildProcess py;
  ASSERT_FALSE(py.start({python, "-c", client, pipeAddress(kControlPipe)}));
  std::string line;
  // The script prints receiver, id, code and policy on one line. Had the reply not been valid JSON
  // or lacked a key, Python would have stopped with an exception and printed no such line.
  ASSERT_TRUE(py.readLine(line, 30s));
  EXPECT_EQ(line, "py 9 0 keepalive");

  // Silent for 100 ms: an empty request, answered as a bad request.
  net::DialResult d = net::dialLocal(pipeAddress(kControlPipe), net::deadlineAfter(5s));
  ASSERT_FALSE(d.err);
  // Far longer than the 100 ms of silence, so a slow machine does not fail the test, yet a server
  // that never answers cannot hang it.
  d.conn->setReadDeadline(net::deadlineAfter(10s));
  net::Error end;
  std::string reply = testsupport::readToEnd(*d.conn, end);
  EXPECT_NE(reply.find("\"code\":1002"), std::string::npos) << reply;
  d.conn->close();
}

// The fixture's server already holds the name. The second one shares its host and sessions, so the
// pipe name is all they compete for. The log capture must exist before initPipe, which writes the
// message.
TEST_F(ControlPipe, SecondServerCannotTakeThePipe) {
  testsupport::LogCapture logs;
  ControlServer other(host_, *sessions_);
  EXPECT_TRUE(other.initPipe());
  EXPECT_TRUE(logs.contains("fail to listen pipe"));
}

// Hostile clients (a 1 MB request, a client that never reads its reply, one that
// never sends) cost the server nothing lasting: the next client is served.
TEST_F(ControlPipe, HostileClientsDoNotStopTheServer) {
  // Holds all three connections open while the next client is served. Index 0 sends the huge
  // request, 1 never reads its reply, and 2 never sends.
  std::vector<net::ConnPtr> hostile;
  for (int i = 0; i < 3; ++i) {
    net::DialResult d = net::dialLocal(pipeAddress(kControlPipe), net::deadlineAfter(5s));
    ASSERT_FALSE(d.err) << d.err.text;
    hostile.push_back(d.conn);
  }
  // Runs on a thread of its own because a 1 MiB write can block until the server reads it or
  // closes. The lambda captures its own copy of the connection pointer.
  std::thread big([c = hostile[0]] {
    (void)net::writeAll(*c, std::string(1 << 20, '{'));  // may fail once the server closes
  });
  ASSERT_FALSE(net::writeAll(*hostile[1], std::string(R"({"cmd":"show"})") + "\n"));  // never read
  EXPECT_EQ(
      ask(R"({"cmd":"show","id":"after"})"),
      R"({"sender":"agent","receiver":"","cmd":"ack","id":"after","ret":{"code":0,"msg":"ok"}})");
  // The writer must be finished before its connection is closed below.
  big.join();
  for (auto& c : hostile) c->close();
}

// A request has at most 64 KiB, its line feed included. A longer one is refused as a bad
// request, whatever it holds; one within the bound is read whole, however many keys it
// has (of two spellings of a key the later one counts).
TEST_F(ControlPipe, RequestsAreBoundedTo64KiB) {
  const std::string badRequest =
      R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":1002,"msg":"bad request","state":"error"}})";
  std::string manyKeys = "{";
  // Stops within 100 bytes of the bound. The last key can overshoot that mark by only a few bytes
  // and the closing part adds 38, so the whole request still fits.
  for (int i = 0; manyKeys.size() < kMaxPipeMessage - 100; ++i)
    manyKeys += "\"" + std::to_string(i) + "\":0,";
  // Had the earlier spelling counted, "STOP" would have been answered with code 1003 instead of 0.
  manyKeys += R"("Cmd":"STOP","cmd":"show","id":"many"})";
  // The extra 1 is the line feed that ask() appends, which counts towards the bound.
  ASSERT_LT(manyKeys.size() + 1, kMaxPipeMessage);
  // The first request is well-formed JSON with a valid command, so its refusal can come only from
  // its length.
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"cmd":"show","pad":")" + std::string(kMaxPipeMessage, 'x') + R"("})", badRequest},
      {manyKeys,
       R"({"sender":"agent","receiver":"","cmd":"ack","id":"many","ret":{"code":0,"msg":"ok"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request.substr(0, 40);
  // Only the request within the bound reached the host.
  EXPECT_EQ(host_.calls, "show;");
}

// A client that never stops writing its request line is answered once 64 KiB have come,
// and the connection is closed on it; the log keeps only the start of what it sent.
TEST_F(ControlPipe, EndlessRequestIsCutAtTheBound) {
  testsupport::LogCapture logs;
  net::DialResult d = net::dialLocal(pipeAddress(kControlPipe), net::deadlineAfter(5s));
  ASSERT_FALSE(d.err) << d.err.text;
  // Also ends the writer's loop if the server never cuts it off, so the test fails instead of
  // writing for ever.
  const size_t cap = 8u << 20;  // far more than the server may take
  std::atomic<size_t> written{0};
  // Set by the writer thread and read only after the join, so it needs no lock.
  net::Error writeErr;
  // Writing and reading must overlap: the reply has to be read while the client is still sending.
  std::thread writer([&] {
    // Has no line feed, so the request never ends however often the block is repeated. One block
    // is 21 + 65536 bytes and passes the bound by itself.
    const std::string block = R"({"cmd":"show","pad":")" + std::string(64 * 1024, 'x');
    while (written.load() < cap) {
      if ((writeErr = net::writeAll(*d.conn, block))) return;
      written += block.size();
    }
  });
  d.conn->setReadDeadline(net::deadlineAfter(60s));
  net::Error end;
  std::string reply = testsupport::readToEnd(*d.conn, end);
  writer.join();
  d.conn->close();
  // Read straight from the connection, so unlike with ask() the reply's line feed is part of the
  // expected text.
  EXPECT_EQ(
      reply,
      R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":1002,"msg":"bad request","state":"error"}})"
      "\n");
  // The server's close shows up as a failed write. Without one, the loop would have run on to the
  // 8 MiB cap.
  EXPECT_TRUE(writeErr) << "the server read all " << written.load() << " bytes";
  EXPECT_LT(written.load(), cap);
  for (const std::string& line : logs.lines()) EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
  // What was sent begins like a valid "show", yet nothing of it may be carried out.
  EXPECT_EQ(host_.calls, "");
}

// The log keeps the start of a long request that is within the bound.
TEST_F(ControlPipe, LogKeepsTheStartOfALongRequest) {
  testsupport::LogCapture logs;
  // 21 bytes before the padding, 60000 of it and 2 after make 60023; with the line feed added by
  // ask() that is the 60024 the log line must name.
  std::string request = R"({"cmd":"show","pad":")" + std::string(60000, 'y') + R"("})";
  EXPECT_EQ(ask(request),
            R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":0,"msg":"ok"}})");
  bool seen = false;
  for (const std::string& line : logs.lines()) {
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
    if (line.find("localserver recv: {\"cmd\":\"show\",\"pad\":\"yyy") != std::string::npos) {
      seen = true;
      EXPECT_NE(line.find("... (60024 bytes)"), std::string::npos) << line;
    }
  }
  // Without this the test would pass when no log line matched, as the check on the byte count sits
  // inside the match.
  EXPECT_TRUE(seen);
}

// Requests one after another are served by the same few reused threads, not by a thread
// each.
TEST_F(ControlPipe, RequestsOneAfterAnotherReuseTheirWorkers) {
  constexpr int kRequests = 50;
  // Each ask() waits for its reply before the next begins, so the requests never overlap and a few
  // workers are enough.
  for (int i = 0; i < kRequests; ++i)
    EXPECT_NE(ask(R"({"cmd":"show"})").find(R"("code":0)"), std::string::npos);
  std::lock_guard<std::mutex> lk(host_.mu);
  // A new thread for each request would leave far more than five ids here; the bound allows a few
  // workers to take turns.
  EXPECT_LE(host_.showThreads.size(), 5u) << "threads for " << kRequests << " requests";
}

namespace {

// The diagnosis of one configured device, box1.
struct OneDeviceDiagnosis : DiagnosisSource {
  // Decides between an answer and code 2101 when a request names a device.
  bool hasDevice(const std::string& id) override { return id == "box1"; }
  // An empty id stands for all devices, as when device_status comes without a deviceId.
  nlohmann::json deviceStatus(const std::string& id) override {
    return {{"asked", id.empty() ? "all" : id}};
  }
  // The outer braces make an object with one key and the inner ones an array of one string:
  // {"lines":["why box1"]}.
  nlohmann::json deviceWhy(const std::string& id) override { return {{"lines", {"why " + id}}}; }
  nlohmann::json netcheck() override { return {{"lines", {"nat"}}}; }
  nlohmann::json bugReport() override { return {{"text", "report"}}; }
};

}  // namespace

TEST_F(ControlPipe, DiagnosisCommandsAndTheirReplies) {
  // The part all these replies share. Each case gives only the "ret" object, and the "}" added in
  // the comparison closes the outer one.
  const std::string head = R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":)";
  struct Case {
    std::string request, ret;
  } withoutSource[] = {
      {R"({"cmd":"device_why","params":{"deviceId":"box1"}})",
       R"({"code":2001,"msg":"diagnosis not available","state":"error"})"},
  };
  // Runs while the host's source is still null, so even a valid device_why is answered with 2001.
  for (const auto& c : withoutSource) EXPECT_EQ(ask(c.request), head + c.ret + "}") << c.request;

  OneDeviceDiagnosis diag;
  host_.diag = &diag;
  // device_status may leave the deviceId out, but device_why needs one. The blanks around " box1 "
  // are trimmed before the lookup, and "Netcheck" shows again that command names are matched by
  // exact case.
  Case cases[] = {
      {R"({"cmd":"device_status"})", R"({"code":0,"msg":"ok","data":{"asked":"all"}})"},
      {R"({"cmd":"device_status","params":{"deviceId":"box1"}})",
       R"({"code":0,"msg":"ok","deviceId":"box1","data":{"asked":"box1"}})"},
      {R"({"cmd":"device_status","params":{"deviceId":"nope"}})",
       R"({"code":2101,"msg":"device not found","state":"error","deviceId":"nope"})"},
      {R"({"cmd":"device_why"})", R"({"code":1002,"msg":"missing deviceId","state":"error"})"},
      {R"({"cmd":"device_why","params":{"deviceId":" box1 "}})",
       R"({"code":0,"msg":"ok","deviceId":"box1","data":{"lines":["why box1"]}})"},
      {R"({"cmd":"netcheck"})", R"({"code":0,"msg":"ok","data":{"lines":["nat"]}})"},
      {R"({"cmd":"bug_report"})", R"({"code":0,"msg":"ok","data":{"text":"report"}})"},
      {R"({"cmd":"Netcheck"})", R"({"code":1003,"msg":"unknown command","state":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), head + c.ret + "}") << c.request;
  // diag is a local and ends before TearDown stops the server, so the host must not keep pointing
  // at it.
  host_.diag = nullptr;
}
