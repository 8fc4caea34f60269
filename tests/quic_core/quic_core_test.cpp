// The QUIC connection core in memory: a client core and a server core exchange their
// datagrams directly, and time moves only when the test moves it (to the next expiry of
// either side). No socket, no thread, no real waiting, so this executable also runs in
// the sanitizer builds, where the module cannot be loaded into the agent's process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/quic/quic_core.h"

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds

aq::Addr addr(const char* ip, uint16_t port) {
  aq::Addr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, ip, &in->sin_addr);
  a.len = sizeof(sockaddr_in);
  return a;
}

struct Side {
  std::unique_ptr<aq::ConnCore> core;
  aq::Addr addr;
  std::deque<std::vector<uint8_t>> inbox;  // datagrams on their way to this side
  int handshakes = 0;
  int ends = 0;

  aq::CoreEvents events() {
    aq::CoreEvents ev;
    ev.handshakeDone = [this] { ++handshakes; };
    ev.ended = [this] { ++ends; };
    return ev;
  }
};

// A client and a server core over a lossless link with explicit time. The server core is
// made from the client's first Initial packet, as the listener does.
class Link {
 public:
  explicit Link(agent_quic_config cfg) : cfg_(cfg) {
    client.addr = addr("127.8.8.1", 40001);
    server.addr = addr("127.8.8.2", 40002);
    agent_quic_error err{};
    client.core = aq::ConnCore::client(cfg_, client.addr, server.addr, now, client.events(), &err);
    EXPECT_TRUE(client.core) << err.text;
  }

  // Moves datagrams both ways until neither side has anything to send.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      client.core->drain(now, [&](const uint8_t* d, size_t n) {
        if (!dropToServer) server.inbox.emplace_back(d, d + n);
      });
      if (server.core)
        server.core->drain(now, [&](const uint8_t* d, size_t n) {
          client.inbox.emplace_back(d, d + n);
        });
      while (!server.inbox.empty()) {
        std::vector<uint8_t> d = std::move(server.inbox.front());
        server.inbox.pop_front();
        moved = true;
        if (!server.core && !acceptFirst(d)) continue;
        server.core->feed(d.data(), d.size(), client.addr, now);
      }
      while (!client.inbox.empty()) {
        std::vector<uint8_t> d = std::move(client.inbox.front());
        client.inbox.pop_front();
        moved = true;
        client.core->feed(d.data(), d.size(), server.addr, now);
      }
    }
  }

  // Exchanges datagrams and, whenever the link is quiet, moves the time to the next
  // expiry of either side and runs its timers, until done() holds or neither side has
  // a timer left. At most `limit` of time passes.
  bool runUntil(const std::function<bool()>& done, uint64_t limit = 120000 * kMs) {
    const uint64_t until = now + limit;
    for (;;) {
      pump();
      if (done()) return true;
      // An ended core has no timers left to run.
      uint64_t next = UINT64_MAX;
      if (!client.core->ended()) next = client.core->expiry();
      if (server.core && !server.core->ended()) next = std::min(next, server.core->expiry());
      if (next == UINT64_MAX || next > until) return false;
      now = std::max(now, next);
      client.core->onTimer(now);
      if (server.core) server.core->onTimer(now);
    }
  }

  bool connected() { return runUntil([&] { return bothHandshaken(); }); }
  bool bothHandshaken() const {
    return server.core && client.core->handshakeDone() && server.core->handshakeDone();
  }

  uint64_t now = 1000 * kMs;
  Side client, server;
  bool dropToServer = false;  // the path loses every datagram of the client

 private:
  bool acceptFirst(const std::vector<uint8_t>& d) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, d.data(), d.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL)
      return false;
    std::string scid;
    server.core = aq::ConnCore::server(cfg_, server.addr, client.addr, hd, now, server.events(),
                                       &scid);
    EXPECT_TRUE(server.core);
    EXPECT_EQ(scid.size(), aq::kScidLen);
    return server.core != nullptr;
  }

  agent_quic_config cfg_;
};

