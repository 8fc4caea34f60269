// The shell controller against the test deployment (TLS broker + simulated box with
// its HTTP API): the box probe through the web mapping and the port map it leaves,
// start-all and stop-all with their buttons, the state texts, the double-click
// toggle, the offline warning, the headless retry, and the edits of the dialogs.
#include "shell_core/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "box/box_api.h"
#include "core/broker.h"
#include "core/forward.h"
#include "core/proxy_client.h"
#include "session/control_server.h"
#include "shell_core/session_control.h"
#include "support/settings.h"
#include "tests/shell_core/recording_view.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/simbox_api.h"

using namespace std::chrono_literals;
using shell::ButtonsT;
using testsupport::waitUntil;
using Json = peers::SimBoxApi::Json;

namespace shell {
// Failure messages show the buttons as text.
void PrintTo(const ButtonsT& b, std::ostream* os) {
  *os << "{" << (b.startEnabled ? "on " : "off ") << b.startText << ", "
      << (b.stopEnabled ? "on " : "off ") << b.stopText << "}";
}
}  // namespace shell

namespace {

const std::map<int, int> kDefaultMap = {{17625, 17625}, {17979, 17979}, {631, 631},  {9100, 9100},
                                        {9101, 9101},   {9102, 9102},   {9103, 9103}};

// gtest's regex matcher (std::regex trips a GCC warning under sanitizers).
bool matches(const std::string& s, const char* re) {
  return ::testing::Matches(::testing::MatchesRegex(re))(s);
}
bool isLatency(const std::string& s) { return matches(s, "[1-9][0-9]*ms"); }

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = testsupport::makeAgentEnv();
    ASSERT_TRUE(a_);
    core::setBrokerConnTimeout(10s);
    support::Settings s;
    s.boxApiPassword = "api-pw";
    support::setSettings(s);
    box::clearTokenCache();
    api_.setPassword("api-pw");
    ASSERT_FALSE(a_->env->box->addWebPort(
        8080, [this](const peers::HttpRequest& r) { return api_.handle(r); }));
    setBroker("box1", "1.51");
    dir_ = testsupport::tempDir();
    opts_.configPath = dir_ + "/agentConfig.json";
    opts_.pickIp = [this](const std::vector<int>&, const std::vector<std::string>&) {
      return nextIp_ < 0 ? std::string() : testsupport::loopbackHost(60 + nextIp_++);
    };
    opts_.pickPort = [this](int first, int last) {
      if (first == last) return busyPorts_.count(first) ? 0 : first;
      return 28100 + nextPort_++;
    };
    opts_.listIfaces = [] {
      box::Iface f;
      f.IpNet.IP = {192, 168, 7, 1};
      f.IpNet.Mask = {255, 255, 255, 0};
      f.name = "eth0";
      return std::vector<box::Iface>{f};
    };
  }
  void TearDown() override {
    ctl_.reset();
    ui_.reset();
    a_.reset();
  }

  // hold: the broker answers the device's dials only once it is set.
  void setBroker(const std::string& id, const std::string& version,
                 peers::BrokerAnswer answer = peers::BrokerAnswer::Accept,
                 std::shared_ptr<net::Event> hold = nullptr) {
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = a_->env->box->host();
    d.answer = answer;
    d.holdUntil = std::move(hold);
    d.code = "404";
    d.portRemap[80] = 8080;
    d.flow.CloudVersion = version;
    d.flow.TotalTx = 3 * 1024 * 1024;
    d.flow.TotalRx = 2048;
    a_->env->broker->setDevice(id, d);
  }

  config::ProxyInfoT entry(const std::string& id, int ipIndex, bool checked = false) {
    config::ProxyInfoT e;
    e.DeviceId = id;
    e.DeviceKey = "pw";
    e.ConnectPolicy = "keepalive";
    e.LocalIp = testsupport::loopbackHost(ipIndex);
    e.WebPort = 28000;
    e.PortMap = kDefaultMap;
    if (checked) {  // a probed entry: starts skip the probe
      e.PortChecked = true;
      e.Mems = 1024;
      e.OverviewJson = "{}";
    }
    return e;
  }

  void start(std::vector<config::ProxyInfoT> entries, bool warnOffline = false) {
    config::AgentConfigT cfg;
    cfg.WarnOffline = warnOffline;
    cfg.ProxyList = std::move(entries);
    ASSERT_FALSE(config::saveConfig(opts_.configPath, cfg));
    ui_ = std::make_unique<shell::ThreadDispatcher>();
    ctl_ = std::make_unique<shell::Controller>(*a_->registry, *ui_, opts_);
    ui_->invoke([&] {
      ctl_->setView(&view_);
      ctl_->installHooks();
      ASSERT_TRUE(ctl_->reloadFromConfig());
    });
  }

  void ui(const std::function<void()>& fn) { ASSERT_TRUE(ui_->invoke(fn)); }

  config::ProxyInfoT savedEntry(size_t i) {
    auto [cfg, ok] = config::loadConfig(opts_.configPath);
    EXPECT_TRUE(ok);
    return cfg.ProxyList && i < cfg.ProxyList->size() ? (*cfg.ProxyList)[i] : config::ProxyInfoT{};
  }

  std::unique_ptr<testsupport::AgentEnv> a_;
  peers::SimBoxApi api_;
  std::string dir_;
  // The controller's clock when a test sets opts_.clock to it: it outlives the controller.
  net::FakeClock fakeClock_;
  shell::ControllerOptions opts_;
  int nextIp_ = 0;
  int nextPort_ = 0;
  std::set<int> busyPorts_;
  testsupport::RecordingView view_;
  std::unique_ptr<shell::ThreadDispatcher> ui_;
  std::unique_ptr<shell::Controller> ctl_;
};

Json usbPrinters(int n) {
  Json usb = Json::object();
  for (int i = 0; i < n; ++i)
    usb["usb" + std::to_string(i + 1)] =
        peers::SimBoxApi::usbPrinter(9100 + i, "04b8", "0e28", "EPSON", "L" + std::to_string(i));
  return usb;
}

}  // namespace

// Each case: what the box offers, and the entry it must leave behind.
struct ProbeCase {
  const char* name;
  bool vhusbd;
  Json ipp;
  int printers;
  const char* memery;
  const char* brokerVersion;
  std::map<int, int> wantMap;
  int wantMems;
  bool wantCompress;
};

