// The broker handshake end to end over real TLS on loopback: relays, refusals, strict
// acknowledgement parsing, bytes right after the acknowledgement, wrong certificates.
#include "core/broker.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/logger.h"
#include "tests/testsupport/fixtures.h"

using namespace core;
using namespace std::chrono_literals;
using peers::BrokerAnswer;

TEST(ConnectLine, TargetsAndRequestText) {
  EXPECT_EQ(connectTarget("dev", "pw", 631, true, ""),
            "tcp://dev:pw@0.0.0.0:631?txCompress=flate&rxCompress=br");
  EXPECT_EQ(connectTarget("dev", "pw", 9100, false, ""), "tcp://dev:pw@0.0.0.0:9100");
  EXPECT_EQ(connectTarget("dev", "pw", 80, true, "p2p"), "p2p://dev:pw@0.0.0.0");
  setClientVersion("1.2.3");
  EXPECT_EQ(
      connectRequestJson("tcp://a<b>&c:pw@0.0.0.0:80", "guid"),
      "{\"client\":\"zuduzev-1.2.3\",\"target\":\"tcp://a\\u003cb\\u003e\\u0026c:pw@0.0.0.0:80\","
      "\"uuid\":\"guid\",\"version\":1}");
  EXPECT_EQ(maskTarget("tcp://dev:secret@0.0.0.0:80", "secret"), "tcp://dev:******@0.0.0.0:80");
}

TEST(ConnectLine, RefusalTableInOrder) {
  struct Case {
    std::string code, msg;
    StateT want;
  } cases[] = {
      {"500", "server id not found", "boxOfflineNotExist"},
      {"500", "device not found", "boxOfflineNotExist"},
      {"404", "password not match", "boxPasswordErr"},  // message rules before code rules
      {"401", "whatever", "boxBanned"},
      {"404", "gone", "boxOfflineNotExist"},
      {"406", "dial: connection refused", "portInvalid"},
      // The code rows 3 and 4 come before the substring row, row 5 before row 7.
      {"401", "dial: connection refused", "boxBanned"},
      {"404", "dial tcp 127.0.0.1:9100: connection refused", "boxOfflineNotExist"},
      {"400", "connection refused", "portInvalid"},
      {"500", "Connection Refused", "unknownErr"},  // the substring test is case-sensitive
      {"406", "", "boxNonRemote"},
      {"500", "此设备不支持云", "boxNonRemote"},
      {"400", "old client", "boxBadVersion"},
      {"403", "Password Not Match", "unknownErr"},  // exact, case-sensitive
      {"999", "", "unknownErr"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyRefusal(c.code, c.msg), c.want) << c.code << " " << c.msg;
}

TEST(ConnectLine, AcknowledgementIsParsedStrictly) {
  WrapperConnAck ack;
  ASSERT_FALSE(
      parseConnAck(R"({"code":"0","msg":"","totalTx":12,"periodRx":34,"version":"2.1",)"
                   R"("premiumTime":"2024-03-05T14:07:09.5+08:00","p2pEnable":true,"extra":[1]})",
                   ack));
  EXPECT_EQ(ack.code, "0");
  EXPECT_EQ(ack.info.TotalTx, 12);
  EXPECT_EQ(ack.info.PeriodRx, 34);
  EXPECT_EQ(ack.info.CloudVersion, "2.1");
  EXPECT_TRUE(ack.info.P2PEnable);
  EXPECT_EQ(ack.info.PremiumTime,
            SysTime(std::chrono::seconds(1709618829)) + std::chrono::milliseconds(500));
  // The broker's zero time means "none".
  ASSERT_FALSE(parseConnAck(R"({"code":"0","premiumTime":"0001-01-01T00:00:00Z"})", ack));
  EXPECT_EQ(ack.info.PremiumTime, SysTime{});
  // Times in range: each field its own digits, the calendar's days, an offset.
  struct TimeCase {
    const char* text;
    int64_t unixSeconds;
  };
  for (const TimeCase& c :
       {TimeCase{"2024-02-29T23:59:59Z", 1709251199}, TimeCase{"2023-12-31t00:00:00z", 1703980800},
        TimeCase{"2000-01-01T00:00:00-01:30", 946690200}}) {
    ASSERT_FALSE(parseConnAck(std::string(R"({"code":"0","premiumTime":")") + c.text + "\"}", ack))
        << c.text;
    EXPECT_EQ(ack.info.PremiumTime, SysTime(std::chrono::seconds(c.unixSeconds))) << c.text;
  }
  const char* badTimes[] = {
      "2024-01-01T-1:00:00Z",      "+024-01-01T00:00:00Z",      "2024-02-31T00:00:00Z",
      "2023-02-29T00:00:00Z",      "2024-04-31T00:00:00Z",      "2024-01-01T00:00:60Z",
      "2024-01-01T24:00:00Z",      "2024-1-01T00:00:00Z",       "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00+ 1:00", "2024-01-01T00:00:00+01:-1", "2024-01-01T00:00:00",
      "2024-01-01T00:00:00.Z",     " 2024-01-01T00:00:00Z",     "2024-01-01T00:00:0"};
  for (const char* t : badTimes) {
    EXPECT_TRUE(parseConnAck(std::string(R"({"code":"0","premiumTime":")") + t + "\"}", ack)) << t;
  }
  const char* bad[] = {R"({"code":0})",
                       R"({"code":"0","premiumTime":"2024-03-05"})",
                       R"({"code":"0","totalTx":"12"})",
                       R"({"code":"0","totalTx":1.5})",
                       R"(["code"])",
                       "not json",
                       R"({"code":"0")"};
  for (const char* line : bad) EXPECT_TRUE(parseConnAck(line, ack)) << line;
  // Unknown keys are skipped, but not parsed at any depth.
  EXPECT_FALSE(parseConnAck(
      R"({"code":"0","extra":)" + std::string(100, '[') + std::string(100, ']') + "}", ack));
  EXPECT_TRUE(parseConnAck(
      R"({"code":"0","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", ack));
}

class BrokerDial : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env_);
    setBrokerConnTimeout(10s);
  }
  std::unique_ptr<testsupport::BrokerEnv> env_;
};

