// nordwick-ctl against a control pipe server: readable and raw output, exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "session/control_server.h"
#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "version/version.h"

using namespace std::chrono_literals;

namespace {

// Runs the real command line tool as a child process against a control server living in the test
// process, then checks exit status, output lines and what reached the server side. Host stands in
// for the application behind that server and counts show calls and policy changes in two atomics.
// Tool and server meet because a test writes one pipe prefix twice: to a settings file named by
// AGENT_SETTINGS for the child, and through setSettings for this process. Both must be in place
// before initPipe and before the tool first runs.
struct Host : session::SessionHost, session::ControlHost {
  std::vector<session::DeviceEntryView> deviceEntries() override {
    return {{0, "box1", "on_demand", 600}};
  }
  void startDevice(const std::string&) override {}
  void stopLatencyCheck(const std::string&) override {}
  void exitApp() override {}
  void showWindow() override { ++shows; }
  void stopAll() override {}
  void startAll() override {}
  net::Error reload() override { return {}; }
  // Answers found for whatever id it is given, so the policy tests depend on argument checking and
  // not on a device list.
  session::PolicyChange setDevicePolicy(const std::string&, const std::string&,
                                        long long) override {
    ++policyChanges;
    session::PolicyChange c;
    c.found = true;
    return c;
  }
  std::atomic<int> shows{0};
  std::atomic<int> policyChanges{0};
};

// Runs nordwick-ctl; returns its exit status and its first output lines.
int runCtl(const std::vector<std::string>& args, std::vector<std::string>& out) {
  std::vector<std::string> argv{testsupport::ctlExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess p;
  // A failed start gives -1, which no test expects as a status.
  if (p.start(argv)) return -1;
  std::string line;
  while (p.readLine(line, 30s)) out.push_back(line);
  // Waits after the output has been read to its end; a child with a full output pipe would
  // otherwise block and never exit.
  int st = p.wait(30s);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(Ctl, SendsRequestsAndReportsTheOutcome) {
  std::string dir = testsupport::tempDir();
  // The process id keeps two runs of this test on one machine from meeting on the same pipe.
  std::string prefix = "nordwick-ctltool-" + std::to_string(::getpid()) + "-";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before any child reads it.
  std::ofstream(dir + "/settings.json") << R"({"pipePrefix":")" << prefix << R"("})";
  ::setenv("AGENT_SETTINGS", (dir + "/settings.json").c_str(), 1);
  support::Settings s;
  s.pipePrefix = prefix;
  support::setSettings(s);

  std::vector<std::string> out;
  EXPECT_EQ(runCtl({"show"}, out), 3);  // no agent yet

  // Locals go in reverse order at the end of the test: server, sessions, host, then this
  // environment, so nothing outlives what it was built on.
  auto a = testsupport::makeAgentEnv();
  ASSERT_TRUE(a);
  Host host;
  session::SessionManager sessions(host, *a->registry, a->clock);
  session::ControlServer server(host, sessions);
  // initPipe returns an error value; false means the pipe is up.
  ASSERT_FALSE(server.initPipe());

  out.clear();
  EXPECT_EQ(runCtl({"show"}, out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "ok: ok");
  EXPECT_EQ(host.shows.load(), 1);

  out.clear();
  // Readable output gives the outcome first and then the reply's fields, indented by two spaces.
  // Nothing has connected to box1, hence the count of 0.
  EXPECT_EQ(runCtl({"state", "box1"}, out), 0);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "ok: ok");
  EXPECT_EQ(out[1], "  activeSessionCount: 0");

  out.clear();
  EXPECT_EQ(runCtl({"--json", "state", "nope"}, out), 1);
  ASSERT_FALSE(out.empty());
  // The request id is cut out of the line itself, so every other byte and the field order are
  // pinned without knowing it. The 6 is the length of "id":" with its quotes, and the id ends
  // where ","ret" begins.
  EXPECT_EQ(
      out[0],
      R"({"sender":"agent","receiver":"nordwick-ctl","cmd":"ack","id":")" +
          out[0].substr(out[0].find("\"id\":\"") + 6,
                        out[0].find("\",\"ret\"") - out[0].find("\"id\":\"") - 6) +
          R"(","ret":{"code":2101,"msg":"device not found","state":"error","deviceId":"nope"}})");

  out.clear();
  EXPECT_EQ(runCtl({"frobnicate"}, out), 2);
}

namespace {

// A control pipe server on a pipe name of this test's own, with nordwick-ctl pointed at
// it through AGENT_SETTINGS.
struct PipeAgent {
  PipeAgent() {
    std::string dir = testsupport::tempDir();
    std::string prefix = "nordwick-ctlargs-" + std::to_string(::getpid()) + "-";
    std::ofstream(dir + "/settings.json") << R"({"pipePrefix":")" << prefix << R"("})";
    ::setenv("AGENT_SETTINGS", (dir + "/settings.json").c_str(), 1);
    support::Settings s;
    s.pipePrefix = prefix;
    support::setSettings(s);
    env = testsupport::makeAgentEnv();
    sessions = std::make_unique<session::SessionManager>(host, *env->registry, env->clock);
    // The pipe is left closed here; tests call initPipe themselves, because gtest's ASSERT macros
    // cannot be used in a constructor.
    server = std::make_unique<session::ControlServer>(host, *sessions);
  }
  // The server was built on the sessions, and the sessions on host and env, so they are taken down
  // in that order.
  ~PipeAgent() {
    server.reset();
    sessions.reset();
  }
  std::unique_ptr<testsupport::AgentEnv> env;
  Host host;
  std::unique_ptr<session::SessionManager> sessions;
  std::unique_ptr<session::ControlServer> server;
};

// Runs nordwick-ctl; returns its exit status and its standard error lines.
int runCtlErr(const std::vector<std::string>& args, std::vector<std::string>& err) {
  // The shell gets the tool's path as $0 and the arguments as $@. Order matters in the
  // redirections: standard error first takes over the pipe, then standard output goes to
  // /dev/null; swapped, both would be lost. With exec the tool replaces the shell, so the status
  // is its own.
  std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null",
                                testsupport::ctlExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess p;
  if (p.start(argv)) return -1;
  std::string line;
  while (p.readLine(line, 30s)) err.push_back(line);
  int st = p.wait(30s);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

size_t requestsSeen(const testsupport::LogCapture& logs) {
  size_t n = 0;
  // The comparison yields 0 or 1, so a line counts once however often it holds the text.
  for (const std::string& l : logs.lines()) n += l.find("localserver recv:") != std::string::npos;
  return n;
}

}  // namespace

// Bad arguments end with status 2 and one line on standard error, and nothing reaches the
// pipe (the server below would log every request it reads).
TEST(Ctl, BadArgumentsAreUsageErrorsAndSendNothing) {
  // Capturing starts before the server exists, so no request can slip by uncounted.
  testsupport::LogCapture logs;
  PipeAgent agent;
  ASSERT_FALSE(agent.server->initPipe());
  // The idle time must be plain digits: a sign, a fraction, an empty text and a 20-digit number
  // too big for 64 bits are all refused. Policy names are case-sensitive, as KEEPALIVE shows.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"--frobnicate", "state", "box1"},
      {"policy", "box1"},
      {"policy", "box1", "sometimes"},
      {"policy", "box1", "KEEPALIVE"},
      {"policy", "box1", "on_demand", "-5"},
      {"policy", "box1", "on_demand", "ten"},
      {"policy", "box1", "on_demand", "1.5"},
      {"policy", "box1", "on_demand", "+60"},
      {"policy", "box1", "on_demand", ""},
      {"policy", "box1", "on_demand", "99999999999999999999"},
      {"policy", "box1", "keepalive", "60", "extra"},
      {"policy", "", "keepalive"},
      {"state"},
      {"state", "box1", "box2"},
      {"connect", "box1"},
      {"connect", "box1", "s1", "s2"},
      {"disconnect"},
      {"disconnect", "box1", "s1", "s2"},
      {"show", "now"},
      {"state", "box1", "--force"},
      {"--timeout"},
      {"--timeout", "0", "show"},
      {"--timeout", "soon", "show"},
      {"--timeout", "-1", "show"},
  };
  for (const auto& args : bad) {
    std::string joined;
    // Brackets make empty arguments visible in a failure, as in "[policy] [] [keepalive]".
    for (const auto& a : args) joined += "[" + a + "] ";
    SCOPED_TRACE(joined);
    std::vector<std::string> err;
    EXPECT_EQ(runCtlErr(args, err), 2);
    ASSERT_EQ(err.size(), 1u) << "one line on standard error";
    EXPECT_EQ(err[0].rfind("nordwick-ctl: ", 0), 0u) << err[0];
  }
  EXPECT_EQ(requestsSeen(logs), 0u);
  EXPECT_EQ(agent.host.policyChanges.load(), 0);

