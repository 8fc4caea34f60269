// Hole punching on loopback: two real punches against each other, and scripted peers
// that play the odd cases (only PUNCH, OK first, a third address, a host name).
#include "p2p/punch.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/udp.h"
#include "tests/testsupport/fixtures.h"

using namespace p2p;
using namespace std::chrono_literals;

namespace {

// A UDP peer driven by the test.
struct Peer {
  explicit Peer(const std::string& ip) {
    net::Error err;
    sock = net::UdpSocket::listen(ip + ":0", err);
    EXPECT_TRUE(sock) << err.text;
  }
  ~Peer() { sock->close(); }
  std::string addr() const { return sock->localAddr(); }
  void send(const std::string& what, const std::string& to) {
    sock->writeTo(what.data(), what.size(), to);
  }
  // The next datagram's payload and source, or "" when none arrives in time.
  std::string recv(std::string* from = nullptr, net::Duration wait = 10s) {
    char buf[256];
    std::string src;
    sock->setReadDeadline(net::deadlineAfter(wait));
    net::IoResult r = sock->readFrom(buf, sizeof(buf), src);
    if (r.err) return "";
    if (from) *from = src;
    return std::string(buf, r.n);
  }
  net::UdpSocketPtr sock;
};

// A free local address on one of this process's loopback IPs.
std::string freeAddr(int hostIndex) {
  net::Error err;
  auto s = net::UdpSocket::listen(testsupport::loopbackHost(hostIndex) + ":0", err);
  std::string a = s->localAddr();
  s->close();
  return a;
}

TEST(UdpPunch, TwoSidesRunningTheSameExchangeBothSucceed) {
  std::string a = freeAddr(1), b = freeAddr(2);
  net::Event cancel;
  net::Error errA, errB;
  std::thread other([&] { errB = UDPPunch(cancel, b, a, 10s); });
  errA = UDPPunch(cancel, a, b, 10s);
  other.join();
  EXPECT_FALSE(errA) << errA.text;
  EXPECT_FALSE(errB) << errB.text;
}

TEST(UdpPunch, APeerThatOnlyPunchesGetsAcksAndTimesOut) {
  Peer peer(testsupport::loopbackHost(2));
  std::string local = freeAddr(1);
  net::Event cancel;
  net::Error err;
  std::thread punch([&] { err = UDPPunch(cancel, local, peer.addr(), 1500ms); });
  std::string from;
  ASSERT_EQ(peer.recv(&from), "PUNCH");
  EXPECT_EQ(from, local);
  for (int i = 0; i < 3; ++i) {
    peer.send("PUNCH", local);
    // Resent probes may come in between; each PUNCH of ours is answered with ACK.
    std::string got;
    do got = peer.recv();
    while (got == "PUNCH");
    EXPECT_EQ(got, "ACK");
  }
  punch.join();
  EXPECT_EQ(err.text, "timeout");
}

TEST(UdpPunch, AnOkFirstSucceedsAfterOneOk) {
  Peer peer(testsupport::loopbackHost(2));
  std::string local = freeAddr(1);
  net::Event cancel;
  net::Error err{net::ErrKind::Other, "not run"};
  std::thread punch([&] { err = UDPPunch(cancel, local, peer.addr(), 10s); });
  ASSERT_EQ(peer.recv(), "PUNCH");
  peer.send("OK", local);
  std::string got;
  do got = peer.recv();
  while (got == "PUNCH");
  EXPECT_EQ(got, "OK");
  punch.join();
  EXPECT_FALSE(err) << err.text;
}

TEST(UdpPunch, AckIsAnsweredWithOk) {
  Peer peer(testsupport::loopbackHost(2));
  std::string local = freeAddr(1);
  net::Event cancel;
  net::Error err;
  std::thread punch([&] { err = UDPPunch(cancel, local, peer.addr(), 10s); });
  ASSERT_EQ(peer.recv(), "PUNCH");
  peer.send("ACK", local);
  std::string got;
  do got = peer.recv();
  while (got == "PUNCH");
  EXPECT_EQ(got, "OK");
  peer.send("OK", local);
  do got = peer.recv();
  while (got == "PUNCH");
  EXPECT_EQ(got, "OK");  // the closing OK
  punch.join();
  EXPECT_FALSE(err) << err.text;
}

TEST(UdpPunch, AThirdAddressIsIgnoredAndLogged) {
  testsupport::LogCapture logs;
  Peer peer(testsupport::loopbackHost(2));
  Peer stranger(testsupport::loopbackHost(3));
  std::string local = freeAddr(1);
  net::Event cancel;
  net::Error err;
  std::thread punch([&] { err = UDPPunch(cancel, local, peer.addr(), 10s); });
  ASSERT_EQ(peer.recv(), "PUNCH");
  stranger.send("OK", local);  // would end the punch if it counted
  ASSERT_TRUE(testsupport::waitUntil([&] { return logs.contains("ignore other addr"); }));
  EXPECT_TRUE(logs.contains("ignore other addr " + peer.addr() + " " + stranger.addr()));
  peer.send("OK", local);
  punch.join();
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(stranger.recv(nullptr, 0ms), "");  // nothing was sent to the stranger
  EXPECT_TRUE(logs.contains("PUNCHING " + local + " => " + peer.addr()));
}

TEST(UdpPunch, AHostNamePeerNeverMatches) {
  Peer peer(testsupport::loopbackHost(2));
  std::string local = freeAddr(1);
  std::string name = "box.print.test:" + std::to_string(peer.sock->port());
  auto resolve = [&](const std::string& host, std::string& ip) {
    EXPECT_EQ(host, "box.print.test");
    ip = testsupport::loopbackHost(2);
    return net::Error{};
  };
  net::Event cancel;
  net::Error err;
  std::thread punch([&] { err = UDPPunch(cancel, local, name, 1200ms, resolve); });
  ASSERT_EQ(peer.recv(), "PUNCH");  // sent to the resolved address
  peer.send("OK", local);           // but its source is not the text given
  punch.join();
  EXPECT_EQ(err.text, "timeout");
}

TEST(UdpPunch, CancelEndsItAndClosesTheSocket) {
  Peer peer(testsupport::loopbackHost(2));
  std::string local = freeAddr(1);
  net::Event cancel;
  net::Error err;
  std::thread punch([&] { err = UDPPunch(cancel, local, peer.addr(), 60s); });
  ASSERT_EQ(peer.recv(), "PUNCH");
  cancel.set();
  punch.join();
  EXPECT_EQ(err.text, "context canceled");
  net::Error lerr;
  EXPECT_TRUE(net::UdpSocket::listen(local, lerr)) << lerr.text;  // the port is free again
}

TEST(UdpPunch, BadAddressesFailAtOnce) {
  net::Event cancel;
  EXPECT_TRUE(UDPPunch(cancel, freeAddr(1), "no-port", 10s));
  EXPECT_TRUE(UDPPunch(cancel, "not-an-ip:1", testsupport::loopbackHost(2) + ":9", 10s));
}

TEST(PickValidUdpPort, GivesAPortThatOpens) {
  int port = PickValidUDPPort();
  ASSERT_GT(port, 0);
  net::Error err;
  EXPECT_TRUE(net::UdpSocket::listen("0.0.0.0:" + std::to_string(port), err)) << err.text;
}

}  // namespace