TEST_F(BrokerDial, RelaysFiftyMegabytesEachWayByteExact) {
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env_->box->host();
  d.flow.TotalTx = 1000;
  d.flow.CloudVersion = "3.0.1";
  env_->broker->setDevice("box1", d);
  DialResult r = env_->link->dialRemote("box1", "pw", 7000, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  ASSERT_TRUE(r.conn);
  EXPECT_EQ(r.info.TotalTx, 1000);
  EXPECT_EQ(r.info.CloudVersion, "3.0.1");

  const std::string data = testsupport::randomBytes(50 << 20, 42);
  std::thread writer([&] { EXPECT_FALSE(net::writeAll(*r.conn, data)); });
  std::string back(data.size(), '\0');
  EXPECT_FALSE(net::readFull(*r.conn, back.data(), back.size()));
  writer.join();
  EXPECT_EQ(testsupport::crc32Of(back), testsupport::crc32Of(data));
  EXPECT_TRUE(back == data);
  r.conn->close();

  auto lines = env_->broker->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "tcp://box1:pw@0.0.0.0:7000");
  EXPECT_EQ(lines[0].version, 1);
  EXPECT_EQ(lines[0].uuid, "0123abcd-0000-4000-8000-00000000abcd");
  EXPECT_EQ(lines[0].client.rfind("zuduzev-", 0), 0u);
}

