// The updater against an update service we did not write: Python's http.server behind
// Python's ssl module (OpenSSL, which sends session tickets right after the handshake),
// with a certificate of the test CA. The version query, a download byte for byte, and
// the refusal of a certificate that the configured CA did not sign.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/system.h"
#include "support/sysutil.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/update_server.h"
#include "update/updater.h"

using namespace std::chrono_literals;
using peers::UpdateServer;

namespace {

// tools/peers/openssl_update_service.py as a child process on a loopback address of
// this test's own.
class PythonUpdateService {
 public:
  // Serves reply at "/toolsUpdate" and files (URL path -> bytes) with the certificate of
  // pki. An empty result when it listens.
  std::string start(const std::string& python, const std::string& host, const peers::TestPki& pki,
                    const std::string& reply, const std::map<std::string, std::string>& files) {
    const std::string dir = testsupport::tempDir();
    const std::string root = dir + "/root";
    std::string err;
    if (!platform::mkdirAll(root, err)) return err;
    for (const auto& [path, bytes] : files) {
      const std::string full = root + path;
      if (!platform::mkdirAll(full.substr(0, full.rfind('/')), err)) return err;
      std::ofstream(full, std::ios::binary) << bytes;
    }
    std::ofstream(dir + "/reply.json", std::ios::binary) << reply;
    if (net::Error e = proc_.start(
            {python, "-u", testsupport::sourceDir() + "/tools/peers/openssl_update_service.py",
             "--bind", host, "--cert", pki.certFile, "--key", pki.keyFile, "--reply",
             dir + "/reply.json", "--root", root}))
      return e.str();
    std::string line;
    if (!proc_.readLine(line, 30s) || line.rfind("port ", 0) != 0)
      return "the service did not start: " + line;
    base_ = "https://" + host + ":" + line.substr(5);
    return "";
  }

  std::string baseUrl() const { return base_; }

  // The next request the service received: {"path": ..., "query": {...}}.
  nlohmann::json nextRequest() {
    std::string line;
    if (!proc_.readLine(line, 30s)) return nullptr;
    return nlohmann::json::parse(line, nullptr, false);
  }

 private:
  testsupport::ChildProcess proc_;
  std::string base_;
};

class OpenSslUpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = testsupport::findProgram("python3");
    if (python_.empty()) GTEST_SKIP() << "python3 not installed (scripts/setup.sh installs it)";
    dir_ = testsupport::tempDir();
    host_ = testsupport::loopbackHost(40);
    ASSERT_FALSE(peers::makeTestPki(dir_, {"update.test"}, {host_}, pki_));
    // A "new build" that writes down how it was started, followed by megabytes it never
    // reads: the download must arrive whole for its MD5 to match.
    build_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 0\n" +
             testsupport::randomBytes(3 << 20, 11);
    buildMd5_ = support::Md5sum(build_);
    nlohmann::json reply = {
        {"code", 200},
        {"msg", ""},
        {"data",
         {UpdateServer::entry("1.5.2", true, "agent-next", buildMd5_, "/builds/1.5.2", "2026-12-02",
                              "修复: 打印 & 重连"),
          UpdateServer::entry("1.5.0", false, "agent-old", "", "/builds/1.5.0")}}};
    reply_ = reply.dump();
  }

  // The updater's settings for the service, trusting the test CA.
  void useService(const PythonUpdateService& s) {
    cfg_ = testsupport::updaterConfigFor(s.baseUrl(), pki_.caFile, dir_);
  }

  std::string downloaded(const std::string& name) const {
    return cfg_.downloadBase + "/orvane/update/" + name;
  }

  std::string python_, dir_, host_, build_, buildMd5_, reply_;
  peers::TestPki pki_;
  update::UpdaterConfig cfg_;
};

}  // namespace

