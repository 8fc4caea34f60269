// The broker link against a TLS server we did not write: stunnel (OpenSSL) terminates
// TLS in front of a plain test broker, with its defaults, which include TLS 1.3 session
// tickets right after the handshake, as most production brokers (OpenSSL, Go) send them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/broker.h"
#include "core/forward.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

using namespace core;
using namespace std::chrono_literals;

namespace {

class StunnelBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string stunnel = testsupport::findProgram("stunnel4");
    if (stunnel.empty()) stunnel = testsupport::findProgram("stunnel");
    if (stunnel.empty()) GTEST_SKIP() << "stunnel4 not installed (scripts/setup.sh installs it)";
    env_ = testsupport::makeBrokerEnv();
    ASSERT_TRUE(env_);
    setBrokerConnTimeout(10s);

    // The broker's own service behind the TLS terminator.
    plain_ = env_->startPlainBroker(3);
    ASSERT_TRUE(plain_);

    std::string front = testsupport::loopbackHost(4);
    std::string conf = env_->dir + "/stunnel.conf";
    std::ofstream(conf) << "foreground = yes\npid =\noutput = " << env_->dir
                        << "/stunnel.log\n[broker]\naccept = " << front
                        << ":9999\nconnect = " << plain_->addr()
                        << "\ncert = " << env_->pki.certFile << "\nkey = " << env_->pki.keyFile
                        << "\n";
    ASSERT_FALSE(stunnel_.start({stunnel, conf}));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return canConnectPort(front + ":9999", std::chrono::milliseconds(200)); }, 30s))
        << "stunnel did not start listening";

    ResolverConfig rc = env_->resolver->config();
    rc.wrapperIpOverride = front;
    link_ =
        std::make_unique<BrokerLink>(env_->link->config(), std::make_shared<BrokerResolver>(rc));
  }

  std::unique_ptr<testsupport::BrokerEnv> env_;
  std::unique_ptr<peers::TestBroker> plain_;
  testsupport::ChildProcess stunnel_;
  std::unique_ptr<BrokerLink> link_;
};

}  // namespace

TEST_F(StunnelBroker, DialRelaysTwentyMegabytesByteExactAndResumes) {
  DialResult r = link_->dialRemote("box1", "pw", 7000, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  EXPECT_FALSE(r.tlsResumed);
  const std::string data = testsupport::randomBytes(20 << 20, 8);
  std::thread writer([&] { EXPECT_FALSE(net::writeAll(*r.conn, data)); });
  std::string back(data.size(), '\0');
  net::Error readErr = net::readFull(*r.conn, back.data(), back.size());
  writer.join();
  ASSERT_FALSE(readErr) << readErr.text;
  EXPECT_TRUE(back == data);
  r.conn->close();

  // The next dial resumes the session from OpenSSL's ticket, and a print job arrives.
  r = link_->dialRemote("box1", "pw", 9100, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  EXPECT_TRUE(r.tlsResumed);
  const std::string job = testsupport::randomBytes(3 << 20, 9);
  ASSERT_FALSE(net::writeAll(*r.conn, job));
  r.conn->close();
  ASSERT_TRUE(env_->box->waitEnded(9100, 1, 60s));
  auto got = env_->box->received(9100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].crc, testsupport::crc32Of(job));

  auto lines = plain_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].target, "tcp://box1:pw@0.0.0.0:9100");
}

// A start-all through OpenSSL: dials released at once share the first one's session
// from OpenSSL's tickets, and every one is a working relay.
TEST_F(StunnelBroker, DialsAtOnceResumeTheFirstDialsSession) {
  constexpr int kDials = 12;
  testsupport::DialsAtOnce d = testsupport::dialAtOnce(*link_, "box1", "pw", 7000, kDials);
  EXPECT_EQ(d.ok, kDials);
  EXPECT_GE(d.fullHandshakes, 1);
  EXPECT_LE(d.fullHandshakes, 3);
}

// Ends of the stream through OpenSSL: the agent's close_notify ends the stream toward
// the box while the box's answer still comes back whole, and OpenSSL's own close_notify
// after the box ended reads as the orderly end.
TEST_F(StunnelBroker, AnswerAfterTheAgentsEndArrivesAndOpenSslsEndIsClean) {
  DialResult r = link_->dialRemote("box1", "pw", 7000, false, "");
  ASSERT_EQ(r.state, "ok") << r.err.text;
  const std::string data = testsupport::randomBytes(2 << 20, 10);
  r.conn->setReadDeadline(net::deadlineAfter(60s));
  testsupport::HalfCloseExchange x = testsupport::sendEndAndReadBack(*r.conn, data);
  EXPECT_FALSE(x.writeErr) << x.writeErr.text;
  EXPECT_TRUE(x.end.is(net::ErrKind::Eof)) << x.end.str();
  EXPECT_EQ(x.back.size(), data.size());
  EXPECT_TRUE(x.back == data);
  r.conn->close();
}
