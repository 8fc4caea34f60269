// The Windows programs (nordwick-agent.exe, nordwick-ctl.exe from
// scripts/windows-build.sh) under Wine, against the Linux test broker and the simulated
// box of this process: jobs from a Linux client go through the Windows agent byte for
// byte, nordwick-ctl.exe drives it over its named pipe, a damaged configuration file is
// refused and kept, the log is written to the per-user folder, and a job goes over the
// direct path (the QUIC module linked into the program) to the Go box peer.
//
// Wine runs the agent's Windows code on this machine's loopback addresses; what only a
// real Windows PC can show is listed in docs/windows.md.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include "config/agent_config.h"
#include "net/socket.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/go_box_peer.h"
#include "tests/testsupport/netns.h"
#include "tests/testsupport/stun_responder.h"
#include "tools/peers/p2p_box.h"
#include "tools/peers/sim_box.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

namespace fs = std::filesystem;

// The folder with the Windows programs: $AGENT_WINDOWS_BIN, else build-windows/ of
// the checkout.
std::string windowsBin() {
  const char* env = std::getenv("AGENT_WINDOWS_BIN");
  return env && *env ? env : testsupport::sourceDir() + "/build-windows";
}

std::string wine() {
  const char* env = std::getenv("AGENT_WINE");
  return env && *env ? env : AGENT_WINE_PROGRAM;
}

