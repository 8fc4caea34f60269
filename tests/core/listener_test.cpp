// Local listeners under resource pressure: a moment without free descriptors must not
// end a mapping's accepting, and many mappings must not cost a thread each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/forward.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// Lowers this process's soft descriptor limit and takes every descriptor left below it;
// release() (or the destructor) gives them back and restores the limit.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(rlim_t softLimit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (softLimit < lowered.rlim_cur) lowered.rlim_cur = softLimit;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorSqueeze() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

}  // namespace

TEST(LocalListener, ManyMappingsTakeNoThreadEachAndEachEndsOnStop) {
  auto a = testsupport::makeAgentEnv();
  ASSERT_TRUE(a);
  core::setBrokerConnTimeout(10s);
  auto& r = *a->registry;
  constexpr int kMappings = 24;
  for (int i = 0; i < kMappings; ++i)
    ASSERT_TRUE(r.Set("box1", "pw", a->localIp, 9300 + i, 9300 + i, false));
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = a->env->box->host();
  d.portRemap[80] = 9101;  // the start probe needs an answering box port
  d.portRemap[9300] = 9100;
  a->env->broker->setDevice("box1", d);
  const size_t before = testsupport::threadCount();
  ASSERT_FALSE(r.Start("box1", false).second);
  for (const auto& [addr, st] : r.PortState("box1").second) EXPECT_EQ(st, "ok") << addr;
  // The start's own short tasks end; what stays is not a thread per listener.
  EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() < before + kMappings / 2; }))
      << testsupport::threadCount() - before << " threads more for " << kMappings << " listeners";

  // The listeners still accept and forward.
  auto c = net::dialTcp(a->localIp + ":9300", net::deadlineAfter(10s));
  ASSERT_FALSE(c.err) << c.err.text;
  ASSERT_FALSE(net::writeAll(*c.conn, std::string("through the shared accept loop")));
  c.conn->close();
  ASSERT_TRUE(a->env->box->waitEnded(9100, 1, 30s));
  EXPECT_EQ(a->env->box->received(9100).back().data, "through the shared accept loop");

  // A stop ends every mapping once, and its port no longer takes connections.
  testsupport::LogCapture log;
  ASSERT_FALSE(r.Stop("box1", true).second);
  ASSERT_TRUE(waitUntil([&] {
    int ends = 0;
    for (const auto& l : log.lines()) ends += l.find("PROXY END") != std::string::npos;
    return ends == kMappings;
  }));
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& [addr, st] : r.PortState("box1").second)
      if (st != "pending") return false;
    return true;
  }));
  auto refused = net::dialTcp(a->localIp + ":9301", net::deadlineAfter(10s));
  EXPECT_TRUE(refused.err.is(net::ErrKind::Refused)) << refused.err.str();
}

TEST(LocalListener, ServesAgainAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build also checks dynamic types, and that check probes memory through
  // a pipe: in a process without a free descriptor it reports every polymorphic object
  // as invalid. The plain and the thread-sanitizer builds run this test.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its own checks";
#endif
  auto a = testsupport::makeAgentEnv();
  ASSERT_TRUE(a);
  core::setBrokerConnTimeout(10s);
  auto& r = *a->registry;
  ASSERT_TRUE(r.Set("box1", "pw", a->localIp, 9100, 9100, false));
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = a->env->box->host();
  d.portRemap[80] = 9101;  // the start probe needs an answering box port
  a->env->broker->setDevice("box1", d);
  ASSERT_FALSE(r.Start("box1", false).second);
  // The start probe's connections must be gone before the squeeze: a descriptor freed
  // during it would let the accept succeed.
  ASSERT_TRUE(waitUntil(
      [&] { return a->env->broker->relays() >= 1 && a->env->broker->activeRelays() == 0; }));
  ASSERT_TRUE(a->env->box->waitEnded(9101, 1, 30s));
  testsupport::LogCapture log;

  // The client's socket is made while descriptors are still free; its connection lands
  // in the listener's backlog while the agent cannot take a descriptor for it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage sa{};
  unsigned saLen = 0;
  ASSERT_TRUE(net::parseSockaddr(a->localIp + ":9100", sa, saLen));
  {
    DescriptorSqueeze squeeze(256);
    ASSERT_TRUE(squeeze.exhausted());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen), 0) << std::strerror(errno);
    ASSERT_TRUE(waitUntil([&] { return log.contains("local accept err"); }));
  }
  // Descriptors are free again: the same listener takes the waiting connection.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto client = std::make_shared<net::TcpConn>(fd);
  ASSERT_FALSE(net::writeAll(*client, std::string("after the squeeze")));
  client->close();
  ASSERT_TRUE(a->env->box->waitEnded(9100, 1, 30s));
  EXPECT_EQ(a->env->box->received(9100).back().data, "after the squeeze");
  EXPECT_EQ(r.PortState("box1").second.at(a->localIp + ":9100@9100"), "ok");
  int errLines = 0;
  for (const auto& l : log.lines()) errLines += l.find("local accept err") != std::string::npos;
  EXPECT_EQ(errLines, 1);  // one line for the whole squeeze, not one per retry
  EXPECT_FALSE(log.contains("PROXY END"));
}