const uint8_t kAlpn[] = {'n', 'w', '-', 'd', 'p'};

agent_quic_config config() {
  agent_quic_config c{};
  c.alpn = kAlpn;
  c.alpn_len = sizeof kAlpn;
  c.handshake_timeout_ms = 10000;
  c.idle_timeout_ms = 30000;
  c.keep_alive_ms = 0;
  c.stream_window = 64 * 1024;  // small windows: transfers below need credit given back
  c.max_stream_window = 64 * 1024;
  c.conn_window = 128 * 1024;
  c.max_conn_window = 128 * 1024;
  c.max_streams_bidi = 4;
  c.max_streams_uni = 0;
  return c;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Writes all of data on st (as far as the send buffer takes it per pass) and reads what
// arrives on the peer's stream into got, until it all arrived or the link stalls.
bool transfer(Link& link, aq::ConnCore& from, aq::StreamCore& out, aq::ConnCore& to,
              const std::function<std::shared_ptr<aq::StreamCore>()>& peerStream,
              const std::string& data, std::string& got) {
  size_t sent = 0;
  std::shared_ptr<aq::StreamCore> in;
  return link.runUntil([&] {
    sent += from.write(out, data.data() + sent, data.size() - sent);
    if (!in) in = peerStream();
    if (in) {
      char buf[16384];
      while (size_t n = to.read(*in, buf, sizeof buf)) got.append(buf, n);
    }
    return got.size() == data.size();
  });
}

TEST(QuicCore, HandshakeThenAStreamBothWaysWithFlowControlCredit) {
  Link link(config());
  ASSERT_TRUE(link.connected());
  EXPECT_EQ(link.client.handshakes, 1);
  EXPECT_EQ(link.server.handshakes, 1);
  aq::ConnCore& c = *link.client.core;
  aq::ConnCore& s = *link.server.core;

  std::shared_ptr<aq::StreamCore> cs;
  agent_quic_error err{};
  ASSERT_EQ(c.openStream(&cs, &err), 1) << err.text;
  std::shared_ptr<aq::StreamCore> ss;
  auto accepted = [&] {
    if (!ss) ss = s.acceptStream();
    return ss;
  };

  // Several times the windows each way: this only completes if reading gives the peer
  // its credit back.
  const std::string up = pattern(1 << 20), down = pattern(700 * 1024);
  std::string gotUp, gotDown;
  ASSERT_TRUE(transfer(link, c, *cs, s, accepted, up, gotUp));
  EXPECT_TRUE(gotUp == up);
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->id, cs->id);
  ASSERT_TRUE(transfer(link, s, *ss, c, [&] { return cs; }, down, gotDown));
  EXPECT_TRUE(gotDown == down);

  // The client's FIN reaches the server after its data.
  c.closeStream(*cs);
  ASSERT_TRUE(link.runUntil([&] { return ss->finRecv; }));
  EXPECT_FALSE(c.ended());
  EXPECT_FALSE(s.ended());
}

// A path that loses everything while the connection still lives: the time since the
// last acknowledgement of bytes in flight is what tells the forwarding to take the broker.
TEST(QuicCore, StallCountsFromTheLastAcknowledgementWhileBytesAreInFlight) {
  Link link(config());
  ASSERT_TRUE(link.connected());
  aq::ConnCore& c = *link.client.core;
  aq::ConnCore& s = *link.server.core;
  std::shared_ptr<aq::StreamCore> cs, ss;
  agent_quic_error err{};
  ASSERT_EQ(c.openStream(&cs, &err), 1) << err.text;
  auto accepted = [&] { return ss ? ss : (ss = s.acceptStream()); };
  std::string got;
  ASSERT_TRUE(transfer(link, c, *cs, s, accepted, pattern(200 * 1024), got));
  ASSERT_TRUE(link.runUntil([&] { return c.stalledFor(link.now) == 0; }, 1000 * kMs))
      << "everything acknowledged: nothing in flight, no stall";

  link.dropToServer = true;
  const uint64_t lostAt = link.now;
  const std::string more = pattern(50 * 1024);
  ASSERT_GT(c.write(*cs, more.data(), more.size()), 0u);
  ASSERT_TRUE(link.runUntil([&] { return c.stalledFor(link.now) >= 3000 * kMs; }, 20000 * kMs));
  EXPECT_LE(c.stalledFor(link.now), link.now - lostAt);
  agent_quic_conn_info ci{};
  c.info(&ci, link.now);
  EXPECT_GE(ci.stalled_ms, 3000u);
  EXPECT_FALSE(c.ended()) << "a stall is not a failure: the connection lives";

  link.dropToServer = false;
  got.clear();
  ASSERT_TRUE(link.runUntil([&] {
    char buf[16384];
    while (size_t n = s.read(*ss, buf, sizeof buf)) got.append(buf, n);
    return got.size() == more.size() && c.stalledFor(link.now) == 0;
  }));
  EXPECT_TRUE(got == more);
}