TEST_F(ControllerTest, ProbeThroughWebMappingFixesPortMap) {
  const Json ipp631 = {{"enabled", "1"}, {"config", {{"port", 631}}}};
  const std::vector<ProbeCase> cases = {
      {"three printers",
       true,
       ipp631,
       3,
       "1024/65536",
       "1.51",
       {{17625, 17625}, {17979, 17979}, {631, 631}, {9100, 9100}, {9101, 9101}, {9102, 9102}},
       65536,
       false},
      {"no usb-over-ip, no printer",
       false,
       ipp631,
       0,
       "1024/65536",
       "1.51",
       {{17979, 17979}, {631, 631}},
       65536,
       false},
      {"ipp on another port",
       true,
       {{"enabled", "1"}, {"config", {{"port", 6310}}}},
       1,
       "1024/65536",
       "1.51",
       {{17625, 17625}, {17979, 17979}, {631, 6310}, {9100, 9100}},
       65536,
       false},
      {"ipp off",
       true,
       {{"enabled", "0"}},
       1,
       "1024/65536",
       "1.51",
       {{17625, 17625}, {17979, 17979}, {9100, 9100}},
       65536,
       false},
      {"65537 at 1.51 compresses",
       true,
       ipp631,
       1,
       "1024/65537",
       "1.51",
       {{17625, 17625}, {17979, 17979}, {631, 631}, {9100, 9100}},
       65537,
       true},
      {"65537 below 1.51 keeps mems",
       true,
       ipp631,
       1,
       "1024/65537",
       "1.50",
       {{17625, 17625}, {17979, 17979}, {631, 631}, {9100, 9100}},
       0,
       false},
  };
  std::vector<config::ProxyInfoT> entries;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string id = "box" + std::to_string(i + 1);
    setBroker(id, cases[i].brokerVersion);
    entries.push_back(entry(id, 10 + static_cast<int>(i)));
  }
  start(entries);
  for (size_t i = 0; i < cases.size(); ++i) {
    const ProbeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    api_.setModules({{"vhusbd", c.vhusbd}, {"ipp", true}});
    api_.setIppConfig(c.ipp);
    api_.setUsb(usbPrinters(c.printers));
    api_.setBaseinfo({{"memery", c.memery}, {"software", "v2"}});
    std::string id = "box" + std::to_string(i + 1);
    ctl_->setAndStartServer(id);

    config::ProxyInfoT got = ctl_->config().ProxyList->at(i);
    EXPECT_EQ(got.PortMap, c.wantMap);
    EXPECT_EQ(got.Mems, c.wantMems);
    EXPECT_EQ(got.UseCompress, c.wantCompress);
    EXPECT_TRUE(got.PortChecked);
    ASSERT_TRUE(got.OverviewJson);
    EXPECT_NE(got.OverviewJson->find("\"usb\""), std::string::npos);
    EXPECT_EQ(savedEntry(i), got);  // saved at once
    auto s = a_->registry->State(id);
    EXPECT_EQ(s.run, "started");
    EXPECT_EQ(s.device, "ok");
    // The final start listens on exactly the mapped ports (and the web port).
    auto [found, ports] = a_->registry->PortState(id);
    for (const auto& [local, remote] : c.wantMap)
      EXPECT_EQ(ports[logx::format("%s:%d@%d", {got.LocalIp, local, remote})], "ok") << local;
    EXPECT_TRUE(a_->registry->Get(id)->UseCompress.load() == c.wantCompress);
  }
  // The first device's row: connected, and its latency task fills the cells.
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return s == "已连接"; }));
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColMode, [](const std::string& s) { return s == "云服务转发"; }));
  EXPECT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency))
      << view_.cell(0, shell::kColLatency);
  // The broker's flow record (2 KB received) plus what the box API's answers and the
  // probes carried since: a later dial's stale figure does not take those back.
  EXPECT_TRUE(view_.waitCell(0, shell::kColTotalFlow, [](const std::string& s) {
    return matches(s, "↑: 3\\.00MB ↓: [2-9]\\.[0-9][0-9]KB");
  })) << view_.cell(0, shell::kColTotalFlow);
  EXPECT_EQ(view_.cell(0, shell::kColCloudVersion), "1.51");
  EXPECT_TRUE(matches(view_.cell(0, shell::kColActiveConns), "[0-9]+"));
  EXPECT_TRUE(ctl_->latencyRunning("box1"));
}

TEST_F(ControllerTest, BoxApiGarbageLeavesPortMapAndStarts) {
  start({entry("box1", 10)});
  api_.setRawReply("/api/modules", {200, "not json"});
  api_.setRawReply("/api/service/ipp/config", {200, "{\"code\":500,\"msg\":\"x\"}"});
  api_.setRawReply("/api/overview", {200, "<html>"});
  testsupport::LogCapture log;
  ctl_->setAndStartServer("box1");
  auto got = ctl_->config().ProxyList->at(0);
  // Nothing was learnt: the entry stays as it was and is probed again next time.
  EXPECT_EQ(got.PortMap, kDefaultMap);
  EXPECT_FALSE(got.PortChecked);
  EXPECT_TRUE(log.contains("operation.GetVusbPort ERR"));
  EXPECT_TRUE(log.contains("operation.GetDeviceOverview ERR"));
  EXPECT_EQ(a_->registry->State("box1").device, "ok");
}

TEST_F(ControllerTest, StartAllAndStopAllDriveButtonsAndRows) {
  setBroker("box2", "1.51");
  auto onDemand = entry("box2", 11, true);
  onDemand.ConnectPolicy = "ON_DEMAND ";
  start({entry("box1", 10, true), onDemand});
  EXPECT_EQ(view_.cell(0, shell::kColState), "未连接");
  EXPECT_EQ(view_.cell(1, shell::kColState), "等待打印");
  EXPECT_EQ(ctl_->buttons(), ButtonsT{});

  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  EXPECT_TRUE(ctl_->isAgentStart());
  EXPECT_EQ(a_->registry->State("box1").device, "ok");
  EXPECT_FALSE(a_->registry->State("box2").found);  // on_demand entries wait for a session
  ASSERT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));

  ui([&] { ctl_->OnBtnStopClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.startEnabled; }, 60s));
  const std::vector<ButtonsT> want = {
      {false, "启动中..", false, "停止"},
      {false, "开始", true, "停止"},
      {false, "开始", false, "停止中..."},
      {true, "开始", false, "停止"},
  };
  EXPECT_EQ(view_.buttonsSeen(), want);
  EXPECT_FALSE(ctl_->isAgentStart());
  EXPECT_EQ(a_->registry->State("box1").run, "stopped");
  EXPECT_TRUE(waitUntil([&] { return !ctl_->latencyRunning("box1"); }));
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return s == "已停止"; }));
  for (int row = 0; row < 2; ++row) EXPECT_EQ(view_.cell(row, shell::kColLatency), "-");
  EXPECT_EQ(view_.cell(0, shell::kColMode), "-");
}

namespace {
// Start-all waits for one device whose broker holds its dials: in the box probe's start
// (a new entry) or in its final start (an entry probed before).
class StopDuringStartAll : public ControllerTest, public ::testing::WithParamInterface<bool> {};
}  // namespace

