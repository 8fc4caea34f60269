// The module's C interface linked straight into this test (no loading): a listener and a
// client on two loopback UDP sockets, so the loop threads, the listener's routing and
// the blocking calls run under the sanitizer builds too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "p2p/quic/quic_module.h"

namespace {

const uint8_t kAlpn[] = {'n', 'w', '-', 'd', 'p'};

agent_quic_config config() {
  agent_quic_config c{};
  c.alpn = kAlpn;
  c.alpn_len = sizeof kAlpn;
  c.handshake_timeout_ms = 20000;
  c.idle_timeout_ms = 30000;
  c.stream_window = 256 * 1024;
  c.max_stream_window = 1 << 20;
  c.conn_window = 512 * 1024;
  c.max_conn_window = 2 << 20;
  c.max_streams_bidi = 8;
  return c;
}

// A generous deadline: these calls fail only when something is broken, never on speed.
int64_t deadline() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + 60) * 1000000000LL + ts.tv_nsec;
}

int udpSocket(sockaddr_in* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof *bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  return fd;
}

// Reads until n bytes arrived (n == npos: until the peer's FIN).
std::string readUpTo(const agent_quic_api* api, agent_quic_stream* s, size_t want) {
  std::string got;
  char buf[8192];
  while (got.size() < want) {
    size_t n = 0;
    agent_quic_error err{};
    if (api->stream_read(s, buf, sizeof buf, deadline(), &n, &err) != 0) {
      EXPECT_EQ(err.kind, AGENT_QUIC_E_EOF) << err.text;
      break;
    }
    got.append(buf, n);
  }
  return got;
}

TEST(QuicLoopback, ListenerAndClientExchangeAStreamBothWaysAndClose) {
  const agent_quic_api* api = agent_quic_get_api();
  ASSERT_EQ(api->version, AGENT_QUIC_API_VERSION);
  ASSERT_EQ(api->tls_identity_init(), 0);
  sockaddr_in serverAddr{}, clientAddr{};
  const int sfd = udpSocket(&serverAddr), cfd = udpSocket(&clientAddr);
  ASSERT_GE(sfd, 0);
  ASSERT_GE(cfd, 0);
  const agent_quic_config cfg = config();
  agent_quic_error err{};
  agent_quic_listener* l = nullptr;
  ASSERT_EQ(api->listener_start(&cfg, sfd, &l, &err), 0) << err.text;

  const std::string up(300 * 1024, 'u'), down(200 * 1024, 'd');
  std::string gotUp;
  agent_quic_conn_info serverInfo{};
  // The server side: takes the connection and its stream, answers after the request and
  // ends its side with FIN, then waits for the client to close the connection.
  std::thread server([&] {
    agent_quic_error e{};
    agent_quic_conn* sc = nullptr;
    ASSERT_EQ(api->listener_accept(l, deadline(), &sc, &e), 0) << e.text;
    agent_quic_stream* ss = nullptr;
    ASSERT_EQ(api->conn_accept_stream(sc, deadline(), &ss, &e), 0) << e.text;
    gotUp = readUpTo(api, ss, up.size());
    size_t n = 0;
    EXPECT_EQ(api->stream_write(ss, down.data(), down.size(), deadline(), &n, &e), 0) << e.text;
    api->stream_close(ss);
    agent_quic_stream* none = nullptr;
    EXPECT_NE(api->conn_accept_stream(sc, deadline(), &none, &e), 0);
    EXPECT_EQ(e.kind, AGENT_QUIC_E_RESET) << e.text;
    api->conn_info(sc, &serverInfo);
    api->stream_free(ss);
    api->conn_free(sc);
  });

  agent_quic_conn* c = nullptr;
  ASSERT_EQ(api->conn_dial(&cfg, cfd, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr,
                           deadline(), &c, &err),
            0)
      << err.text;
  agent_quic_stream* s = nullptr;
  ASSERT_EQ(api->conn_open_stream(c, deadline(), &s, &err), 0) << err.text;
  size_t n = 0;
  ASSERT_EQ(api->stream_write(s, up.data(), up.size(), deadline(), &n, &err), 0) << err.text;
  EXPECT_EQ(n, up.size());
  EXPECT_EQ(readUpTo(api, s, std::string::npos), down);
  api->conn_close(c, 5, "bye", 3);
  server.join();
  EXPECT_EQ(gotUp, up);
  EXPECT_TRUE(serverInfo.handshake_done);
  EXPECT_TRUE(serverInfo.peer_closed);
  EXPECT_TRUE(serverInfo.peer_app_error);
  EXPECT_EQ(serverInfo.peer_code, 5u);
  EXPECT_STREQ(serverInfo.peer_reason, "bye");
  api->stream_free(s);
  api->conn_free(c);
  api->listener_close(l);
  api->listener_free(l);
  ::close(cfd);
  ::close(sfd);
}

}  // namespace