TEST(QuicCore, KeyUpdateKeepsDataFlowingOnBothSides) {
  Link link(config());
  ASSERT_TRUE(link.connected());
  aq::ConnCore& c = *link.client.core;
  aq::ConnCore& s = *link.server.core;
  std::shared_ptr<aq::StreamCore> cs, ss;
  agent_quic_error err{};
  ASSERT_EQ(c.openStream(&cs, &err), 1) << err.text;
  std::string got;
  ASSERT_TRUE(transfer(link, c, *cs, s, [&] { return ss ? ss : (ss = s.acceptStream()); },
                       "before", got));

  agent_quic_conn_info ci{}, si{};
  c.info(&ci, link.now);
  s.info(&si, link.now);
  const uint64_t clientBefore = ci.key_updates, serverBefore = si.key_updates;

  // A key update needs the handshake confirmed and some round trips behind it; with
  // explicit time the test simply lets a second pass (well inside the idle time-out).
  link.now += 1000 * kMs;
  ASSERT_TRUE(c.updateKey(link.now, &err)) << err.text;

  // Each side counts the update when the other's packets come under the new keys: the
  // server with the client's data, the client with the server's answer. Not before:
  // the keys are made ahead of time, and the next ones only a while after this update.
  std::string up;
  ASSERT_TRUE(transfer(link, c, *cs, s, [&] { return ss; }, "after the update", up));
  EXPECT_EQ(up, "after the update");
  s.info(&si, link.now);
  EXPECT_EQ(si.key_updates, serverBefore + 1);
  std::string down;
  ASSERT_TRUE(transfer(link, s, *ss, c, [&] { return cs; }, "and back", down));
  EXPECT_EQ(down, "and back");
  c.info(&ci, link.now);
  s.info(&si, link.now);
  EXPECT_EQ(ci.key_updates, clientBefore + 1);
  EXPECT_EQ(si.key_updates, serverBefore + 1);
  // Later traffic under the same keys counts nothing more.
  link.now += 1000 * kMs;
  std::string more;
  ASSERT_TRUE(transfer(link, c, *cs, s, [&] { return ss; }, "later", more));
  more.clear();
  ASSERT_TRUE(transfer(link, s, *ss, c, [&] { return cs; }, "later", more));
  c.info(&ci, link.now);
  s.info(&si, link.now);
  EXPECT_EQ(ci.key_updates, clientBefore + 1);
  EXPECT_EQ(si.key_updates, serverBefore + 1);
  EXPECT_FALSE(c.ended());
  EXPECT_FALSE(s.ended());
}