TEST_P(StopDuringStartAll, PipeStopCancelsItAndAnswersOnceAllIsStopped) {
  const bool probed = GetParam();
  auto release = std::make_shared<net::Event>();
  setBroker("box2", "1.51", peers::BrokerAnswer::Accept, release);
  start({entry("box1", 10, true), entry("box2", 11, probed)});
  shell::SessionControl pipe(*ctl_, nullptr);
  auto dialed = [&](const std::string& id) {
    for (const auto& l : a_->env->broker->lines())
      if (l.target.find("://" + id + ":") != std::string::npos) return true;
    return false;
  };

  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(waitUntil([&] { return dialed("box2"); }));
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").device == "ok"; }));
  auto answer = std::async(std::launch::async, [&] {
    return session::handleControlRequest(R"({"cmd":"stop"})", pipe, pipe.sessions());
  });
  // The stop has begun before box2's start goes on (released in any case: the answer
  // waits for it).
  EXPECT_TRUE(waitUntil([&] { return !ctl_->isAgentStart(); }));
  release->set();
  EXPECT_THAT(answer.get(), ::testing::HasSubstr(R"("state":"stopped")"));

  // By the answer every device is stopped, and Start (not Stop) can be clicked.
  for (const char* id : {"box1", "box2"}) EXPECT_EQ(a_->registry->State(id).run, "stopped") << id;
  EXPECT_FALSE(ctl_->isAgentStart());
  const std::vector<ButtonsT> want = {
      {false, "启动中..", false, "停止"},
      {false, "启动中..", false, "停止中..."},
      {true, "开始", false, "停止"},
  };
  EXPECT_EQ(view_.buttonsSeen(), want);

  // The next start-all and stop-all work as ever.
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  for (const char* id : {"box1", "box2"}) EXPECT_EQ(a_->registry->State(id).device, "ok") << id;
  ui([&] { ctl_->OnBtnStopClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.startEnabled; }, 60s));
  for (const char* id : {"box1", "box2"}) EXPECT_EQ(a_->registry->State(id).run, "stopped") << id;
}

INSTANTIATE_TEST_SUITE_P(HeldStart, StopDuringStartAll, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "InTheFinalStart" : "InTheBoxProbe";
                         });

namespace {
// A path client that carries the latency task's requests to the box's web port.
struct WebClient : core::ProxyClient {
  explicit WebClient(std::string host) : boxHost(std::move(host)) {}
  net::ConnPtr OpenTCPProxy(const std::string&, net::Error& err) override {
    auto d = net::dialTcp(boxHost + ":8080", net::deadlineAfter(10s));
    err = d.err;
    return d.conn;
  }
  std::string boxHost;
  int64_t Ping(net::Error&) override { return 1; }
  net::Error Close() override { return {}; }
};
}  // namespace

TEST_F(ControllerTest, ModeColumnFollowsTheDirectPath) {
  // The path changes in the background without any state write: the column follows it.
  start({entry("box1", 61, true)});
  ctl_->setAndStartServer("box1");
  auto mode = [&](const std::string& want) {
    return view_.waitCell(0, shell::kColMode, [&](const std::string& s) { return s == want; });
  };
  ASSERT_TRUE(mode("云服务转发")) << view_.cell(0, shell::kColMode);
  auto dev = a_->registry->Get("box1");
  auto client = std::make_shared<WebClient>(a_->env->box->host());
  dev->setPath("lan", client);
  EXPECT_TRUE(mode("局域网直连")) << view_.cell(0, shell::kColMode);
  dev->setPath("p2p", client);
  EXPECT_TRUE(mode("P2P直连")) << view_.cell(0, shell::kColMode);
  dev->DisableP2P.store(true);
  dev->setPath("lan", client);
  EXPECT_TRUE(mode("局域网直连(已禁用P2P)")) << view_.cell(0, shell::kColMode);
  dev->takePath();
  EXPECT_TRUE(mode("云服务转发(已禁用P2P)")) << view_.cell(0, shell::kColMode);
}

TEST_F(ControllerTest, StartAllWithNothingToStartEnablesStop) {
  start({});
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 30s));
  EXPECT_EQ(ctl_->buttons(), (ButtonsT{false, "开始", true, "停止"}));
  ui([&] { ctl_->OnBtnStartClick(); });  // a second start-all does nothing
  EXPECT_EQ(view_.buttonsSeen().size(), 2u);
}

TEST_F(ControllerTest, BusyLocalPortShowsInStateAndKeepsLatency) {
  auto e = entry("box1", 10, true);
  // Someone else listens on the device's 9100.
  net::Error lerr;
  auto busy = net::TcpListener::listen(e.LocalIp + ":9100", lerr);
  ASSERT_TRUE(busy) << lerr.text;
  start({e});
  ctl_->setAndStartServer("box1");
  EXPECT_TRUE(view_.waitCell(0, shell::kColState, [](const std::string& s) {
    return s == "端口被占用:9100";
  })) << view_.cell(0, shell::kColState);
  EXPECT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));
  busy->close();
}

TEST_F(ControllerTest, DoubleClickTogglesWithOneSecondDebounce) {
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  start({entry("box1", 10, true)});
  ui([&] { ctl_->toggleDevice("box1"); });
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").device == "ok"; }));
  ASSERT_TRUE(waitUntil([&] { return ctl_->latencyRunning("box1"); }));
  clock.advance(999ms);
  ui([&] { ctl_->toggleDevice("box1"); });  // too soon: ignored
  EXPECT_EQ(a_->registry->State("box1").run, "started");
  clock.advance(1ms);
  ui([&] { ctl_->toggleDevice("box1"); });
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").run == "stopped"; }));
  EXPECT_TRUE(waitUntil([&] { return !ctl_->latencyRunning("box1"); }));
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return s == "已停止"; }));
  ui([&] { ctl_->toggleDevice("nope"); });  // no such device: nothing
}

TEST_F(ControllerTest, OfflineWarningOncePerKey) {
  start({entry("box1", 10, true)}, true);
  view_.holdMessages(true);
  shell::Controller* c = ctl_.get();  // workers must not read ctl_ while TearDown resets it
  c->spawn([c] { c->checkOffline("box1", "boxOfflineNotExist"); });
  ASSERT_TRUE(view_.waitMessages(1));
  ctl_->warnOfflineShow("box1", "again");  // its box is still open: returns at once
  ctl_->checkOffline("box1", "ok");        // not an offline state: nothing
  EXPECT_EQ(view_.messages().size(), 1u);
  view_.holdMessages(false);
  ASSERT_TRUE(waitUntil([&] {
    c->spawn([c] { c->checkOffline("box1", "connBrokerFail"); });
    return view_.messages().size() >= 2;
  }));
  auto m = view_.messages();
  EXPECT_EQ(m[0].title, "提示");
  EXPECT_EQ(m[0].text, "云盒 box1 掉线，请检查云盒网络连接");
  EXPECT_EQ(m[0].icon, shell::MsgIcon::Warning);
  EXPECT_EQ(m[1].text, "云服务连接失败，请检查电脑网络连接");
  EXPECT_GE(view_.fronts(), 2);
}