// The test broker hands out TLS 1.3 session tickets, as most brokers do: the second
// dial resumes the first one's session, and each is a working relay.
TEST_F(BrokerDial, SecondDialResumesTheTlsSession) {
  env_->addDevice("box1", "pw");
  for (int i = 0; i < 3; ++i) {
    DialResult r = env_->link->dialRemote("box1", "pw", 7000, false, "");
    ASSERT_EQ(r.state, "ok") << r.err.text;
    EXPECT_EQ(r.tlsResumed, i > 0) << "dial " << i;
    ASSERT_FALSE(net::writeAll(*r.conn, std::string("echo")));
    char b[4];
    ASSERT_FALSE(net::readFull(*r.conn, b, 4));
    r.conn->close();
  }
  BrokerConfig bc = env_->link->config();
  bc.resumeSessions = false;
  BrokerLink fresh(bc, env_->resolver);
  DialResult r = fresh.dialRemote("box1", "pw", 7000, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  EXPECT_FALSE(r.tlsResumed);
  r.conn->close();
}

// A start-all dials the broker for every device at once: one full handshake, the other
// dials wait for its session and resume it, instead of a full handshake each.
TEST_F(BrokerDial, DialsAtOnceShareTheFirstHandshakesSession) {
  env_->addDevice("box1", "pw");
  BrokerLink fresh(env_->link->config(), env_->resolver);
  constexpr int kDials = 16;
  testsupport::DialsAtOnce d = testsupport::dialAtOnce(fresh, "box1", "pw", 7000, kDials);
  EXPECT_EQ(d.ok, kDials);
  // One, or a few more when a waiting dial gave up on a slow first one (loaded machine).
  EXPECT_GE(d.fullHandshakes, 1);
  EXPECT_LE(d.fullHandshakes, 3);
}

TEST_F(BrokerDial, PrintJobReachesTheBoxPort) {
  env_->addDevice("box1", "pw");
  DialResult r = env_->link->dialRemote("box1", "pw", 9100, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  const std::string job = testsupport::randomBytes(3 << 20, 1);
  ASSERT_FALSE(net::writeAll(*r.conn, job));
  r.conn->close();
  ASSERT_TRUE(env_->box->waitEnded(9100, 1, 60s));
  auto got = env_->box->received(9100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, job.size());
  EXPECT_EQ(got[0].crc, testsupport::crc32Of(job));
}

TEST_F(BrokerDial, EveryRefusalGivesItsStateAndLeavesTheConnectionOpen) {
  struct Case {
    std::string code, msg;
    StateT want;
  } cases[] = {
      {"404", "server id not found", "boxOfflineNotExist"},
      {"404", "device not found", "boxOfflineNotExist"},
      {"403", "password not match", "boxPasswordErr"},
      {"401", "banned", "boxBanned"},
      {"404", "offline", "boxOfflineNotExist"},
      {"502", "dial tcp: connection refused", "portInvalid"},
      {"406", "no remote", "boxNonRemote"},
      {"500", "此设备不支持云", "boxNonRemote"},
      {"400", "too old", "boxBadVersion"},
      {"418", "teapot", "unknownErr"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "ref" + std::to_string(i++);
    peers::BrokerDevice d;
    d.password = "pw";
    d.answer = BrokerAnswer::Refuse;
    d.code = c.code;
    d.msg = c.msg;
    d.flow.TotalTx = 99;  // never copied on a refusal
    env_->broker->setDevice(id, d);
    DialResult r = env_->link->dialRemote(id, "pw", 9100, false, "");
    EXPECT_EQ(r.state, c.want) << c.code << " " << c.msg;
    EXPECT_EQ(r.err.text, c.msg);
    EXPECT_EQ(r.info.TotalTx, 0);
    ASSERT_TRUE(r.conn);  // the caller owns the refused connection
    r.conn->close();
  }
}

TEST_F(BrokerDial, BrokerSideChecksGiveTheirStates) {
  env_->addDevice("box1", "right");
  EXPECT_EQ(env_->link->dialRemote("box1", "wrong", 9100, false, "").state, "boxPasswordErr");
  EXPECT_EQ(env_->link->dialRemote("nobody", "x", 9100, false, "").state, "boxOfflineNotExist");
  // A box port that refuses: the broker's refusal text names it.
  DialResult r = env_->link->dialRemote("box1", "right", 9555, false, "");
  EXPECT_EQ(r.state, "portInvalid") << r.err.text;
  if (r.conn) r.conn->close();
}

TEST_F(BrokerDial, BadAcknowledgementsEndAsConnBoxFail) {
  setBrokerConnTimeout(1500ms);  // bounds the silent broker case
  BrokerAnswer answers[] = {BrokerAnswer::NumericCode, BrokerAnswer::BadTime,
                            BrokerAnswer::Oversize,    BrokerAnswer::Garbage,
                            BrokerAnswer::CloseEarly,  BrokerAnswer::HugeLine,
                            BrokerAnswer::Silent};
  int i = 0;
  for (BrokerAnswer a : answers) {
    std::string id = "bad" + std::to_string(i++);
    env_->addDevice(id, "pw", a);
    auto t0 = net::Clock::now();
    DialResult r = env_->link->dialRemote(id, "pw", 9100, false, "");
    EXPECT_EQ(r.state, "connBoxFail") << id << ": " << r.err.text;
    EXPECT_FALSE(r.conn);
    EXPECT_TRUE(r.err);
    EXPECT_LT(net::Clock::now() - t0, 20s);  // bounded by the time limit, never a hang
  }
}

// The 4096-byte limit includes the newline: a line that has not ended by then is refused
// whole, so that neither it nor its newline can leak into the stream.
TEST_F(BrokerDial, AcknowledgementLimitIncludesTheNewline) {
  struct Case {
    size_t length;
    StateT want;
  } cases[] = {{4094, "ok"}, {4095, "ok"}, {4096, "connBoxFail"}, {4097, "connBoxFail"}};
  for (const Case& c : cases) {
    peers::BrokerDevice d;
    d.password = "pw";
    d.answer = BrokerAnswer::ExactLength;
    d.ackLength = c.length;
    std::string id = "len" + std::to_string(c.length);
    env_->broker->setDevice(id, d);
    DialResult r = env_->link->dialRemote(id, "pw", 9100, false, "");
    EXPECT_EQ(r.state, c.want) << c.length << ": " << r.err.text;
    if (r.conn) {
      // Nothing of the line is left for the stream.
      r.conn->setReadDeadline(net::deadlineAfter(200ms));
      char b[1];
      net::IoResult rr = r.conn->read(b, 1);
      EXPECT_TRUE(rr.err.is(net::ErrKind::Timeout)) << c.length << ": got a byte " << int(b[0]);
      r.conn->close();
    } else {
      EXPECT_NE(c.want, "ok");
    }
  }
}

// The TLS handshake and the connect line share one time limit: the line's deadline is
// the handshake's, not a fresh one.
TEST_F(BrokerDial, HandshakeAndConnectLineShareOneTimeLimit) {
  env_->addDevice("box1", "pw");
  struct Recorder : net::ForwardingConn {
    Recorder(net::ConnPtr inner, std::vector<net::TimePoint>& seen, std::mutex& mu)
        : ForwardingConn(std::move(inner)), seen_(seen), mu_(mu) {}
    void setWriteDeadline(net::TimePoint t) override {
      if (t != net::kNoDeadline) {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(t);
      }
      inner_->setWriteDeadline(t);
    }
    std::vector<net::TimePoint>& seen_;
    std::mutex& mu_;
  };
  std::vector<net::TimePoint> seen;
  std::mutex mu;
  BrokerConfig bc = env_->link->config();
  bc.wrapSocket = [&](net::ConnPtr c) { return std::make_shared<Recorder>(c, seen, mu); };
  BrokerLink link(bc, env_->resolver);
  DialResult r = link.dialRemote("box1", "pw", 9100, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  std::vector<net::TimePoint> dial;
  {
    std::lock_guard<std::mutex> lk(mu);
    dial = seen;
  }
  r.conn->close();
  ASSERT_GE(dial.size(), 2u);  // the handshake's and the connect line's
  for (net::TimePoint t : dial) EXPECT_EQ(t, dial.front());
}

TEST_F(BrokerDial, AcceptanceWithoutNewlineBeforeCloseStillCounts) {
  env_->addDevice("box1", "pw", BrokerAnswer::NoNewline);
  DialResult r = env_->link->dialRemote("box1", "pw", 9100, false, "");
  EXPECT_EQ(r.state, "ok") << r.err.text;
  ASSERT_TRUE(r.conn);
  char b[4];
  EXPECT_TRUE(r.conn->read(b, sizeof(b)).err);  // and the stream has ended
  r.conn->close();
}

TEST_F(BrokerDial, BytesRightAfterTheAcknowledgementReachTheCaller) {
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env_->box->host();
  d.answer = BrokerAnswer::ExtraAfterAck;
  d.extra = "HELLO-FROM-BOX";
  env_->broker->setDevice("box1", d);
  DialResult r = env_->link->dialRemote("box1", "pw", 7000, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  std::string got(d.extra.size(), '\0');
  ASSERT_FALSE(net::readFull(*r.conn, got.data(), got.size()));
  EXPECT_EQ(got, d.extra);
  // And the relay carries on behind them.
  ASSERT_FALSE(net::writeAll(*r.conn, std::string("ping")));
  char b[4];
  ASSERT_FALSE(net::readFull(*r.conn, b, 4));
  EXPECT_EQ(std::string(b, 4), "ping");
  r.conn->close();
}

TEST_F(BrokerDial, WrongCertificateFailsTheDial) {
  env_->addDevice("box1", "pw");
  peers::TestPki other;
  ASSERT_FALSE(peers::makeTestPki(env_->dir + "/other", {"wp.print.test"}, {}, other, "Other CA"));
  BrokerConfig bc = env_->link->config();
  bc.caFile = other.caFile;
  BrokerLink untrusting(bc, env_->resolver);
  DialResult r = untrusting.dialRemote("box1", "pw", 9100, false, "");
  EXPECT_EQ(r.state, "connBoxFail");
  EXPECT_TRUE(r.err.is(net::ErrKind::Tls)) << r.err.text;

  // A certificate for another name fails the same way.
  ResolverConfig rc = env_->resolver->config();
  rc.zone = "elsewhere.test";
  BrokerLink wrongName(env_->link->config(), std::make_shared<BrokerResolver>(rc));
  r = wrongName.dialRemote("box1", "pw", 9100, false, "");
  EXPECT_EQ(r.state, "connBoxFail");
  EXPECT_EQ(env_->broker->relays(), 0);
}

TEST_F(BrokerDial, NoBrokerListeningIsConnBrokerFail) {
  ResolverConfig rc = env_->resolver->config();
  rc.wrapperIpOverride = testsupport::loopbackHost(77);  // nothing listens there
  BrokerLink link(env_->link->config(), std::make_shared<BrokerResolver>(rc));
  DialResult r = link.dialRemote("box1", "pw", 9100, false, "");
  EXPECT_EQ(r.state, "connBrokerFail");
  EXPECT_TRUE(r.err.is(net::ErrKind::Refused)) << r.err.text;
}

TEST_F(BrokerDial, Ipv6BrokerAddressIsDialledInBrackets) {
  peers::TestBroker v6("::1", {env_->pki.certFile, env_->pki.keyFile},
                       20000 + static_cast<int>(getpid() % 20000));
  if (v6.start()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env_->box->host();
  v6.setDevice("box1", d);
  ResolverConfig rc = env_->resolver->config();
  rc.wrapperIpOverride = "::1";
  BrokerConfig bc = env_->link->config();
  bc.port = 20000 + static_cast<int>(getpid() % 20000);
  BrokerLink link(bc, std::make_shared<BrokerResolver>(rc));
  DialResult r = link.dialRemote("box1", "pw", 9100, false, "");
  EXPECT_EQ(r.state, "ok") << r.err.text;
  if (r.conn) r.conn->close();
}

TEST_F(BrokerDial, DebugLinesMaskThePassword) {
  env_->addDevice("box1", "s3cr3t-pw");
  logx::setDebugEnabled(true);
  testsupport::LogCapture logs;
  DialResult r = env_->link->dialRemote("box1", "s3cr3t-pw", 9100, false, "");
  logx::setDebugEnabled(false);
  ASSERT_EQ(r.state, "ok");
  r.conn->close();
  EXPECT_TRUE(logs.contains("sendJSON connect:"));
  EXPECT_TRUE(logs.contains("connack:"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("s3cr3t-pw"), std::string::npos) << l;
}