// The Wine prefix of the Windows tests (made by the windows_wine_prefix fixture), no
// display, no Mono or Gecko.
void wineEnvironment() {
  ::setenv("WINEPREFIX", AGENT_WINE_PREFIX, 0);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

// A Linux path as Windows programs under Wine see it (the Z: drive is /).
std::string winPath(const std::string& p) {
  std::string out = "Z:" + p;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string userName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// The agent's log in the per-user folder of the Wine prefix (%APPDATA%\orvane\...).
std::string logPath() {
  const char* prefix = std::getenv("WINEPREFIX");
  std::string base = prefix ? prefix : std::string(std::getenv("HOME")) + "/.wine";
  return base + "/drive_c/users/" + userName() + "/AppData/Roaming/orvane/nordwick/logs/agent.log";
}

// Ends the prefix's wineserver (and every Wine process of it), so that the next Wine
// program starts a new one in its own network namespace: Wine's sockets are the
// server's.
void stopWineServer() {
  for (const char* server : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"}) {
    if (!fs::exists(server)) continue;
    // (Not "-w": with no server running, that starts one, here.)
    testsupport::ChildProcess p;
    if (!p.start({server, "-k"})) p.wait(60000ms);
    return;
  }
}

class WineAgent : public ::testing::Test {
 protected:
  // Runs fn where the test's peers and client live: here, or in the namespace.
  void inPlace(const std::function<void()>& fn) {
    if (!lab_) return fn();
    net::Error e = lab_->runIn("win", fn);
    ASSERT_FALSE(e) << e.text;
  }
  std::vector<std::string> prefix() const {
    return lab_ ? lab_->execPrefix("win") : std::vector<std::string>{};
  }

  void SetUp() override {
    wineEnvironment();
    agentExe_ = windowsBin() + "/nordwick-agent.exe";
    ctlExe_ = windowsBin() + "/nordwick-ctl.exe";
    if (!fs::exists(agentExe_) || !fs::exists(ctlExe_))
      GTEST_SKIP() << "the Windows programs are not built in " << windowsBin()
                   << " (bash scripts/windows-build.sh)";
    if (netns_) {
      std::string why = testsupport::NetnsLab::unavailableReason();
      if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
      lab_.emplace();
      ASSERT_FALSE(lab_->add("win"));
      stopWineServer();  // the next Wine program starts its server in the namespace
    }
    inPlace([&] { env_ = testsupport::makeBrokerEnv(); });
    ASSERT_TRUE(env_) << "no test deployment";
    net::Error web;
    inPlace([&] { web = env_->box->addWebPort(8080); });
    ASSERT_FALSE(web) << web.text;
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = env_->box->host();
    d.portRemap = {{80, 8080}};
    env_->broker->setDevice("box1", d);
    dir_ = testsupport::tempDir();
    localIp_ = testsupport::loopbackHost(70);
    configPath_ = dir_ + "/agentConfig.json";
    // Pipe names of this run's own (a named pipe is machine-wide).
    pipePrefix_ = "winetest-" + std::to_string(::getpid()) + "-";
    writeSettings("");
    ::setenv("AGENT_SETTINGS", winPath(dir_ + "/settings.json").c_str(), 1);
    const std::string broker = env_->broker->addr();
    ::setenv("WRAPPER_IP", broker.substr(0, broker.rfind(':')).c_str(), 1);
  }

  void TearDown() override {
    if (agent_) {
      // The control pipe's "exit" ends it as a user would; killing the Wine process is
      // the fallback.
      ctl({"exit"});
      if (agent_->wait(60000ms) == -1) {
        ADD_FAILURE() << "the agent did not end on \"exit\"\n" << log();
        agent_->kill();
      }
    }
    ::unsetenv("AGENT_SETTINGS");
    ::unsetenv("WRAPPER_IP");
    if (lab_) {
      stopWineServer();  // later Wine programs start theirs outside again
      inPlace([&] { env_.reset(); });
    }
  }

  // The agent's settings file; extra: further members (",\"name\": value...").
  void writeSettings(const std::string& extra) {
    std::ofstream(dir_ + "/settings.json")
        << R"({"brokerZone": "print.test", "caFile": ")" << jsonEscape(winPath(env_->pki.caFile))
        << R"(", "useSystemResolver": false, "discoveryInterfaces": [], "publicResolvers": [], "pipePrefix": ")"
        << pipePrefix_ << R"(")" << extra << "}";
  }

  static std::string jsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  config::ProxyInfoT device(bool compress) {
    config::ProxyInfoT dev;
    dev.DeviceId = "box1";
    dev.DeviceKey = "pw";
    dev.LocalIp = localIp_;
    dev.WebPort = 28000;
    dev.DisableP2P = true;
    dev.PortChecked = true;
    dev.Mems = 65536;
    dev.OverviewJson = "{}";
    dev.UseCompress = compress;
    dev.PortMap = std::map<int, int>{{9100, 9100}};
    return dev;
  }

  void writeConfig(const std::vector<config::ProxyInfoT>& devices) {
    config::AgentConfigT cfg;
    cfg.ProxyList = devices;
    ASSERT_FALSE(config::saveConfig(configPath_, cfg));
  }

  // Starts the agent; the log lines of this run are those after logStart_.
  void startAgent(const std::vector<std::string>& extra = {}) {
    std::error_code ec;
    logStart_ = fs::exists(logPath()) ? fs::file_size(logPath(), ec) : 0;
    std::vector<std::string> argv = prefix();
    for (const std::string& a : {wine(), agentExe_, std::string("--headless"),
                                 std::string("--config"), winPath(configPath_)})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent_.emplace();
    ASSERT_FALSE(agent_->start(argv));
  }

  std::string log() const {
    std::string all = testsupport::readFile(logPath());
    return all.size() > logStart_ ? all.substr(logStart_) : "";
  }

  bool waitLog(const std::string& text, net::Duration limit = 120s) {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // Runs nordwick-ctl.exe; its standard output.
  std::string ctl(const std::vector<std::string>& args) {
    testsupport::ChildProcess p;
    std::vector<std::string> argv = prefix();
    argv.push_back(wine());
    argv.push_back(ctlExe_);
    argv.insert(argv.end(), args.begin(), args.end());
    if (p.start(argv)) return "";
    std::string all, line;
    while (p.readLine(line, 60000ms)) all += line + "\n";
    p.wait(60000ms);
    return all;
  }

  // Sends a job to the local port and waits until the box has it byte for byte.
  testing::AssertionResult deliver(int port, const std::string& data) {
    testing::AssertionResult r = testing::AssertionFailure();
    inPlace([&] { r = deliverHere(port, data); });
    return r;
  }
  testing::AssertionResult deliverHere(int port, const std::string& data) {
    size_t before = env_->box->connections(port);
    net::DialResult d =
        net::dialTcp(localIp_ + ":" + std::to_string(port), net::deadlineAfter(30s));
    if (d.err)
      return testing::AssertionFailure() << "cannot connect: " << d.err.text << "\n" << log();
    if (net::Error e = net::writeAll(*d.conn, data))
      return testing::AssertionFailure() << "sending failed: " << e.text << "\n" << log();
    d.conn->closeWrite();
    // The agent ends the connection once the box has it all.
    d.conn->setReadDeadline(net::deadlineAfter(180s));
    char b[16];
    net::Error end = d.conn->read(b, sizeof b).err;
    d.conn->close();
    if (!end.is(net::ErrKind::Eof))
      return testing::AssertionFailure() << "the job did not end cleanly: " << end.text << "\n"
                                         << log();
    if (!env_->box->waitEnded(port, before + 1, 120s))
      return testing::AssertionFailure() << "no connection ended at the box";
    auto got = env_->box->received(port);
    for (size_t i = before; i < got.size(); ++i)
      if (got[i].bytes == data.size() && got[i].crc == testsupport::crc32Of(data))
        return testing::AssertionSuccess();
    auto f = testing::AssertionFailure() << "the box got";
    for (size_t i = before; i < got.size(); ++i) f << " " << got[i].bytes << " bytes";
    return f << " instead of " << data.size() << "\n" << log();
  }

  bool netns_ = false;  // the agent, its peers and the client in a namespace of their own
  std::optional<testsupport::NetnsLab> lab_;
  std::unique_ptr<testsupport::BrokerEnv> env_;
  std::optional<testsupport::ChildProcess> agent_;
  std::string agentExe_, ctlExe_, dir_, localIp_, configPath_, pipePrefix_;
  size_t logStart_ = 0;
};