TEST_F(ControllerTest, FailedStartRetriesUntilTheBrokerAnswers) {
  opts_.retryFirst = 100ms;
  opts_.retryMax = 400ms;
  std::string host = a_->env->broker->addr();
  host = host.substr(0, host.rfind(':'));
  a_->env->broker->stop();
  start({entry("box1", 10, true)});
  testsupport::LogCapture log;
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  EXPECT_EQ(a_->registry->State("box1").device, "connBrokerFail");
  ASSERT_TRUE(waitUntil([&] { return log.contains("- retrying in 200 ms"); }));

  a_->env->broker = std::make_unique<peers::TestBroker>(
      host, net::TlsServerConfig{a_->env->pki.certFile, a_->env->pki.keyFile});
  setBroker("box1", "1.51");
  ASSERT_FALSE(a_->env->broker->start());
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").device == "ok"; }, 60s));
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return s == "已连接"; }));
}

// The retry's pauses are measured on the controller's clock: an hour passes when the
// test moves the clock, not in real time.
TEST_F(ControllerTest, RetryPausesOnTheControllerClock) {
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  opts_.retryFirst = std::chrono::hours(1);
  opts_.retryMax = std::chrono::hours(2);
  a_->env->broker->stop();
  start({entry("box1", 10, true)});
  testsupport::LogCapture log;
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  ASSERT_TRUE(waitUntil([&] { return log.contains("- retrying in 3600000 ms"); }));
  clock.advance(std::chrono::hours(1) + 1s);  // past the pause
  EXPECT_TRUE(waitUntil([&] { return log.contains("- retrying in 7200000 ms"); }));
  ctl_.reset();  // ends the retry while its clock is still there
}

// The retry in the window as in the headless program: a Stop of the device ends it; a
// network change tries again at once, without waiting out the pause.
TEST_F(ControllerTest, RetryEndsOnStopAndANetworkChangeTriesAtOnce) {
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  opts_.retryFirst = std::chrono::hours(1);
  opts_.retryMax = std::chrono::hours(2);
  std::string host = a_->env->broker->addr();
  host = host.substr(0, host.rfind(':'));
  a_->env->broker->stop();
  start({entry("box1", 10, true)});
  testsupport::LogCapture log;
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  ASSERT_TRUE(waitUntil([&] { return log.contains("- retrying in 3600000 ms"); }));
  // Between tries the row shows the failure, not a stopped device.
  EXPECT_TRUE(view_.waitCell(0, shell::kColState,
                             [](const std::string& s) { return s == "网络故障，请检查电脑网络"; }));

  // The double click stops the device: its retry ends, and the pause passing starts
  // nothing.
  ui([&] { ctl_->toggleDevice("box1"); });
  ASSERT_TRUE(waitUntil([&] { return log.contains("retry of box1 ended"); }));
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").run == "stopped"; }));
  clock.advance(std::chrono::hours(3));
  EXPECT_EQ(a_->registry->State("box1").run, "stopped");

  // Started again by the double click, with the broker still away: a retry again. The
  // broker comes back and the network changes: the retry goes at once.
  clock.advance(2s);  // past the toggle's debounce
  ui([&] { ctl_->toggleDevice("box1"); });
  ASSERT_TRUE(waitUntil([&] {
    auto l = log.lines();
    return std::count_if(l.begin(), l.end(), [](const std::string& x) {
             return x.find("- retrying in 3600000 ms") != std::string::npos;
           }) >= 2;
  }));
  a_->env->broker = std::make_unique<peers::TestBroker>(
      host, net::TlsServerConfig{a_->env->pki.certFile, a_->env->pki.keyFile});
  setBroker("box1", "1.51");
  ASSERT_FALSE(a_->env->broker->start());
  ctl_->networkChanged();
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").device == "ok"; }, 60s));
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return s == "已连接"; }));
  EXPECT_TRUE(core::canConnectPort(testsupport::loopbackHost(10) + ":9100", 1s));
  ctl_.reset();  // ends the rounds while their clock is still there
}

// A local port another program held at the start is listened on once the pause has
// passed after that program let it go; the row follows.
TEST_F(ControllerTest, BusyPortFreedAfterTheStartIsListenedOnAtTheNextRetry) {
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  opts_.retryFirst = std::chrono::hours(1);
  opts_.retryMax = std::chrono::hours(2);
  auto e = entry("box1", 10, true);
  net::Error lerr;
  auto busy = net::TcpListener::listen(e.LocalIp + ":9100", lerr);
  ASSERT_TRUE(busy) << lerr.text;
  start({e});
  testsupport::LogCapture log;
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  ASSERT_TRUE(view_.waitCell(0, shell::kColState,
                             [](const std::string& s) { return s == "端口被占用:9100"; }));
  ASSERT_TRUE(waitUntil([&] { return log.contains("in use - retrying in 3600000 ms"); }));
  // Still busy at the first retry: the next pause is longer.
  clock.advance(std::chrono::hours(1) + 1s);
  ASSERT_TRUE(waitUntil([&] { return log.contains("in use - retrying in 7200000 ms"); }));
  busy->close();
  clock.advance(std::chrono::hours(2) + 1s);
  ASSERT_TRUE(waitUntil([&] { return log.contains("retry of box1 ended"); }));
  EXPECT_EQ(a_->registry->PortState("box1").second.at(e.LocalIp + ":9100@9100"), "ok");
  EXPECT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return s == "已连接"; }));
  // A job on the port reaches the box.
  size_t before = a_->env->box->connections(9100);
  auto c = net::dialTcp(e.LocalIp + ":9100", net::deadlineAfter(10s));
  ASSERT_FALSE(c.err) << c.err.text;
  ASSERT_FALSE(net::writeAll(*c.conn, "job"));
  c.conn->close();
  ASSERT_TRUE(a_->env->box->waitEnded(9100, before + 1, 60s));
  EXPECT_EQ(a_->env->box->received(9100).back().data, "job");
  ctl_.reset();
}

// The exit while a start-all waits on the broker: the start-all is cancelled, so the
// held start, once its dial returns, starts nothing more and the device stays stopped.
class ShutdownDuringStartAll : public ControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShutdownDuringStartAll, CancelsItAndLeavesEveryDeviceStopped) {
  const bool probed = GetParam();
  auto release = std::make_shared<net::Event>();
  setBroker("box1", "1.51", peers::BrokerAnswer::Accept, release);
  start({entry("box1", 10, probed)});
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(waitUntil([&] { return !a_->env->broker->lines().empty(); }));
  ui([&] { ctl_->gracefulShutdown(); });
  EXPECT_FALSE(ctl_->isAgentStart());
  release->set();
  ctl_.reset();  // joins the start-all's tasks: they end after the held dial
  EXPECT_EQ(a_->env->broker->lines().size(), 1u);
  EXPECT_EQ(a_->registry->State("box1").run, "stopped");
  EXPECT_FALSE(a_->registry->Listening("box1"));
  EXPECT_FALSE(core::canConnectPort(testsupport::loopbackHost(10) + ":9100", 1s));
}

