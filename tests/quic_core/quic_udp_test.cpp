// The module's datagram batches on real loopback UDP sockets: whatever a batch joins into
// one system call (UDP segmentation offload, or one sendmmsg) must reach the peer as the
// same datagrams, in order, with their sizes; and the receive batch must hand back each
// one with its sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "p2p/quic/quic_udp.h"

namespace {

struct Socket {
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      aq::prepareSocket(fd, &addr);
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  aq::Addr addr;
};

// A datagram of len bytes that tells its place in the sequence.
std::string datagram(size_t index, size_t len) {
  std::string d(len, '\0');
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  return d;
}

// Every datagram waiting on fd, read one by one (the socket is non-blocking).
std::vector<std::string> drainSocket(int fd, size_t want) {
  std::vector<std::string> got;
  std::vector<char> buf(65536);
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;  // nothing more will come
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    got.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

struct BatchCase {
  const char* name;
  std::vector<size_t> sizes;
};

class SendBatchTest : public ::testing::TestWithParam<bool> {};

// Sizes that exercise the batch's rules: full runs longer than one batch, a shorter
// datagram that must end its batch, a shorter one first, single datagrams.
const BatchCase kCases[] = {
    {"one datagram", {100}},
    {"one full batch", std::vector<size_t>(aq::SendBatch::kMaxSegments, aq::kMaxPacket)},
    {"a batch and a bit", std::vector<size_t>(aq::SendBatch::kMaxSegments + 3, aq::kMaxPacket)},
    {"full, short, full", {aq::kMaxPacket, aq::kMaxPacket, 60, aq::kMaxPacket, aq::kMaxPacket}},
    {"short first", {45, aq::kMaxPacket, aq::kMaxPacket, 45}},
    {"shrinking", {1200, 1100, 1000, 1000, 999, 21}},
    {"growing", {21, 500, 1000, 1452}},
};

TEST_P(SendBatchTest, PeerGetsTheSameDatagramsInOrder) {
  const bool gso = GetParam();
  for (const BatchCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket from, to;
    ASSERT_GE(from.fd, 0);
    ASSERT_GE(to.fd, 0);
    aq::SendBatch batch(gso);
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sent.push_back(datagram(i, c.sizes[i]));
      batch.add(from.fd, to.addr, reinterpret_cast<const uint8_t*>(sent.back().data()),
                sent.back().size());
    }
    batch.flush(from.fd, to.addr);
    EXPECT_EQ(drainSocket(to.fd, sent.size()), sent);
  }
}

INSTANTIATE_TEST_SUITE_P(QuicUdp, SendBatchTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Gso") : std::string("EachDatagram");
                         });

TEST(QuicUdp, ReceiveBatchReadsSeveralDatagramsWithTheirSenderAndDropsOversizedOnes) {
  Socket a, b, to;
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  ASSERT_GE(to.fd, 0);
  const std::string big(aq::ReceiveBatch::kSlotSize + 1, 'x');
  const std::vector<std::pair<int, std::string>> sends = {
      {a.fd, datagram(0, 30)}, {b.fd, datagram(1, 1452)}, {a.fd, big}, {b.fd, datagram(3, 21)}};
  for (auto& [fd, d] : sends)
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, to.addr.ptr(), to.addr.len),
              static_cast<ssize_t>(d.size()));
  aq::ReceiveBatch in;
  std::vector<std::string> got;
  std::vector<bool> fromA;
  size_t truncated = 0;
  while (got.size() + truncated < sends.size()) {
    pollfd p{to.fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "a datagram went missing";
    const size_t n = in.receive(to.fd);
    for (size_t i = 0; i < n; ++i) {
      if (in.truncated(i)) {
        ++truncated;
        continue;
      }
      got.emplace_back(reinterpret_cast<const char*>(in.data(i)), in.size(i));
      fromA.push_back(aq::sameAddr(in.from(i), a.addr));
      EXPECT_TRUE(fromA.back() || aq::sameAddr(in.from(i), b.addr));
    }
  }
  EXPECT_EQ(truncated, 1u);
  EXPECT_EQ(got, (std::vector<std::string>{sends[0].second, sends[1].second, sends[3].second}));
  EXPECT_EQ(fromA, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(in.receive(to.fd), 0u);  // nothing left: no wait, no error
}

}  // namespace