// A 20 MB job byte for byte through the broker, as it is and compressed; the log is in
// the per-user folder.
TEST_F(WineAgent, CarriesJobsThroughTheBroker) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    writeConfig({device(compress)});
    startAgent();
    ASSERT_TRUE(waitLog("localListener fin box1")) << "the device did not start\n" << log();
    EXPECT_TRUE(deliver(9100, testsupport::randomBytes(20u << 20, compress ? 7 : 8)));
    ctl({"exit"});
    ASSERT_NE(agent_->wait(60000ms), -1) << "the agent did not end on \"exit\"\n" << log();
    agent_.reset();
    EXPECT_NE(log().find("=== APP EXIT ==="), std::string::npos) << log();
  }
}

// The same in a network namespace of its own: the Windows agent (with its wineserver),
// the broker, the box and the client see no other network.
class WineAgentNetns : public WineAgent {
 protected:
  WineAgentNetns() { netns_ = true; }
};

TEST_F(WineAgentNetns, CarriesAJobThroughTheBroker) {
  writeConfig({device(true)});
  startAgent();
  ASSERT_TRUE(waitLog("localListener fin box1")) << "the device did not start\n" << log();
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(20u << 20, 11)));
}

// The direct path: the box's UDP side answers the relayed exchange, punches back and
// hands its port to the Go box peer (quic-go), which relays the streams to the box's
// services on 127.0.0.1 of the namespace; the box's cloud side (behind the broker) is
// on another address, so the box that gets the job tells which path carried it.
class WineAgentDirect : public WineAgentNetns {
 protected:
  void TearDown() override {
    WineAgentNetns::TearDown();
    if (lab_) inPlace([&] {
      box_.reset();
      boxServices_.reset();
      stun_.reset();
    });
  }

  std::unique_ptr<testsupport::StunResponder> stun_;
  std::unique_ptr<peers::SimBox> boxServices_;
  std::unique_ptr<peers::P2PBox> box_;
};