INSTANTIATE_TEST_SUITE_P(HeldStart, ShutdownDuringStartAll, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "InTheFinalStart" : "InTheBoxProbe";
                         });

TEST_F(ControllerTest, AddNewServerOutcomes) {
  start({entry("box1", 10)});
  int index = -1;
  ui([&] {
    EXPECT_EQ(ctl_->addNewServer("box1", "x", "keepalive", &index), shell::AddOutcome::Duplicate);
  });
  ui([&] {
    EXPECT_EQ(ctl_->addNewServer("box2", "k2", "On_Demand", &index), shell::AddOutcome::Added);
  });
  EXPECT_EQ(index, 1);
  auto e = ctl_->config().ProxyList->at(1);
  EXPECT_EQ(e.ConnectPolicy, "on_demand");
  EXPECT_EQ(e.IdleDisconnectSec, 1800);
  EXPECT_EQ(e.LocalIp, testsupport::loopbackHost(60));
  EXPECT_EQ(e.WebPort, 28100);
  EXPECT_EQ(e.PortMap, kDefaultMap);
  EXPECT_FALSE(e.PortChecked);

  nextIp_ = -1;  // no address left; 9101 and 9103 are busy
  busyPorts_ = {9101, 9103};
  ui([&] {
    EXPECT_EQ(ctl_->addNewServer("box3", "k3", "", &index), shell::AddOutcome::NoAddress);
  });
  ASSERT_EQ(view_.messages().size(), 1u);
  EXPECT_EQ(view_.messages()[0].title, "错误");
  EXPECT_EQ(view_.messages()[0].text, "端口占用，请检查是否有进程占用该端口：9101,9103");
  EXPECT_EQ(ctl_->config().ProxyList->size(), 2u);
}

TEST_F(ControllerTest, DialogEditsUpdateRowsAndFile) {
  start({entry("box1", 10)});
  // Add one: lower-cased id, row appended, saved; a duplicate shows its notice.
  ui([&] { EXPECT_EQ(ctl_->addServer("BOX2", "k2", "on_demand"), shell::AddOutcome::Added); });
  EXPECT_EQ(view_.rows().at(1), (shell::RowT{"box2", "", testsupport::loopbackHost(60), "-",
                                             "等待打印", "-", "-", "-", "-", "-", "-"}));
  ui([&] { EXPECT_EQ(ctl_->addServer("Box2", "k", "keepalive"), shell::AddOutcome::Duplicate); });
  ASSERT_EQ(view_.messages().size(), 1u);
  EXPECT_EQ(view_.messages()[0].text, "列表已存在该设备，无需重复添加");
  EXPECT_EQ(view_.messages()[0].icon, shell::MsgIcon::Information);
  EXPECT_EQ(savedEntry(1).DeviceId, "box2");

  // Bulk: one outcome per pair, in order; a duplicate is reported, not shown.
  ui([&] {
    EXPECT_EQ(
        ctl_->addServersBulk({{"BOX3", "p3"}, {"box1", "zz"}}),
        (std::vector<shell::AddOutcome>{shell::AddOutcome::Added, shell::AddOutcome::Duplicate}));
  });
  ASSERT_EQ(view_.rows().size(), 3u);
  EXPECT_EQ(view_.cell(2, shell::kColState), "未连接");
  EXPECT_EQ(savedEntry(2).DeviceKey, "p3");
  EXPECT_EQ(view_.messages().size(), 1u);

  // Edit: the id is stored as typed; a policy change rewrites the state cell.
  ui([&] { ctl_->editAccount("box3", "BOX3X", "p4", "on_demand"); });
  EXPECT_EQ(view_.cell(2, shell::kColDeviceId), "BOX3X");
  EXPECT_EQ(view_.cell(2, shell::kColState), "等待打印");
  EXPECT_EQ(savedEntry(2).DeviceId, "BOX3X");
  EXPECT_EQ(savedEntry(2).ConnectPolicy, "on_demand");

  // Remark, delete.
  ui([&] { ctl_->setRemark("box1", "front desk"); });
  EXPECT_EQ(view_.cell(0, shell::kColRemark), "front desk");
  EXPECT_EQ(savedEntry(0).Remark, "front desk");
  ui([&] { EXPECT_TRUE(ctl_->deleteDevice("box2")); });
  ui([&] { EXPECT_FALSE(ctl_->deleteDevice("box2")); });
  ASSERT_EQ(view_.rows().size(), 2u);
  EXPECT_EQ(view_.cell(1, shell::kColDeviceId), "BOX3X");
  ui([&] { ctl_->deleteDevice("box1"); });
  ui([&] { ctl_->deleteDevice("BOX3X"); });
  auto [cfg, ok] = config::loadConfig(opts_.configPath);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(cfg.ProxyList);
  EXPECT_TRUE(cfg.ProxyList->empty());
  EXPECT_TRUE(view_.rows().empty());
}

TEST_F(ControllerTest, DeviceSettingsAddressRules) {
  auto other = entry("box2", 11);
  other.LocalIp = "0.0.0.0";
  start({entry("box1", 10), other});
  struct Case {
    const char* ip;
    bool accepted;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", false, "0.0.0.0 已被使用，请切换另一个有效IP"},
      {"localhost", false, "0.0.0.0, localhost, 127.0.0.1 相互冲突，只能存在一个，请使用其他IP"},
      {"8.8.4.4", false, "无效IP"},
      {"192.168.8.1", false, "无效IP"},
      {"192.168.7.20", true, ""},
      {" 127.5.6.7 ", true, ""},
  };
  // The agent is not started: an accepted address is only checked and stored, never
  // listened on or connected to (192.168.x.x stands for a LAN address of the fake
  // interface list; nothing may go there).
  ASSERT_FALSE(ctl_->isAgentStart());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    size_t before = view_.messages().size();
    bool ok = false;
    ui([&] { ok = ctl_->applyDeviceSettings("box1", c.ip, 60, true); });
    EXPECT_EQ(ok, c.accepted);
    if (!c.accepted) {
      ASSERT_EQ(view_.messages().size(), before + 1);
      EXPECT_EQ(view_.messages().back().text, c.message);
      EXPECT_NE(savedEntry(0).IdleDisconnectSec, 60);  // the idle change is dropped too
    }
  }
  EXPECT_EQ(view_.cell(0, shell::kColIp), "127.5.6.7");
  EXPECT_EQ(savedEntry(0).LocalIp, "127.5.6.7");
  EXPECT_EQ(savedEntry(0).IdleDisconnectSec, 60);
  // Only the idle time: "0" (never sleep) is stored and logged.
  testsupport::LogCapture log;
  ui([&] { EXPECT_TRUE(ctl_->applyDeviceSettings("box1", "127.5.6.7", 0, true)); });
  EXPECT_EQ(savedEntry(0).IdleDisconnectSec, 0);
  EXPECT_TRUE(log.contains("device box1 idleDisconnectSec changed: 60 -> 0"));
  // "localhost" for a device with no reserved-name neighbour is accepted.
  ui([&] { EXPECT_TRUE(ctl_->applyDeviceSettings("box2", "localhost", 0, false)); });
  EXPECT_EQ(savedEntry(1).LocalIp, "localhost");
}

