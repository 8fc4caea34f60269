// The limits of an update download against the test update service: a length larger
// than the size limit or the free space is refused before a byte is written, a body
// that grows past the size limit is cut, and a server that drips bytes or falls silent
// is given up at the download's time limit. Each ends the download with an error and a
// log line that name the limit (never the HTTP client's own time-out text), and leaves
// no partial file behind.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "tests/testsupport/fixtures.h"
#include "tools/peers/update_server.h"
#include "update/updater.h"

using namespace std::chrono_literals;
using peers::UpdateServer;

namespace {

int64_t freeBytesIn(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

}  // namespace

TEST(UpdateDownloadLimits, EachLimitEndsTheDownloadAndNamesItself) {
  const std::string dir = testsupport::tempDir();
  const std::string host = testsupport::loopbackHost(50);
  peers::TestPki pki;
  ASSERT_FALSE(peers::makeTestPki(dir, {"update.test"}, {host}, pki));
  const update::UpdaterConfig base =
      testsupport::updaterConfigFor("https://" + host, pki.caFile, dir);
  const int64_t freeBytes = freeBytesIn(base.downloadBase);
  ASSERT_GT(freeBytes, 0);
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kNoSizeLimit = std::numeric_limits<int64_t>::max();

  struct Case {
    const char* name;
    UpdateServer::StreamedFile file;
    int64_t maxBytes;
    std::chrono::milliseconds timeLimit;
    std::string error;  // the start of the error text
    int64_t mostWritten;
  } cases[] = {
      {"an announced 10 GB over the size limit",
       {10LL << 30, 8 * kMiB, 64 * 1024, 0ms},
       kMiB,
       60s,
       "download stopped: size limit: the server announces 10737418240 bytes, the limit is 1048576",
       0},
      {"a body without a length that grows past the size limit",
       {-1, 8 * kMiB, 64 * 1024, 0ms},
       kMiB,
       60s,
       "download stopped: size limit: more than 1048576 bytes received",
       kMiB},
      {"an announced length over the free space",
       {freeBytes * 2 + (1LL << 30), 8 * kMiB, 64 * 1024, 0ms},
       kNoSizeLimit,
       60s,
       "download stopped: free space: the server announces " +
           std::to_string(freeBytes * 2 + (1LL << 30)) + " bytes, ",
       0},
      // 2 bytes every 100 ms: never a stall, and it would take 15 s to end by itself.
      {"a server that drips",
       {kMiB, 300, 2, 100ms},
       kMiB,
       1s,
       "download stopped: time limit of 1000 ms reached",
       kMiB},
      // 2 bytes, then nothing for 2.5 s: the limit falls inside a silence.
      {"a server that falls silent",
       {kMiB, 4, 2, 2500ms},
       kMiB,
       1s,
       "download stopped: time limit of 1000 ms reached",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateServer server;
    ASSERT_FALSE(server.start(host + ":0", pki));
    server.addStreamedFile("/dl/builds/next/agent-next", c.file);
    update::UpdaterConfig cfg = base;
    cfg.serviceUrl = server.baseUrl();
    cfg.downloadUrl = server.baseUrl() + "/dl";
    cfg.maxDownloadBytes = c.maxBytes;
    cfg.downloadTimeLimit = c.timeLimit;
    update::UpdateInfo info;
    info.Version = "1.5.2";
    info.Exe = "agent-next";
    info.Md5 = "0123456789abcdef0123456789abcdef";
    info.Path = "/builds/next";

    std::mutex mu;
    int64_t written = 0;
    testsupport::LogCapture log;
    update::Updater u(cfg);
    update::StartResult s = u.StartUpdate(info, [&](int64_t, int64_t w) {
      std::lock_guard<std::mutex> lk(mu);
      written = std::max(written, w);
    });
    EXPECT_FALSE(s.exitNeeded);
    EXPECT_EQ(s.err.text.rfind(c.error, 0), 0u) << s.err.text;
    EXPECT_TRUE(log.contains("Download: " + cfg.downloadUrl + "/builds/next/agent-next " + c.error))
        << c.error;
    {
      std::lock_guard<std::mutex> lk(mu);
      EXPECT_LE(written, c.mostWritten);
    }
    EXPECT_EQ(server.downloads(), std::vector<std::string>{"/dl/builds/next/agent-next"});
    // Nothing half-written stays behind.
    EXPECT_NE(::access((u.downloadFolder() + "/agent-next").c_str(), F_OK), 0);
  }
}