TEST_F(WineAgentDirect, CarriesAJobOverTheQuicDirectPath) {
  if (!testsupport::haveGoBoxPeer()) GTEST_SKIP() << testsupport::kNoGoBoxPeer;
  static const char kAlpn[] = "nw-test-alpn-0123456789abcdefghi";  // 32 characters
  constexpr int kAnswer = 0x5a;
  inPlace([&] {
    boxServices_ = std::make_unique<peers::SimBox>("127.0.0.1");
    // The device's start checks the box's web port: over the direct path once it is up.
    ASSERT_FALSE(boxServices_->addRecordPort(9100));
    ASSERT_FALSE(boxServices_->addWebPort(80));
    stun_ = std::make_unique<testsupport::StunResponder>();
    ASSERT_FALSE(stun_->start(testsupport::loopbackHost(30), testsupport::loopbackHost(31)));
    peers::P2PBoxOptions bo;
    bo.udpIp = testsupport::loopbackHost(89);
    bo.mode = peers::P2PBoxOptions::Mode::Quic;
    bo.quicPeerPath = testsupport::goBoxPeerPath();
    bo.alpnToken = kAlpn;
    bo.answerByte = kAnswer;
    box_ = std::make_unique<peers::P2PBox>(bo);
    ASSERT_FALSE(box_->start(testsupport::loopbackHost(89) + ":0"));
  });
  if (HasFatalFailure()) return;
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env_->box->host();
  d.portRemap = {{80, 8080}};
  d.p2pAddr = box_->controlAddr();
  env_->broker->setDevice("box1", d);
  writeSettings(R"(, "stunServers": [")" + stun_->addr(0) + R"("], "alpnToken": ")" + kAlpn +
                R"(", "alpnAnswerByte": )" + std::to_string(kAnswer));
  config::ProxyInfoT dev = device(false);
  dev.DisableP2P = false;
  writeConfig({dev});
  startAgent();
  ASSERT_TRUE(waitLog("[p2p] p2p ready", 180s)) << "no direct path\n" << log();
  ASSERT_TRUE(waitLog("localListener fin box1")) << "the device did not start\n" << log();
  const size_t cloudBefore = env_->box->connections(9100);
  const std::string job = testsupport::randomBytes(4u << 20, 12);
  inPlace([&] {
    net::DialResult dial = net::dialTcp(localIp_ + ":9100", net::deadlineAfter(30s));
    ASSERT_FALSE(dial.err) << dial.err.text << "\n" << log();
    ASSERT_FALSE(net::writeAll(*dial.conn, job));
    dial.conn->close();
    ASSERT_TRUE(boxServices_->waitEnded(9100, 1, 180s)) << log();
  });
  if (HasFatalFailure()) return;
  const auto got = boxServices_->received(9100).back();
  EXPECT_EQ(got.bytes, job.size());
  EXPECT_EQ(got.crc, testsupport::crc32Of(job));
  EXPECT_EQ(env_->box->connections(9100), cloudBefore) << "the job went through the broker";
  const std::string all = log();
  EXPECT_NE(all.find("[p2p] p2p method: p2p"), std::string::npos) << all;
  EXPECT_EQ(all.find("cannot load the QUIC module"), std::string::npos) << all;
}

// nordwick-ctl.exe opens an on-demand device's session over the named pipe, a job goes
// through it, and the session is closed again.
TEST_F(WineAgent, CtlOpensAndClosesAnOnDemandSession) {
  config::ProxyInfoT dev = device(false);
  dev.ConnectPolicy = "on_demand";
  writeConfig({dev});
  startAgent();
  ASSERT_TRUE(waitLog("agent ready")) << log();
  EXPECT_NE(ctl({"--json", "state", "box1"}).find("\"activeSessionCount\":0"), std::string::npos);
  std::string opened = ctl({"connect", "box1", "job-1"});
  ASSERT_TRUE(waitLog("localListener fin box1")) << opened << "\n" << log();
  EXPECT_NE(ctl({"--json", "state", "box1"}).find("\"activeSessionCount\":1"), std::string::npos);
  EXPECT_TRUE(deliver(9100, testsupport::randomBytes(1u << 20, 9)));
  std::string closed = ctl({"disconnect", "box1", "job-1", "--force"});
  EXPECT_NE(closed.find("ok"), std::string::npos) << closed;
  std::string after = ctl({"--json", "state", "box1"});
  EXPECT_NE(after.find("\"activeSessionCount\":0"), std::string::npos) << after;
  ASSERT_TRUE(waitLog("PROXY END: 9100")) << "the device did not stop\n" << log();
}

// A configuration file that does not parse is refused, and left exactly as it was.
TEST_F(WineAgent, DamagedConfigurationIsRefusedAndKept) {
  const std::string damaged = "{\"proxyList\": [ {\"deviceId\": \"box1\", ";
  std::ofstream(configPath_, std::ios::binary) << damaged;
  startAgent({"-stop"});
  ASSERT_TRUE(waitLog("agent ready")) << log();
  EXPECT_EQ(testsupport::readFile(configPath_), damaged);
}

}  // namespace