  // Good ones still go through, an idle time of 0 included.
  std::vector<std::string> out;
  EXPECT_EQ(runCtl({"policy", "box1", "on_demand", "0"}, out), 0);
  EXPECT_EQ(runCtl({"policy", "box1", "keepalive", "600"}, out), 0);
  EXPECT_EQ(runCtl({"policy", "box1", "keepalive"}, out), 0);
  EXPECT_EQ(agent.host.policyChanges.load(), 3);
  // Three accepted commands make three requests; the 26 refused ones before them added none.
  EXPECT_EQ(requestsSeen(logs), 3u);
}

// disconnect of a session that is not open says so (status 1), one that is open is fine.
TEST(Ctl, DisconnectOfASessionThatIsNotOpen) {
  PipeAgent agent;
  ASSERT_FALSE(agent.server->initPipe());
  std::vector<std::string> out, err;
  runCtl({"connect", "box1", "job-1"}, out);  // the session stays open even when the start fails
  ASSERT_EQ(agent.sessions->activeSessionCount("box1"), 1);

  EXPECT_EQ(runCtlErr({"disconnect", "box1", "job-2"}, err), 1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0], R"(nordwick-ctl: session "job-2" is not open on device "box1")");
  EXPECT_EQ(agent.sessions->activeSessionCount("box1"), 1);

  err.clear();
  EXPECT_EQ(runCtlErr({"--json", "disconnect", "box1", "job-2"}, err), 1);
  EXPECT_EQ(err.size(), 1u);

  out.clear();
  EXPECT_EQ(runCtl({"disconnect", "box1", "job-1"}, out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "ok: ok (state running)");
  EXPECT_EQ(agent.sessions->activeSessionCount("box1"), 0);

  // The same session again is no longer open; all sessions at once names none.
  err.clear();
  EXPECT_EQ(runCtlErr({"disconnect", "box1", "job-1"}, err), 1);
  out.clear();
  // Without a session id the command succeeds even though nothing is open any more.
  EXPECT_EQ(runCtl({"disconnect", "box1"}, out), 0);
}

TEST(Ctl, VersionAndHelp) {
  std::vector<std::string> out;
  EXPECT_EQ(runCtl({"--version"}, out), 0);
  // Version output is a single line; what follows the opening bracket is left unchecked.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rfind(std::string("nordwick-ctl ") + buildinfo::versionText() + " (", 0), 0u)
      << out[0];
  out.clear();
  EXPECT_EQ(runCtl({"--help"}, out), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].rfind("Usage: nordwick-ctl ", 0), 0u) << out[0];
}
