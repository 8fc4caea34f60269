// The whole update in a temporary folder: a running agent (headless, forced update)
// asks the test update service, downloads a newer build of itself into the user's own
// download folder, hands over, and the restarted program is the new build, which
// deletes the downloaded copy and finds nothing to install, also when the release's
// entry names a higher version than its build reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "support/sysutil.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/update_server.h"
#include "update/updater.h"

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

struct Release {
  const char* name;
  std::string version;                    // of the service's entry
  std::vector<std::string> restartLines;  // logged by the restarted build
};

void PrintTo(const Release& r, std::ostream* os) { *os << r.name; }

class SelfUpdate : public ::testing::TestWithParam<Release> {};

TEST_P(SelfUpdate, RunningAgentReplacesItselfWithTheNewBuildOnce) {
  const Release& release = GetParam();
  const std::string dir = testsupport::tempDir();
  const std::string app = dir + "/app/nordwick-agent";  // a copy the user unpacked
  ASSERT_EQ(::mkdir((dir + "/app").c_str(), 0755), 0);
  ASSERT_FALSE(update::copyFile(testsupport::agentExe(), app).err);
  ASSERT_EQ(::mkdir((dir + "/tmp").c_str(), 0700), 0);
  const std::string newBuild = testsupport::readFile(testsupport::agentNextExe());
  const std::string newMd5 = support::Md5sum(newBuild);
  ASSERT_NE(support::Md5sumFile(app).digest, newMd5);

  const std::string host = testsupport::loopbackHost(30);
  peers::TestPki pki;
  ASSERT_FALSE(peers::makeTestPki(dir, {"update.test"}, {host}, pki));
  peers::UpdateServer server;
  ASSERT_FALSE(server.start(host + ":0", pki));
  server.setVersions({peers::UpdateServer::entry(release.version, true, "nordwick-agent", newMd5,
                                                 "/builds/next")});
  server.addFile("/dl/builds/next/nordwick-agent", newBuild);

  std::ofstream(dir + "/agent-settings.json")
      << R"({"brokerZone":"print.test","useSystemResolver":false,"publicResolvers":[],)"
      << R"("discoveryInterfaces":["lo"],"pipePrefix":")" << dir << R"(/",)"
      << R"("updateUrl":")" << server.baseUrl() << R"(","downloadUrl":")" << server.baseUrl()
      << R"(/dl","updateCaFile":")" << pki.caFile
      << R"(","updateMaxBytes":1073741824,"updateTimeLimit":600})";
  std::ofstream(dir + "/agentConfig.json") << R"({"proxyList":[]})";
  // Another user updated first: the shared temporary folder's "orvane" is theirs (a
  // link to their place stands for it). This user's downloads go to their own folder.
  ASSERT_EQ(::chmod((dir + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((dir + "/theirs").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir + "/theirs").c_str(), (dir + "/tmp/orvane").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/run").c_str(), 0700), 0);
  ::setenv("AGENT_SETTINGS", (dir + "/agent-settings.json").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/home").c_str(), 1);
  ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  const std::string downloaded = dir + "/run/orvane/update/nordwick-agent";
  const std::string logFile = dir + "/home/orvane/nordwick/logs/agent.log";
  const std::string newVersionLine = std::string("VERSION        v") + AGENT_NEXT_VERSION;

  testsupport::ChildProcess agent;
  ASSERT_FALSE(agent.start({app, "--headless", "--config", dir + "/agentConfig.json"}));
  // The old agent starts the new build and ends by itself.
  int status = agent.wait(120s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(server.downloads(), std::vector<std::string>{"/dl/builds/next/nordwick-agent"});

  // The restarted program is the new build: it removed the downloaded copy and found
  // nothing to install.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        std::string log = testsupport::readFile(logFile);
        size_t at = log.find(newVersionLine);
        return at != std::string::npos && !exists(downloaded) &&
               log.find("no need to update", at) != std::string::npos;
      },
      120s))
      << testsupport::readFile(logFile);
  // Downloaded once: the restarted build did not take its own entry for an update.
  EXPECT_EQ(server.downloads(), std::vector<std::string>{"/dl/builds/next/nordwick-agent"});
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/theirs"));
  {
    std::string log = testsupport::readFile(logFile);
    size_t at = log.find(newVersionLine);
    for (const std::string& line : release.restartLines)
      EXPECT_NE(log.find(line, at), std::string::npos) << line;
  }
  EXPECT_EQ(support::Md5sumFile(app).digest, newMd5);
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  std::string log = testsupport::readFile(logFile);
  for (const std::string& line :
       {"new version detected v1.5.1.0 -> " + release.version, std::string("start update now"),
        std::string("update quitting"),
        std::string("args [") + downloaded + " -update " + app + " --headless --config",
        std::string("update in progress, exit now"),
        std::string("args [") + app + " -purge " + downloaded + " --headless --config",
        std::string("remove old exe trying: 0 ") + downloaded + " <nil>"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The last start lines carry the new version.
  EXPECT_GT(log.rfind(newVersionLine), log.rfind("VERSION        v1.5.1"));

  // Stop the restarted agent.
  support::PidsResult running = support::FindProcessByExecutable(app);
  ASSERT_FALSE(running.err);
  ASSERT_EQ(running.pids.size(), 1u);
  ::kill(running.pids[0], SIGTERM);
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return support::FindProcessByExecutable(app).pids.empty(); }, 60s));
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SelfUpdate,
    ::testing::Values(
        Release{"labelled", AGENT_NEXT_VERSION, {}},
        // The entry names a version above the one its build reports: once that build
        // runs, its entry is still "newer", but it is the running build's own file.
        Release{"mislabelled", "9.9.9", {"not an update: 9.9.9 is the running build, md5 "}}),
    [](const ::testing::TestParamInfo<Release>& p) { return std::string(p.param.name); });