TEST_F(OpenSslUpdateService, VersionReplyIsDecodedAndTheQueryReadsBack) {
  PythonUpdateService service;
  ASSERT_EQ(service.start(python_, host_, pki_, reply_, {}), "");
  useService(service);
  update::Updater u(cfg_);
  update::CloudVersionResult r = u.GetCloudVersionInfo(update::kUpdateType);
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.msg, "");
  ASSERT_EQ(r.list.size(), 2u);
  const update::UpdateInfo& first = r.list[0];
  EXPECT_EQ(first.Version, "1.5.2");
  EXPECT_TRUE(first.Force);
  EXPECT_EQ(first.Date, "2026-12-02");
  EXPECT_EQ(first.Desc, "修复: 打印 & 重连");
  EXPECT_EQ(first.Exe, "agent-next");
  EXPECT_EQ(first.Md5, buildMd5_);
  EXPECT_EQ(first.Path, "/builds/1.5.2");
  EXPECT_EQ(r.list[1].Version, "1.5.0");
  EXPECT_FALSE(r.list[1].Force);

  // Python's URL parser reads back what the updater encoded.
  nlohmann::json req = service.nextRequest();
  ASSERT_TRUE(req.is_object());
  EXPECT_EQ(req["path"], "/toolsUpdate");
  EXPECT_EQ(req["query"], (nlohmann::json{{"system", support::GetSystemString()},
                                          {"type", update::kUpdateType},
                                          {"uuid", platform::machineGuid()}}));
}

TEST_F(OpenSslUpdateService, DownloadArrivesWholeAndTheNewBuildStarts) {
  PythonUpdateService service;
  ASSERT_EQ(service.start(python_, host_, pki_, reply_, {{"/dl/builds/1.5.2/agent-next", build_}}),
            "");
  useService(service);
  update::Updater u(cfg_);
  update::CheckResult check = u.CheckUpdate(update::kUpdateType);
  ASSERT_FALSE(check.err) << check.err.str();
  ASSERT_TRUE(check.found);
  EXPECT_TRUE(check.forced);
  EXPECT_EQ(check.chosen.Md5, buildMd5_);

  std::vector<std::pair<int64_t, int64_t>> progress;
  update::StartResult s = u.StartUpdate(
      check.chosen, [&](int64_t total, int64_t written) { progress.emplace_back(total, written); });
  ASSERT_FALSE(s.err) << s.err.str();
  EXPECT_TRUE(s.exitNeeded);
  const std::string file = downloaded("agent-next");
  EXPECT_TRUE(testsupport::readFile(file) == build_) << "the download differs from the file served";
  EXPECT_EQ(support::Md5sumFile(file).digest, buildMd5_);
  ASSERT_FALSE(progress.empty());
  const int64_t size = static_cast<int64_t>(build_.size());
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>(size, size)));

  // The checked build was started with the hand-over arguments.
  std::string err;
  const std::string self = platform::executablePath(err);
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return !testsupport::readFile(file + ".args").empty(); }));
  EXPECT_EQ(testsupport::readFile(file + ".args"), "-update\n" + self + "\n");

  nlohmann::json query = service.nextRequest();
  ASSERT_TRUE(query.is_object());
  EXPECT_EQ(query["path"], "/toolsUpdate");
  nlohmann::json download = service.nextRequest();
  ASSERT_TRUE(download.is_object());
  EXPECT_EQ(download["path"], "/dl/builds/1.5.2/agent-next");
}

TEST_F(OpenSslUpdateService, CertificateOfAnotherAuthorityIsRefused) {
  peers::TestPki otherCa;
  ASSERT_FALSE(peers::makeTestPki(testsupport::tempDir(), {"update.test"}, {host_}, otherCa,
                                  "Some Other CA"));
  PythonUpdateService service;
  ASSERT_EQ(
      service.start(python_, host_, otherCa, reply_, {{"/dl/builds/1.5.2/agent-next", build_}}),
      "");
  useService(service);
  update::Updater u(cfg_);
  update::CloudVersionResult r = u.GetCloudVersionInfo(update::kUpdateType);
  EXPECT_TRUE(r.err.is(net::ErrKind::Tls)) << r.err.str();
  EXPECT_TRUE(r.list.empty());
  update::UpdateInfo info;
  info.Exe = "agent-next";
  info.Md5 = buildMd5_;
  info.Path = "/builds/1.5.2";
  update::StartResult s = u.StartUpdate(info, nullptr);
  EXPECT_TRUE(s.err.is(net::ErrKind::Tls)) << s.err.str();
  EXPECT_FALSE(::access(downloaded("agent-next").c_str(), F_OK) == 0);

  // The same service answers a client that trusts its authority, and the first request
  // it ever received is that client's (its own type): nothing got through before.
  update::UpdaterConfig trusting = cfg_;
  trusting.caFile = otherCa.caFile;
  update::Updater control(trusting);
  update::CloudVersionResult ok = control.GetCloudVersionInfo("control");
  ASSERT_FALSE(ok.err) << ok.err.str();
  EXPECT_EQ(ok.list.size(), 2u);
  nlohmann::json first = service.nextRequest();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["path"], "/toolsUpdate");
  EXPECT_EQ(first["query"]["type"], "control");
}