TEST_F(ControllerTest, SleepCandidatesAndLatencyTaskEnds) {
  auto a = entry("box1", 10, true);
  a.IdleDisconnectSec = 1800;
  auto b = entry("box2", 11, true);
  b.ConnectPolicy = "on_demand";
  b.IdleDisconnectSec = 1800;
  auto c = entry("box3", 12, true);
  start({a, b, c});
  EXPECT_TRUE(ctl_->isSleepCandidate("box1"));
  EXPECT_FALSE(ctl_->isSleepCandidate("box2"));  // on_demand
  EXPECT_FALSE(ctl_->isSleepCandidate("box3"));  // idle limit 0
  EXPECT_FALSE(ctl_->isSleepCandidate("nope"));

  testsupport::LogCapture log;
  ctl_->setAndStartServer("box1");
  ASSERT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));
  // Sleeping: latency "-" and no active connections, once.
  ASSERT_FALSE(a_->registry->Pause("box1").second);
  EXPECT_TRUE(view_.waitRows([](const std::vector<shell::RowT>& rows) {
    return rows[0][shell::kColLatency] == "-" && rows[0][shell::kColActiveConns] == "0" &&
           rows[0][shell::kColState] == "休眠中";
  })) << view_.cell(0, shell::kColActiveConns);
  // A second start while the task runs keeps one task.
  ctl_->startLatencyCheck("box1");
  EXPECT_TRUE(log.contains("latency already started"));
  // The entry goes: the task ends by itself.
  ui([&] { ctl_->deleteDevice("box1"); });
  EXPECT_TRUE(waitUntil([&] { return !ctl_->latencyRunning("box1"); }));
  EXPECT_TRUE(waitUntil([&] { return log.contains("latency quit box1"); }));
}

// ---- Edits of a running list, honest states and live numbers --------------------------------

namespace {
bool listening(const std::string& ip, int port) {
  return core::canConnectPort(ip + ":" + std::to_string(port), 2s);
}
bool is(const std::string& want, const std::string& s) { return s == want; }
}  // namespace

