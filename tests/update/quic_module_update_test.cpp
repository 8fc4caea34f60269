// The QUIC module travels inside the agent program: a copy of the program alone in an
// empty folder loads its own module; a module file of another interface version is
// refused with the reason; and after a self-update to a build whose module interface
// changed (nordwick-agent-next), the restarted program still carries print jobs over
// the direct path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "config/agent_config.h"
#include "support/sysutil.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"
#include "tests/testsupport/netns.h"
#include "tests/testsupport/stun_responder.h"
#include "tools/peers/p2p_box.h"
#include "tools/peers/update_server.h"
#include "update/updater.h"

using namespace std::chrono_literals;

namespace {

// Why this build cannot load a QUIC module at all ("" when it can).
std::string noModuleReason() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "sanitizer builds do not load the QUIC module (they refuse RTLD_DEEPBIND)";
#elif !defined(AGENT_HAS_QUIC_MODULE)
  return "this build has no QUIC module (needs android-libboringssl-dev and libngtcp2-dev)";
#else
  return "";
#endif
}

#define REQUIRE_QUIC_MODULE()                                                  \
  if (std::string why = noModuleReason(); !why.empty()) GTEST_SKIP() << why

const std::string kNoOverride;

std::string moduleFile() { return testsupport::binaryDir() + "/src/libagent_quic.so"; }
std::string nextModuleFile() { return testsupport::binaryDir() + "/tests/libagent_quic_next.so"; }

// A copy of program, alone in a new empty folder, as a user unpacks or installs it.
std::string aloneInAFolder(const std::string& program) {
  const std::string dir = testsupport::tempDir() + "/app";
  if (::mkdir(dir.c_str(), 0755) != 0) return "";
  const std::string copy = dir + "/nordwick-agent";
  if (update::copyFile(program, copy).err) return "";
  return copy;
}

struct CheckOutput {
  int exitCode = -1;
  std::string line;
};

// "program --check-direct-path", with AGENT_QUIC_MODULE set to module (or unset).
CheckOutput checkDirectPath(const std::string& program, const std::string& module) {
  if (module.empty())
    ::unsetenv("AGENT_QUIC_MODULE");
  else
    ::setenv("AGENT_QUIC_MODULE", module.c_str(), 1);
  CheckOutput out;
  testsupport::ChildProcess p;
  if (p.start({program, "--check-direct-path"})) return out;
  p.readLine(out.line, 60s);
  int status = p.wait(60s);
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  return out;
}

std::string builtInLine(int version) {
  return "direct path: QUIC module interface " + std::to_string(version) + " (built in)";
}

std::string mismatchLine(const std::string& module, int has, int needs) {
  return "direct path unavailable: cannot load the QUIC module: " + module +
         " has interface version " + std::to_string(has) + ", this agent needs version " +
         std::to_string(needs);
}

}  // namespace

// ---- The program and its module -------------------------------------------------------

TEST(QuicModuleInProgram, ProgramAloneInAnEmptyFolderLoadsItsOwnModule) {
  REQUIRE_QUIC_MODULE();
  struct Case {
    const char* name;
    std::string program;
    int version;
  };
  for (const Case& c : {Case{"this build", testsupport::agentExe(), AGENT_QUIC_API},
                        Case{"the next build", testsupport::agentNextExe(), AGENT_NEXT_QUIC_API}}) {
    SCOPED_TRACE(c.name);
    const std::string copy = aloneInAFolder(c.program);
    ASSERT_FALSE(copy.empty());
    CheckOutput out = checkDirectPath(copy, kNoOverride);
    EXPECT_EQ(out.line, builtInLine(c.version));
    EXPECT_EQ(out.exitCode, 0);
  }
}

TEST(QuicModuleInProgram, ModuleFileOfAnotherInterfaceIsRefusedWithTheReason) {
  REQUIRE_QUIC_MODULE();
  struct Case {
    const char* name;
    std::string program;
    std::string module;
    std::string line;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"the next build, this build's module", testsupport::agentNextExe(), moduleFile(),
       mismatchLine(moduleFile(), AGENT_QUIC_API, AGENT_NEXT_QUIC_API), 1},
      {"this build, the next build's module", testsupport::agentExe(), nextModuleFile(),
       mismatchLine(nextModuleFile(), AGENT_NEXT_QUIC_API, AGENT_QUIC_API), 1},
      {"this build, its own module file", testsupport::agentExe(), moduleFile(),
       "direct path: QUIC module interface " + std::to_string(AGENT_QUIC_API) + " (" +
           moduleFile() + ")",
       0},
      {"a module file that is not there", testsupport::agentExe(), "/nonexistent/libagent_quic.so",
       "direct path unavailable: cannot load the QUIC module: /nonexistent/libagent_quic.so: "
       "cannot open shared object file: No such file or directory",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckOutput out = checkDirectPath(aloneInAFolder(c.program), c.module);
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.exitCode, c.exitCode);
  }
}

