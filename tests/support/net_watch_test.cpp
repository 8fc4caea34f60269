// The network watcher: the debouncing of changes that come together, and the netlink
// watcher itself inside a network namespace the test makes, where it sees addresses
// and routes come and go (and takes a refreshed lifetime for no change).
#include "platform/net_watch.h"

#include <gtest/gtest.h>
#include <link.h>

#include <condition_variable>
#include <mutex>

#include "tests/testsupport/netns.h"

using namespace std::chrono_literals;
using platform::ChangeDebouncer;

TEST(ChangeDebouncerTest, ReportsOnceWhenQuietOrAtTheLatestAfterTheMaximumDelay) {
  ChangeDebouncer d(1000ms, 5000ms);
  const auto t0 = ChangeDebouncer::Clock::time_point(10s);
  EXPECT_FALSE(d.due());
  d.note(t0, "a");
  EXPECT_EQ(d.due(), t0 + 1s);
  d.note(t0 + 800ms, "b");  // each change restarts the quiet time
  EXPECT_EQ(d.due(), t0 + 1800ms);
  for (int i = 1; i <= 12; ++i) d.note(t0 + i * 400ms, "c" + std::to_string(i));
  // A steady stream is still reported 5 s after its first change.
  EXPECT_EQ(d.due(), t0 + 5s);
  EXPECT_EQ(d.take(), "a; b; c1; c2; c3; c4; c5; c6; and 6 more");
  EXPECT_FALSE(d.due());
  d.note(t0 + 20s, "d");
  EXPECT_EQ(d.due(), t0 + 21s);
  EXPECT_EQ(d.take(), "d");
}

// Static thread storage is set up, zeroed, for every thread the process starts: a
// forwarded connection's copy threads carry whatever the watcher (linked into this
// program, as into the agent) keeps there.
TEST(NetworkWatcherTest, KeepsItsBuffersOutOfEveryThreadsStorage) {
  size_t programTls = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name) return 0;  // the program itself only
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_TLS)
            *static_cast<size_t*>(out) = info->dlpi_phdr[i].p_memsz;
        return 1;
      },
      &programTls);
  EXPECT_LT(programTls, 4096u) << "bytes of static thread storage per thread";
}

namespace {

class Reports {
 public:
  void add(const std::string& s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      all_.push_back(s);
    }
    cv_.notify_all();
  }
  // Waits for a report containing fragment; returns that report ("" when none came).
  std::string waitFor(const std::string& fragment) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    cv_.wait_for(lk, 30s, [&] {
      for (const auto& r : all_)
        if (r.find(fragment) != std::string::npos) return !(found = r).empty();
      return false;
    });
    return found;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

}  // namespace

TEST(NetNsWatch, SeesAddressesAndRoutesComeAndGo) {
  std::string why = testsupport::NetnsLab::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  testsupport::NetnsLab lab;
  ASSERT_FALSE(lab.add("w"));
  ASSERT_FALSE(lab.ip("w", {"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_FALSE(lab.ip("w", {"link", "set", "v0", "up"}));

  Reports reports;
  platform::NetworkWatcher watcher([&](const std::string& c) { reports.add(c); }, 200ms, 2000ms);
  std::string err;
  bool started = false;
  // The socket belongs to the namespace of the thread that opens it.
  ASSERT_FALSE(lab.runIn("w", [&] { started = watcher.start(err); }));
  ASSERT_TRUE(started) << err;

  ASSERT_FALSE(lab.ip("w", {"addr", "add", "10.77.0.1/24", "dev", "v0"}));
  EXPECT_NE(reports.waitFor("address added 10.77.0.1/24 on v0"), "");

  ASSERT_FALSE(lab.ip("w", {"route", "add", "10.88.0.0/16", "dev", "v0"}));
  EXPECT_NE(reports.waitFor("route added 10.88.0.0/16 on v0"), "");

  // A refreshed lifetime of a known address is no change; the next report names only
  // what did change.
  ASSERT_FALSE(lab.ip("w", {"addr", "change", "10.77.0.1/24", "dev", "v0", "valid_lft", "900",
                            "preferred_lft", "900"}));
  ASSERT_FALSE(lab.ip("w", {"-6", "addr", "add", "fd00:77::1/64", "dev", "v0", "nodad"}));
  std::string six = reports.waitFor("address added fd00:77::1/64 on v0");
  EXPECT_NE(six, "");
  EXPECT_EQ(six.find("10.77.0.1"), std::string::npos) << six;

  ASSERT_FALSE(lab.ip("w", {"addr", "del", "10.77.0.1/24", "dev", "v0"}));
  EXPECT_NE(reports.waitFor("address removed 10.77.0.1/24 on v0"), "");
  watcher.stop();
  for (const auto& r : reports.all()) EXPECT_EQ(r.find("netlink messages lost"), std::string::npos);
}