TEST_F(ControllerTest, EditToAnotherEntrysIdIsRefusedAndARenameMovesTheDevice) {
  setBroker("box2", "1.51");
  setBroker("box3", "1.51");
  const std::string ip2 = testsupport::loopbackHost(11);
  start({entry("box1", 10, true), entry("box2", 11, true)});
  // box2 runs by a double click; start-all is off.
  ui([&] { ctl_->toggleDevice("box2"); });
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box2").run == "started"; }));
  ASSERT_TRUE(listening(ip2, 9100));

  // Another entry's id, in any case: refused with the add dialog's notice; nothing
  // changes, in the list, the file or the running device.
  for (const char* id : {"box1", "BOX1"}) {
    SCOPED_TRACE(id);
    size_t before = view_.messages().size();
    bool ok = true;
    ui([&] { ok = ctl_->editAccount("box2", id, "pw", "keepalive"); });
    EXPECT_FALSE(ok);
    ASSERT_EQ(view_.messages().size(), before + 1);
    EXPECT_EQ(view_.messages().back().text, "列表已存在该设备，无需重复添加");
    EXPECT_EQ(view_.cell(1, shell::kColDeviceId), "box2");
    EXPECT_EQ(ctl_->config().ProxyList->at(1).DeviceId, "box2");
    EXPECT_EQ(a_->registry->State("box2").run, "started");
  }
  // Its own id in other letters is its own: accepted.
  bool ok = false;
  ui([&] { ok = ctl_->editAccount("box1", "Box1", "pw", "keepalive"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(savedEntry(0).DeviceId, "Box1");

  // A rename to a free id: the old device stops, the entry starts under the new one on
  // the same ports.
  ui([&] { ok = ctl_->editAccount("box2", "box3", "pw", "keepalive"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(savedEntry(1).DeviceId, "box3");
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box2").run == "stopped"; }));
  ASSERT_TRUE(waitUntil([&] {
    auto s = a_->registry->State("box3");
    return s.run == "started" && s.device == "ok";
  }));
  EXPECT_TRUE(view_.waitCell(1, shell::kColState, [](const std::string& s) {
    return s == "已连接";
  })) << view_.cell(1, shell::kColState);
  EXPECT_TRUE(listening(ip2, 9100));
  // Stopped, its ports are free for anybody.
  ui([&] { ctl_->toggleDevice("box3"); });
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box3").run == "stopped"; }));
  for (int port : {28000, 9100, 9103}) {
    net::Error err;
    auto l = net::TcpListener::listen(ip2 + ":" + std::to_string(port), err);
    EXPECT_TRUE(l) << port << " " << err.text;
    if (l) l->close();
  }
}

TEST_F(ControllerTest, AddressChangeMovesTheListenersToTheNewAddress) {
  const std::string oldIp = testsupport::loopbackHost(10), newIp = testsupport::loopbackHost(13);
  start({entry("box1", 10, true)});
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  ASSERT_TRUE(listening(oldIp, 9100));

  bool ok = false;
  ui([&] { ok = ctl_->applyDeviceSettings("box1", newIp, 0, false); });
  ASSERT_TRUE(ok);
  // The listeners of one start open side by side: wait for all of them.
  auto allListen = [&](const std::string& ip) {
    return waitUntil(
        [&] {
          for (int port : {28000, 9100, 9103})
            if (!listening(ip, port)) return false;
          return true;
        },
        60s);
  };
  ASSERT_TRUE(allListen(newIp));
  ASSERT_TRUE(waitUntil([&] { return a_->registry->State("box1").device == "ok"; }));
  for (int port : {28000, 9100, 9103}) EXPECT_FALSE(listening(oldIp, port)) << port;
  EXPECT_TRUE(view_.waitCell(0, shell::kColState, [](const std::string& s) {
    return s == "已连接";
  })) << view_.cell(0, shell::kColState);

  // Stop-all and start-all again: still the new address only.
  ui([&] { ctl_->OnBtnStopClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.startEnabled; }, 60s));
  ctl_->waitStopAllFinished();
  EXPECT_FALSE(listening(newIp, 9100));
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  EXPECT_TRUE(allListen(newIp));
  for (int port : {28000, 9100, 9103}) EXPECT_FALSE(listening(oldIp, port)) << port;
}

TEST_F(ControllerTest, ProbeRoundShowsABrokerOutageAndItsEnd) {
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  opts_.latencyCycle = 100ms;
  // A sleep candidate, as entries added in the window are: its probes go on too.
  auto e = entry("box1", 10, true);
  e.IdleDisconnectSec = 1800;
  start({e}, /*warnOffline=*/true);
  // The window is in the background (in the tray): with the offline warning on, the
  // probe rounds go on, since that is when the warning matters.
  ctl_->setActive(false);
  ctl_->setAndStartServer("box1");
  ASSERT_TRUE(ctl_->isSleepCandidate("box1"));
  ASSERT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));
  ASSERT_TRUE(
      view_.waitCell(0, shell::kColState, [](const std::string& s) { return is("已连接", s); }));
  // The probes' connections neither count as active nor end an idle period: they cannot
  // keep the device awake.
  const auto idleSince = a_->registry->Get("box1")->LastIdleAt();
  a_->clock.advance(5s);
  // The next refresh (probe included) comes once the refresh interval has passed.
  auto nextRound = [&] { clock.advance(opts_.latencyRefresh + 1s); };
  auto warned = [&](const std::string& text) {
    return waitUntil([&] {
      for (const auto& m : view_.messages())
        if (m.text == text) return true;
      return false;
    });
  };

  std::string host = a_->env->broker->addr();
  host = host.substr(0, host.rfind(':'));
  // The first probe's relay has ended: cut by the broker's stop, its copy error would
  // write over the device state the next probe finds.
  ASSERT_TRUE(waitUntil([&] { return a_->env->broker->activeRelays() == 0; }));
  a_->env->broker->stop();
  nextRound();
  EXPECT_TRUE(view_.waitRows([](const std::vector<shell::RowT>& rows) {
    return rows[0][shell::kColLatency] == "-" &&
           rows[0][shell::kColState] == "网络故障，请检查电脑网络";
  })) << view_.cell(0, shell::kColLatency)
      << " " << view_.cell(0, shell::kColState);
  EXPECT_TRUE(warned("云服务连接失败，请检查电脑网络连接"));
  EXPECT_EQ(a_->registry->State("box1").device, "connBrokerFail");
  EXPECT_EQ(a_->registry->Get("box1")->LastIdleAt(), idleSince);
  // A device that is not connected has no count: "-", as on every row without a value.
  EXPECT_EQ(view_.cell(0, shell::kColActiveConns), "-");

  a_->env->broker = std::make_unique<peers::TestBroker>(
      host, net::TlsServerConfig{a_->env->pki.certFile, a_->env->pki.keyFile});
  setBroker("box1", "1.51");
  ASSERT_FALSE(a_->env->broker->start());
  nextRound();
  auto recovered = [&] {
    return view_.waitRows([](const std::vector<shell::RowT>& rows) {
      return isLatency(rows[0][shell::kColLatency]) && rows[0][shell::kColState] == "已连接";
    });
  };
  EXPECT_TRUE(recovered()) << view_.cell(0, shell::kColLatency) << " "
                           << view_.cell(0, shell::kColState);

  // The broker still relays the connections it has, but refuses new ones: the box went
  // offline. A probe over a kept connection would not see it.
  setBroker("box1", "1.51", peers::BrokerAnswer::Refuse);
  nextRound();
  EXPECT_TRUE(view_.waitRows([](const std::vector<shell::RowT>& rows) {
    return rows[0][shell::kColLatency] == "-" && rows[0][shell::kColState] == "离线或账号错误";
  })) << view_.cell(0, shell::kColLatency)
      << " " << view_.cell(0, shell::kColState);
  EXPECT_TRUE(warned("云盒 box1 掉线，请检查云盒网络连接"));
  EXPECT_EQ(view_.cell(0, shell::kColActiveConns), "-");
  setBroker("box1", "1.51");
  a_->clock.advance(61s);  // the refusal breaker of the device closes
  nextRound();
  EXPECT_TRUE(recovered()) << view_.cell(0, shell::kColLatency) << " "
                           << view_.cell(0, shell::kColState);
  EXPECT_TRUE(view_.waitCell(0, shell::kColActiveConns,
                             [](const std::string& s) { return matches(s, "[0-9]+"); }));
}

TEST_F(ControllerTest, JobEndUpdatesTrafficAndConnectionsWithoutWaitingForTheProbe) {
  // The refresh clock never moves: any change after the first refresh comes from the
  // connections themselves.
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  setBroker("box2", "1.51");
  auto compressed = entry("box2", 11, true);
  compressed.UseCompress = true;
  start({entry("box1", 10, true), compressed});
  ctl_->setAndStartServer("box1");
  ctl_->setAndStartServer("box2");
  for (int row : {0, 1}) {
    ASSERT_TRUE(view_.waitCell(row, shell::kColLatency, isLatency)) << row;
    // The probe's own connection is closed and not counted.
    EXPECT_TRUE(
        view_.waitCell(row, shell::kColActiveConns, [](const std::string& s) { return s == "0"; }))
        << row << " " << view_.cell(row, shell::kColActiveConns);
  }
  const std::string job = testsupport::randomBytes(3 << 20, 7);
  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    const std::string ip = testsupport::loopbackHost(10 + row);
    size_t before = a_->env->box->connections(9100);
    auto d = net::dialTcp(ip + ":9100", net::deadlineAfter(10s));
    ASSERT_FALSE(d.err) << d.err.text;
    ASSERT_FALSE(net::writeAll(*d.conn, job));
    // While the job runs it is counted.
    EXPECT_TRUE(view_.waitCell(row, shell::kColActiveConns, [](const std::string& s) {
      return s == "1";
    })) << view_.cell(row, shell::kColActiveConns);
    d.conn->close();
    ASSERT_TRUE(a_->env->box->waitEnded(9100, before + 1, 120s));
    // Once it has ended: no connection, and the period traffic holds the job's 3 MB.
    EXPECT_TRUE(view_.waitRows([&](const std::vector<shell::RowT>& rows) {
      const auto& r = rows[static_cast<size_t>(row)];
      return r[shell::kColActiveConns] == "0" && r[shell::kColPeriodFlow].rfind("↑: 3.0", 0) == 0;
    })) << view_.cell(row, shell::kColActiveConns)
        << " | " << view_.cell(row, shell::kColPeriodFlow);
  }
  auto f = a_->registry->Get("box2")->DeviceInfo.Snapshot();
  // The job and the probes' small requests.
  EXPECT_GE(f.TxUncompressed, static_cast<int64_t>(job.size()));
  EXPECT_LT(f.TxUncompressed, static_cast<int64_t>(job.size()) + 4096);
  EXPECT_GE(f.PeriodTx, static_cast<int64_t>(job.size()));
  EXPECT_THAT(view_.cell(1, shell::kColPeriodFlow), ::testing::HasSubstr("压缩率"));
  EXPECT_THAT(view_.cell(0, shell::kColPeriodFlow), ::testing::Not(::testing::HasSubstr("压缩率")));
}

TEST_F(ControllerTest, HeadlessRowsRefreshOnceAfterStartThenOnlyForTheOfflineWarning) {
  // No window is ever in front: every 20 s probe would be a broker dial per device that
  // nobody sees. With the offline warning ticked the rounds go on, as for the tray.
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  opts_.headless = true;
  start({entry("box1", 10, true)});
  ctl_->setAndStartServer("box1");
  ASSERT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));
  ASSERT_TRUE(waitUntil([&] { return a_->env->broker->activeRelays() == 0; }));
  const long before = a_->env->broker->relays();
  for (int i = 0; i < 3; ++i) clock.advance(opts_.latencyRefresh + 1s);
  // Nothing to wait for: give a probe that should not come the time it would take.
  EXPECT_FALSE(waitUntil([&] { return a_->env->broker->relays() > before; }, 1500ms))
      << a_->env->broker->relays() - before;

  ctl_->setWarnOffline(true);
  clock.advance(opts_.latencyRefresh + 1s);
  EXPECT_TRUE(waitUntil([&] { return a_->env->broker->relays() > before; }));
}

