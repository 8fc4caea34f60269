// The device list from the command line, against the real headless agent, the test
// broker and the simulated box: a device added with nordwick-ctl alone (its password on
// standard input) carries a job, shows in "list --json", moves to another local port
// with "set" (and the next job goes there), and "remove" closes its listeners. Refused
// edits answer with what is wrong, never with "ok".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "core/forward.h"
#include "net/socket.h"
#include "tests/testsupport/headless_agent.h"

using namespace std::chrono_literals;
using testsupport::exitCode;
using testsupport::HeadlessAgent;
using testsupport::waitUntil;

namespace {

constexpr const char* kPassword = "Pw-7f3c9e1b-only-on-stdin";

bool listening(const std::string& ip, int port) {
  return core::canConnectPort(ip + ":" + std::to_string(port), 2s);
}

struct CtlRun {
  int status = -1;
  std::string out;
};

CtlRun ctl(std::vector<std::string> args, const std::string* input = nullptr) {
  args.insert(args.begin(), testsupport::ctlExe());
  testsupport::ChildProcess p;
  CtlRun r;
  if (p.start(args, input)) return r;
  std::string line;
  while (p.readLine(line, 120s)) r.out += line + "\n";
  r.status = exitCode(p.wait(120s));
  return r;
}

class CtlDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env_) << "no test deployment";
    agent_.settings(R"(, "brokerZone": ")" + env_->zone + R"(", "caFile": ")" + env_->pki.caFile +
                    "\"");
    ASSERT_FALSE(env_->box->addWebPort(8080));  // the box probe's requests
    peers::BrokerDevice d;
    d.password = kPassword;
    d.boxHost = env_->box->host();
    d.portRemap = {{80, 8080}};
    env_->broker->setDevice("box1", d);
    config::AgentConfigT empty;
    empty.ProxyList.emplace();
    ASSERT_FALSE(config::saveConfig(agent_.configPath(), empty));
    const std::string addr = env_->broker->addr();
    agent_.start(addr.substr(0, addr.rfind(':')));
    ASSERT_TRUE(waitUntil(
        [&] { return agent_.ended() || agent_.log().find("agent ready") != std::string::npos; },
        120s))
        << agent_.log();
    ASSERT_FALSE(agent_.ended()) << agent_.log();
  }
  void TearDown() override {
    // The password reaches neither the log nor the listing.
    EXPECT_EQ(agent_.log().find(kPassword), std::string::npos) << agent_.log();
  }

  testing::AssertionResult deliver(const std::string& ip, int port, int boxPort,
                                   const std::string& data) {
    net::DialResult d = net::dialTcp(ip + ":" + std::to_string(port), net::deadlineAfter(30s));
    if (d.err) return testing::AssertionFailure() << "cannot connect: " << d.err.text;
    if (net::Error e = net::writeAll(*d.conn, data))
      return testing::AssertionFailure() << "sending failed: " << e.text;
    d.conn->close();
    const uint32_t crc = testsupport::crc32Of(data);
    bool ok = waitUntil(
        [&] {
          for (const auto& r : env_->box->received(boxPort))
            if (r.ended && r.bytes == data.size() && r.crc == crc) return true;
          return false;
        },
        120s);
    if (ok) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the box did not get the job whole\n" << agent_.log();
  }

  nlohmann::json listed() {
    CtlRun r = ctl({"--json", "list"});
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (r.status != 0 || !j.is_object()) return nlohmann::json();
    return j["ret"]["data"]["devices"];
  }

  std::unique_ptr<testsupport::BrokerEnv> env_;
  HeadlessAgent agent_;
};

bool hasPort(const nlohmann::json& dev, int box, int local) {
  for (const auto& p : dev["ports"])
    if (p.value("box", 0) == box && p.value("local", 0) == local) return true;
  return false;
}

