// A reload of the running headless agent, as a real process against the test broker and
// the simulated box (in this process): through "nordwick-ctl reload" and through SIGHUP.
// A device removed from the file stops listening, an added one starts and carries a job,
// a changed one starts again on its new local port, and a job that an unchanged device
// carries during the reload arrives whole. And the control pipe answers a request that
// comes while a large file is still being loaded with the device, not "device not found".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "core/forward.h"
#include "net/socket.h"
#include "session/pipe.h"
#include "support/settings.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/headless_agent.h"

using namespace std::chrono_literals;
using testsupport::exitCode;
using testsupport::HeadlessAgent;
using testsupport::waitUntil;

namespace {

bool listening(const std::string& ip, int port) {
  return core::canConnectPort(ip + ":" + std::to_string(port), 2s);
}

// How the reload reaches the agent.
enum class Trigger { Ctl, Sighup };

class AgentReload : public ::testing::TestWithParam<Trigger> {
 protected:
  void SetUp() override {
    env_ = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env_) << "no test deployment";
    agent_.settings(R"(, "brokerZone": ")" + env_->zone + R"(", "caFile": ")" + env_->pki.caFile +
                    "\"");
    ASSERT_FALSE(env_->box->addWebPort(8080));  // the start's dial of box port 80
    for (const char* id : {"box1", "box2", "box3", "box4"}) {
      peers::BrokerDevice d;
      d.password = "pw";
      d.boxHost = env_->box->host();
      d.portRemap = {{80, 8080}};
      env_->broker->setDevice(id, d);
    }
  }

  // A started device whose port map stands as given (no box probe), broker path only.
  config::ProxyInfoT entry(const std::string& id, int host, std::map<int, int> ports) {
    config::ProxyInfoT e;
    e.DeviceId = id;
    e.DeviceKey = "pw";
    e.ConnectPolicy = "keepalive";
    e.LocalIp = testsupport::loopbackHost(host);
    e.WebPort = 28000;
    e.DisableP2P = true;
    e.PortChecked = true;
    e.Mems = 65536;
    e.OverviewJson = "{}";
    e.PortMap = std::move(ports);
    return e;
  }

  void writeConfig(std::vector<config::ProxyInfoT> list) {
    config::AgentConfigT cfg;
    cfg.ProxyList = std::move(list);
    ASSERT_FALSE(config::saveConfig(agent_.configPath(), cfg));
  }

  std::string brokerHost() const {
    return env_->broker->addr().substr(0, env_->broker->addr().rfind(':'));
  }

  // Sends a whole job to ip:port and waits until the box has it on boxPort byte for byte
  // (other connections of the port may stay open meanwhile).
  testing::AssertionResult deliver(const std::string& ip, int port, int boxPort,
                                   const std::string& data) {
    net::DialResult d = net::dialTcp(ip + ":" + std::to_string(port), net::deadlineAfter(30s));
    if (d.err) return testing::AssertionFailure() << "cannot connect: " << d.err.text;
    if (net::Error e = net::writeAll(*d.conn, data))
      return testing::AssertionFailure() << "sending failed: " << e.text;
    d.conn->close();
    if (arrived(boxPort, data)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the box did not get the job whole\n" << agent_.log();
  }

  // Waits until a connection that ended at the box brought exactly data.
  bool arrived(int boxPort, const std::string& data) {
    const uint32_t crc = testsupport::crc32Of(data);
    return waitUntil(
        [&] {
          for (const auto& r : env_->box->received(boxPort))
            if (r.ended && r.bytes == data.size() && r.crc == crc) return true;
          return false;
        },
        120s);
  }

  std::unique_ptr<testsupport::BrokerEnv> env_;
  HeadlessAgent agent_;
};

}  // namespace