TEST_F(ControllerTest, RefreshesDueCloseTogetherShareOnePassOfTheTimer) {
  // One timer for every row on the controller's clock: box2 starts half a second after
  // box1, and both are probed again once box1's refresh is due, since box2's is due
  // within one cycle of it. Every probe is one relay through the broker.
  net::FakeClock& clock = fakeClock_;
  opts_.clock = &clock;
  setBroker("box2", "1.51");
  start({entry("box1", 10, true), entry("box2", 11, true)});
  ctl_->setAndStartServer("box1");
  ASSERT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));
  clock.advance(500ms);
  ctl_->setAndStartServer("box2");
  ASSERT_TRUE(view_.waitCell(1, shell::kColLatency, isLatency));
  const long before = a_->env->broker->relays();

  clock.advance(opts_.latencyRefresh - 500ms + 1ms);  // box1's refresh is due, box2's not yet
  EXPECT_TRUE(waitUntil([&] { return a_->env->broker->relays() >= before + 2; }))
      << a_->env->broker->relays() - before;
}

// ---- Reload ------------------------------------------------------------------------------

namespace {
std::vector<std::string> rowIds(const testsupport::RecordingView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.rows()) out.push_back(r.empty() ? "" : r[0]);
  return out;
}
}  // namespace

// The window's reload (the control pipe's and SIGHUP's go through the same call) applies
// the file to the running agent: the removed device stops and its row goes, the changed
// one moves to its new address, the added one starts as start-all would have started
// it, and the unchanged one is not touched: its row keeps its state and latency, and a
// job it carries during the reload arrives whole.
TEST_F(ControllerTest, ReloadAppliesTheFileAndKeepsTheRowsOfRunningDevices) {
  for (const char* id : {"box2", "box3", "box4"}) setBroker(id, "1.51");
  const std::string ip1 = testsupport::loopbackHost(10), ip2 = testsupport::loopbackHost(11),
                    ip3 = testsupport::loopbackHost(12), ip3New = testsupport::loopbackHost(13),
                    ip4 = testsupport::loopbackHost(14);
  auto box1 = entry("box1", 10, true);
  box1.Remark = "front desk";
  start({box1, entry("box2", 11, true), entry("box3", 12, true)});
  ui([&] { ctl_->OnBtnStartClick(); });
  ASSERT_TRUE(ctl_->waitButtons([](const ButtonsT& b) { return b.stopEnabled; }, 60s));
  for (int row = 0; row < 3; ++row)
    ASSERT_TRUE(view_.waitCell(row, shell::kColState, [](auto& s) { return s == "已连接"; }))
        << row << ": " << view_.cell(row, shell::kColState);
  ASSERT_TRUE(view_.waitCell(0, shell::kColLatency, isLatency));

  // A job on box1, half sent when the file is reloaded.
  peers::SimBox& box = *a_->env->box;
  const std::string job = testsupport::randomBytes(2u << 20, 11);
  const uint64_t atBox = box.totalBytes(9100);
  const size_t conns = box.connections(9100);
  net::DialResult d = net::dialTcp(ip1 + ":9100", net::deadlineAfter(30s));
  ASSERT_FALSE(d.err) << d.err.text;
  ASSERT_FALSE(net::writeAll(*d.conn, job.substr(0, job.size() / 2)));
  ASSERT_TRUE(box.waitBytes(9100, atBox + job.size() / 2, 60s));

  auto box3 = entry("box3", 13, true);
  config::AgentConfigT next;
  next.ProxyList = std::vector<config::ProxyInfoT>{box1, box3, entry("box4", 14, true)};
  ASSERT_FALSE(config::saveConfig(opts_.configPath, next));
  shell::ConfigLoadStatus st;
  ui([&] { st = ctl_->reloadConfig(); });
  ASSERT_TRUE(st.ok);
  // At once, before any device has said anything: box1's row is as it was.
  EXPECT_EQ(rowIds(view_), (std::vector<std::string>{"box1", "box3", "box4"}));
  EXPECT_EQ(view_.cell(0, shell::kColState), "已连接");
  EXPECT_TRUE(isLatency(view_.cell(0, shell::kColLatency))) << view_.cell(0, shell::kColLatency);
  EXPECT_EQ(view_.cell(0, shell::kColRemark), "front desk");
  EXPECT_EQ(view_.cell(1, shell::kColIp), ip3New);

  // box2 is gone: stopped, its listeners closed.
  EXPECT_TRUE(waitUntil([&] { return a_->registry->State("box2").run == "stopped"; }, 60s));
  EXPECT_FALSE(listening(ip2, 9100));
  EXPECT_FALSE(ctl_->latencyRunning("box2"));
  // box3 listens on its new address only, box4 on its own.
  EXPECT_TRUE(waitUntil([&] { return listening(ip3New, 9100) && listening(ip4, 9100); }, 60s));
  EXPECT_FALSE(listening(ip3, 9100));
  for (int row : {1, 2})
    EXPECT_TRUE(view_.waitCell(row, shell::kColState, [](auto& s) { return s == "已连接"; }, 60s))
        << row << ": " << view_.cell(row, shell::kColState);
  EXPECT_EQ(view_.cell(0, shell::kColState), "已连接");

  // The job on box1 goes on through the same connection and arrives whole.
  ASSERT_FALSE(net::writeAll(*d.conn, job.substr(job.size() / 2)));
  d.conn->closeWrite();
  ASSERT_TRUE(box.waitEnded(9100, conns + 1, 60s));
  bool whole = false;
  for (const auto& r : box.received(9100))
    whole |= r.bytes == job.size() && r.crc == testsupport::crc32Of(job);
  EXPECT_TRUE(whole) << "the job on the unchanged device was cut";
  d.conn->close();

  // A reload of the same file changes nothing: no device stops or starts.
  testsupport::LogCapture log;
  ui([&] { st = ctl_->reloadConfig(); });
  ctl_->waitReloadApplied(st.applyTicket);
  EXPECT_FALSE(log.contains("reload: device")) << "a device was stopped or started";
  EXPECT_FALSE(log.contains("agentCore.Start"));
  EXPECT_EQ(view_.cell(0, shell::kColState), "已连接");
}