// ---- A self-update that changes the module's interface --------------------------------

namespace {

// Ends every process running exe: SIGTERM, and SIGKILL for one still there after 60 s.
void stopProgram(const std::string& exe) {
  auto running = [&] { return support::FindProcessByExecutable(exe).pids; };
  for (auto pid : running()) ::kill(pid, SIGTERM);
  if (testsupport::waitUntil([&] { return running().empty(); }, 60s)) return;
  ADD_FAILURE() << exe << " did not end on SIGTERM";
  for (auto pid : running()) ::kill(pid, SIGKILL);
  testsupport::waitUntil([&] { return running().empty(); }, 60s);
}

const char kAlpn[] = "nw-test-alpn-0123456789abcdefghi";  // 32 characters, like the box's
constexpr int kAnswer = 0x5a;

}  // namespace

// Everything in one network namespace of its own: the box's services listen on
// 127.0.0.1:9100 there, where the Go box peer sends the direct path's streams, and the
// box's cloud side (reached through the broker) on another address, so the box that
// gets a job tells which path carried it.
TEST(NetNsQuicModuleUpdate, UpdatedProgramCarriesJobsOverTheDirectPath) {
  REQUIRE_QUIC_MODULE();
  if (std::string why = testsupport::NetnsLab::unavailableReason(); !why.empty())
    GTEST_SKIP() << why;
  if (!testsupport::haveGoBoxPeer()) GTEST_SKIP() << testsupport::kNoGoBoxPeer;
  ::unsetenv("AGENT_QUIC_MODULE");

  testsupport::NetnsLab lab;
  ASSERT_FALSE(lab.add("u"));
  const std::string dir = testsupport::tempDir();
  const std::string app = dir + "/app/nordwick-agent";  // a copy the user unpacked
  const std::string logFile = dir + "/home/orvane/nordwick/logs/agent.log";
  const std::string newVersionLine = std::string("VERSION        v") + AGENT_NEXT_VERSION;
  const std::string localIp = testsupport::loopbackHost(50);

  std::unique_ptr<testsupport::BrokerEnv> env;
  testsupport::StunResponder stun;
  std::unique_ptr<peers::SimBox> boxServices;
  std::unique_ptr<peers::P2PBox> box;
  peers::UpdateServer server;
  peers::TestPki updatePki;
  // The restarted program is no child of this process: it is stopped by its path, before
  // the peers and the namespace go.
  struct StopOnExit {
    std::string exe;
    ~StopOnExit() { stopProgram(exe); }
  } stopAgent{app};

  net::Error labErr = lab.runIn("u", [&] {
    env = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env) << "no test deployment";
    ASSERT_FALSE(env->box->addWebPort(8080));
    boxServices = std::make_unique<peers::SimBox>("127.0.0.1");
    // The device's start checks the box's web port: over the direct path once that is up.
    ASSERT_FALSE(boxServices->addRecordPort(9100));
    ASSERT_FALSE(boxServices->addWebPort(80));
    ASSERT_FALSE(stun.start(testsupport::loopbackHost(30), testsupport::loopbackHost(31)));
    peers::P2PBoxOptions bo;
    bo.udpIp = testsupport::loopbackHost(89);
    bo.mode = peers::P2PBoxOptions::Mode::Quic;
    bo.quicPeerPath = testsupport::goBoxPeerPath();
    bo.alpnToken = kAlpn;
    bo.answerByte = kAnswer;
    box = std::make_unique<peers::P2PBox>(bo);
    ASSERT_FALSE(box->start(testsupport::loopbackHost(89) + ":0"));
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = env->box->host();
    d.portRemap = {{80, 8080}};
    d.p2pAddr = box->controlAddr();
    env->broker->setDevice("box1", d);

    // The update service offers the next build, whose module interface is another.
    ASSERT_EQ(::mkdir((dir + "/app").c_str(), 0755), 0);
    ASSERT_FALSE(update::copyFile(testsupport::agentExe(), app).err);
    const std::string newBuild = testsupport::readFile(testsupport::agentNextExe());
    const std::string newMd5 = support::Md5sum(newBuild);
    const std::string updateHost = testsupport::loopbackHost(40);
    ASSERT_FALSE(peers::makeTestPki(dir + "/update-pki", {"update.test"}, {updateHost}, updatePki));
    ASSERT_FALSE(server.start(updateHost + ":0", updatePki));
    server.setVersions({peers::UpdateServer::entry(AGENT_NEXT_VERSION, true, "nordwick-agent",
                                                   newMd5, "/builds/next")});
    server.addFile("/dl/builds/next/nordwick-agent", newBuild);

    config::AgentConfigT cfg;
    config::ProxyInfoT dev;
    dev.DeviceId = "box1";
    dev.DeviceKey = "pw";
    dev.LocalIp = localIp;
    dev.WebPort = 28000;
    dev.PortChecked = true;
    dev.PortMap = std::map<int, int>{{9100, 9100}};
    cfg.ProxyList = std::vector<config::ProxyInfoT>{dev};
    ASSERT_FALSE(config::saveConfig(dir + "/agentConfig.json", cfg));
    std::ofstream(dir + "/agent-settings.json")
        << R"({"brokerZone":"print.test","caFile":")" << env->pki.caFile
        << R"(","useSystemResolver":false,"dohUrl":"","publicResolvers":[],)"
        << R"("discoveryInterfaces":["lo"],"stunServers":[")" << stun.addr(0)
        << R"("],"alpnToken":")" << kAlpn << R"(","alpnAnswerByte":)" << kAnswer
        << R"(,"pipePrefix":")" << dir << R"(/","updateUrl":")" << server.baseUrl()
        << R"(","downloadUrl":")" << server.baseUrl() << R"(/dl","updateCaFile":")"
        << updatePki.caFile << R"(","updateMaxBytes":1073741824,"updateTimeLimit":600})";
    ASSERT_EQ(::mkdir((dir + "/tmp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir + "/run").c_str(), 0700), 0);
    ::setenv("AGENT_SETTINGS", (dir + "/agent-settings.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/home").c_str(), 1);
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    const std::string brokerAddr = env->broker->addr();
    ::setenv("WRAPPER_IP", brokerAddr.substr(0, brokerAddr.rfind(':')).c_str(), 1);

    // The old program starts the new build and ends by itself; the new one restarts from
    // the user's folder, which holds nothing but the program.
    testsupport::ChildProcess agent;
    ASSERT_FALSE(agent.start({app, "--headless", "--config", dir + "/agentConfig.json"}));
    int status = agent.wait(120s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The new build first runs from the download folder ("-update"), copies itself over
    // the program and starts it there ("-purge"): that last start is the one to watch.
    const std::string restartLine = "args [" + app + " -purge ";
    auto restarted = [&](const std::string& log) {  // where its start lines end
      size_t at = log.find(restartLine);
      return at != std::string::npos && log.rfind(newVersionLine, at) != std::string::npos
                 ? at
                 : std::string::npos;
    };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return restarted(testsupport::readFile(logFile)) != std::string::npos; }, 120s))
        << testsupport::readFile(logFile);
    EXPECT_EQ(support::Md5sumFile(app).digest, newMd5);

    // The restarted build's direct-path check loads its own module and sets up the path,
    // and the device listens for jobs.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          std::string log = testsupport::readFile(logFile);
          size_t at = restarted(log);
          return log.find("[p2p] p2p ready", at) != std::string::npos &&
                 log.find("listening for proxy: " + localIp + ":9100", at) != std::string::npos;
        },
        180s))
        << testsupport::readFile(logFile);

    // A job goes over the direct path to the box's services, none through the broker.
    const std::string job = testsupport::randomBytes(1 << 20, 11);
    const size_t cloudBefore = env->box->connections(9100);
    // (The line above comes just before the listener opens: a refused dial is retried.)
    net::ConnPtr conn;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          net::DialResult dial = net::dialTcp(localIp + ":9100", net::deadlineAfter(10s));
          conn = dial.conn;
          return !dial.err && conn;
        },
        60s))
        << testsupport::readFile(logFile);
    ASSERT_FALSE(net::writeAll(*conn, job));
    conn->close();
    ASSERT_TRUE(boxServices->waitEnded(9100, 1, 120s)) << testsupport::readFile(logFile);
    auto got = boxServices->received(9100).back();
    EXPECT_EQ(got.bytes, job.size());
    EXPECT_EQ(got.crc, testsupport::crc32Of(job));
    EXPECT_EQ(env->box->connections(9100), cloudBefore);
    std::string log = testsupport::readFile(logFile);
    EXPECT_EQ(log.find("cannot load the QUIC module", restarted(log)), std::string::npos) << log;
  });
  ASSERT_FALSE(labErr) << labErr.text;
  ::unsetenv("WRAPPER_IP");
}