TEST_P(AgentReload, AppliesTheFileToTheRunningDevices) {
  const std::string ip1 = testsupport::loopbackHost(70), ip2 = testsupport::loopbackHost(71),
                    ip3 = testsupport::loopbackHost(72), ip4 = testsupport::loopbackHost(73);
  const auto box1 = entry("box1", 70, {{9100, 9100}});
  writeConfig({box1, entry("box2", 71, {{9100, 9100}}), entry("box3", 72, {{9100, 9100}})});
  agent_.start(brokerHost());
  ASSERT_TRUE(waitUntil(
      [&] { return agent_.ended() || agent_.log().find("agent ready") != std::string::npos; },
      120s))
      << agent_.log();
  ASSERT_FALSE(agent_.ended()) << agent_.log();
  for (const std::string& ip : {ip1, ip2, ip3}) ASSERT_TRUE(listening(ip, 9100)) << ip << agent_.log();

  // A job on box1, half sent when the file is reloaded.
  peers::SimBox& box = *env_->box;
  const std::string job = testsupport::randomBytes(4u << 20, 21);
  const uint64_t atBox = box.totalBytes(9100);
  net::DialResult slow = net::dialTcp(ip1 + ":9100", net::deadlineAfter(30s));
  ASSERT_FALSE(slow.err) << slow.err.text;
  ASSERT_FALSE(net::writeAll(*slow.conn, job.substr(0, job.size() / 2)));
  ASSERT_TRUE(box.waitBytes(9100, atBox + job.size() / 2, 60s));

  // box2 leaves the file, box3 moves to local port 9105 (still box port 9100), box4 comes.
  writeConfig({box1, entry("box3", 72, {{9105, 9100}}), entry("box4", 73, {{9100, 9100}})});
  if (GetParam() == Trigger::Ctl) {
    testsupport::ChildProcess ctl;
    ASSERT_FALSE(ctl.start({testsupport::ctlExe(), "reload"}));
    std::string line, out;
    while (ctl.readLine(line, 60s)) out += line + "\n";
    EXPECT_EQ(exitCode(ctl.wait(60s)), 0) << out;
    EXPECT_EQ(out, "ok: ok\n");
    // The answer comes once the removed device has stopped.
    EXPECT_FALSE(listening(ip2, 9100));
  } else {
    ASSERT_EQ(::kill(agent_.pid(), SIGHUP), 0);
  }

  // box2: its listener is closed and a job to it is refused.
  ASSERT_TRUE(waitUntil([&] { return !listening(ip2, 9100); }, 60s)) << agent_.log();
  net::DialResult refused = net::dialTcp(ip2 + ":9100", net::deadlineAfter(30s));
  EXPECT_TRUE(refused.err.is(net::ErrKind::Refused)) << refused.err.text;
  // box3 starts again on its new port, box4 starts: both carry a job to the box.
  ASSERT_TRUE(
      waitUntil([&] { return listening(ip3, 9105) && listening(ip4, 9100); }, 120s))
      << agent_.log();
  EXPECT_FALSE(listening(ip3, 9100));
  EXPECT_TRUE(deliver(ip3, 9105, 9100, testsupport::randomBytes(256u << 10, 22)));
  EXPECT_TRUE(deliver(ip4, 9100, 9100, testsupport::randomBytes(256u << 10, 23)));

  // The job on box1 goes on through the same connection and arrives whole.
  ASSERT_FALSE(net::writeAll(*slow.conn, job.substr(job.size() / 2)));
  slow.conn->close();
  EXPECT_TRUE(arrived(9100, job)) << "the job on the unchanged device was cut\n" << agent_.log();
  EXPECT_TRUE(listening(ip1, 9100));

  EXPECT_EQ(agent_.stop(), 0);
}

namespace {
std::string triggerName(const ::testing::TestParamInfo<Trigger>& t) {
  return t.param == Trigger::Ctl ? "NordwickCtl" : "Sighup";
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Trigger, AgentReload, ::testing::Values(Trigger::Ctl, Trigger::Sighup),
                         triggerName);

// A request that reaches the control pipe while the file (1,000 devices, 20 MB) is still
// being loaded waits for the load and finds its device: the first answer this process
// gets from the agent is never "device not found".
TEST(AgentPipeAtStart, RequestsDuringTheFirstLoadFindTheirDevice) {
  HeadlessAgent agent;
  config::AgentConfigT cfg;
  cfg.ProxyList.emplace();
  const std::string remark(20000, 'r');
  for (int i = 0; i < 1000; ++i) {
    config::ProxyInfoT e;
    e.DeviceId = "box" + std::to_string(i);
    e.DeviceKey = "pw";
    e.ConnectPolicy = "on_demand";  // nothing starts or dials
    e.LocalIp = "127.8.8.1";
    e.WebPort = 28000 + i;
    e.Remark = remark;
    cfg.ProxyList->push_back(e);
  }
  ASSERT_FALSE(config::saveConfig(agent.configPath(), cfg));
  agent.start("127.0.0.1", {"-stop"});

  const std::string ask =
      R"({"cmd":"query_device_state","params":{"deviceId":"box999"},"id":"1"})"
      "\n";
  std::string reply;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (agent.ended()) return true;
        auto [r, err] = session::pipeRequest(session::kControlPipe, ask, 60s);
        if (err) return false;  // not listening yet
        reply = r;
        return true;
      },
      120s));
  ASSERT_FALSE(agent.ended()) << agent.log();
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_TRUE(j.is_object()) << reply;
  EXPECT_EQ(j["ret"].value("code", -1), 0) << reply;
  EXPECT_EQ(j["ret"]["data"].value("connectPolicy", ""), "on_demand") << reply;
  EXPECT_EQ(agent.stop(), 0);
}