TEST_F(CtlDevices, AddListSetRemove) {
  const std::string ip = testsupport::loopbackHost(80);
  const std::string pw = std::string(kPassword) + "\n";
  CtlRun add = ctl({"add", "box1", "-", "--local-ip", ip, "--port", "80:28000", "--port", "9100",
                    "--no-direct", "--remark", "front desk"},
                   &pw);
  ASSERT_EQ(add.status, 0) << add.out << agent_.log();
  EXPECT_EQ(add.out, "ok: ok (state ok)\n");
  // The reply comes once the device's start has finished.
  ASSERT_TRUE(listening(ip, 9100)) << agent_.log();
  EXPECT_TRUE(deliver(ip, 9100, 9100, testsupport::randomBytes(256u << 10, 31)));

  nlohmann::json devices = listed();
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  const nlohmann::json& d = devices[0];
  EXPECT_EQ(d.value("deviceId", ""), "box1");
  EXPECT_EQ(d.value("remark", ""), "front desk");
  EXPECT_EQ(d.value("connectPolicy", ""), "keepalive");
  EXPECT_EQ(d.value("connState", ""), "started");
  EXPECT_EQ(d.value("path", ""), "broker");
  EXPECT_EQ(d.value("localIp", ""), ip);
  EXPECT_TRUE(d.value("disableP2P", false));
  EXPECT_TRUE(hasPort(d, 80, 28000)) << d.dump();
  EXPECT_TRUE(hasPort(d, 9100, 9100)) << d.dump();
  EXPECT_GT(d.value("trafficSent", 0) + d.value("trafficReceived", 0), -1);
  EXPECT_EQ(d.dump().find(kPassword), std::string::npos);
  // The same for a reader: one block per device.
  CtlRun human = ctl({"list"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out.rfind("box1\n  remark: front desk\n  policy: keepalive", 0), 0u) << human.out;
  EXPECT_NE(human.out.find("  local address: " + ip + "\n  ports (box -> local): 80->28000"),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("9100->9100"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("path broker"), std::string::npos) << human.out;
  // Saved: the file holds it too.
  auto [cfg, ok] = config::loadConfig(agent_.configPath());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(cfg.ProxyList && cfg.ProxyList->size() == 1);
  EXPECT_EQ((*cfg.ProxyList)[0].DeviceKey, kPassword);

  // The box's port 9100 moves to local port 9200: the job goes there, 9100 is closed.
  CtlRun set = ctl({"set", "box1", "--port", "9100:9200"});
  ASSERT_EQ(set.status, 0) << set.out << agent_.log();
  ASSERT_TRUE(listening(ip, 9200)) << agent_.log();
  EXPECT_FALSE(listening(ip, 9100));
  EXPECT_TRUE(deliver(ip, 9200, 9100, testsupport::randomBytes(128u << 10, 32)));
  // The box probe of the new start left the port written on the command line alone.
  devices = listed();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(hasPort(devices[0], 9100, 9200)) << devices.dump();
  EXPECT_FALSE(hasPort(devices[0], 9100, 9100)) << devices.dump();

  CtlRun rm = ctl({"remove", "box1"});
  ASSERT_EQ(rm.status, 0) << rm.out;
  // The reply comes once the listeners are closed.
  EXPECT_FALSE(listening(ip, 9200));
  EXPECT_FALSE(listening(ip, 28000));
  EXPECT_TRUE(listed().empty());
  auto [after, ok2] = config::loadConfig(agent_.configPath());
  ASSERT_TRUE(ok2);
  EXPECT_TRUE(!after.ProxyList || after.ProxyList->empty());
  EXPECT_EQ(agent_.stop(), 0);
}

// Refused edits: the status is 1 and the line says what is wrong.
TEST_F(CtlDevices, RefusalsSayWhatIsWrong) {
  const std::string ip = testsupport::loopbackHost(81);
  const std::string pw = std::string(kPassword) + "\n";
  ASSERT_EQ(ctl({"add", "box1", "--password-stdin", "--local-ip", ip, "--policy", "on_demand"}, &pw)
                .status,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"add", "BOX1", "x", "--local-ip", testsupport::loopbackHost(82)},
       "error 2001: device box1 is already in the list (state error)\n"},
      {{"add", "box2", "x", "--local-ip", ip},
       "error 2001: the local address " + ip + " is used by another device (state error)\n"},
      {{"add", "box2", "x", "--local-ip", "8.8.4.4"},
       "error 2001: the local address 8.8.4.4 is neither in 127.0.0.0/8 nor in a network of "
       "this machine's interfaces (state error)\n"},
      {{"add", "bad/id", "x"},
       "error 1002: \"bad/id\" is not a device id (letters, digits, '-', '_' and '.') (state "
       "error)\n"},
      {{"set", "nosuch", "--remark", "x"}, "error 2101: device not found (state error)\n"},
      {{"set", "box1", "--port", "9100:9300", "--port", "9101:9300"},
       "error 1002: local port 9300 is given twice (state error)\n"},
      {{"remove", "nosuch"}, "error 2101: device not found (state error)\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    CtlRun r = ctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  // Nothing of the refused edits was kept.
  nlohmann::json devices = listed();
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_EQ(devices[0].value("connectPolicy", ""), "on_demand");
  EXPECT_EQ(agent_.stop(), 0);
}

}  // namespace