TEST(QuicCore, IdleTimeOutEndsBothSidesAfterTheIdleTime) {
  const agent_quic_config cfg = config();
  Link link(cfg);
  ASSERT_TRUE(link.connected());
  const uint64_t quietSince = link.now;

  // Nothing to send and no keep-alive: only the timers move time on.
  ASSERT_TRUE(link.runUntil([&] { return link.client.core->ended() && link.server.core->ended(); }));
  EXPECT_GE(link.now, quietSince + cfg.idle_timeout_ms * kMs);
  EXPECT_EQ(link.client.ends, 1);
  EXPECT_EQ(link.server.ends, 1);
  for (aq::ConnCore* core : {link.client.core.get(), link.server.core.get()}) {
    agent_quic_error err{};
    core->endError(&err);
    EXPECT_EQ(err.kind, AGENT_QUIC_E_TIMEOUT);
    EXPECT_STREQ(err.text, "timeout: no recent network activity");
  }
  // Ended cores send nothing more.
  int sent = 0;
  link.client.core->drain(link.now, [&](const uint8_t*, size_t) { ++sent; });
  EXPECT_EQ(sent, 0);
}

TEST(QuicCore, ApplicationCloseReachesThePeerWithCodeAndReason) {
  Link link(config());
  ASSERT_TRUE(link.connected());
  static const char kReason[] = "done";
  link.client.core->closeApp(7, kReason, sizeof kReason - 1, link.now);
  ASSERT_TRUE(link.runUntil([&] { return link.server.core->ended(); }));

  agent_quic_error err{};
  link.client.core->endError(&err);
  EXPECT_EQ(err.kind, AGENT_QUIC_E_CLOSED);
  EXPECT_STREQ(err.text, "Application error 0x7 (local): done");
  agent_quic_conn_info si{};
  link.server.core->info(&si, link.now);
  EXPECT_TRUE(si.peer_closed);
  EXPECT_TRUE(si.peer_app_error);
  EXPECT_EQ(si.peer_code, 7u);
  EXPECT_STREQ(si.peer_reason, "done");
  link.server.core->endError(&err);
  EXPECT_EQ(err.kind, AGENT_QUIC_E_RESET);
  EXPECT_STREQ(err.text, "Application error 0x7 (remote): done");
}

TEST(QuicCore, ServerThatOffersAnotherProtocolIsRefused) {
  agent_quic_config serverCfg = config();
  static const uint8_t kOther[] = {'o', 't', 'h', 'e', 'r'};
  serverCfg.alpn = kOther;
  serverCfg.alpn_len = sizeof kOther;
  // Client and server with different protocol identifiers: one Link per config is not
  // enough, so the server side is made by hand from the client's first datagram.
  const agent_quic_config clientCfg = config();
  aq::Addr ca = addr("127.8.8.1", 40001), sa = addr("127.8.8.2", 40002);
  uint64_t now = 1000 * kMs;
  agent_quic_error err{};
  Side client, server;
  client.core = aq::ConnCore::client(clientCfg, ca, sa, now, client.events(), &err);
  ASSERT_TRUE(client.core) << err.text;
  for (int round = 0; round < 20 && !client.core->ended(); ++round) {
    client.core->drain(now, [&](const uint8_t* d, size_t n) { server.inbox.emplace_back(d, d + n); });
    while (!server.inbox.empty()) {
      auto d = std::move(server.inbox.front());
      server.inbox.pop_front();
      if (!server.core) {
        ngtcp2_pkt_hd hd{};
        ASSERT_EQ(ngtcp2_accept(&hd, d.data(), d.size()), 0);
        server.core = aq::ConnCore::server(serverCfg, sa, ca, hd, now, server.events(), nullptr);
        ASSERT_TRUE(server.core);
      }
      server.core->feed(d.data(), d.size(), ca, now);
    }
    if (server.core)
      server.core->drain(now, [&](const uint8_t* d, size_t n) { client.inbox.emplace_back(d, d + n); });
    while (!client.inbox.empty()) {
      auto d = std::move(client.inbox.front());
      client.inbox.pop_front();
      client.core->feed(d.data(), d.size(), sa, now);
    }
  }
  EXPECT_TRUE(client.core->ended());
  EXPECT_FALSE(client.core->handshakeDone());
  ASSERT_TRUE(server.core);
  EXPECT_TRUE(server.core->ended());
  server.core->endError(&err);
  EXPECT_EQ(err.kind, AGENT_QUIC_E_TLS);
}

}  // namespace
