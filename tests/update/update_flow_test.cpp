// The update flow of a running agent against the test update service (HTTPS with the
// test CA): the question, Cancel, forced updates, the progress dialog, the failure
// message and the download page, headless behaviour, and the start of the new build
// with the hand-over arguments.
#include "shell_core/update_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "net/socket.h"
#include "platform/platform.h"
#include "shell_core/controller.h"
#include "support/sysutil.h"
#include "tests/shell_core/recording_view.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/update_server.h"

using namespace std::chrono_literals;
using peers::UpdateServer;

namespace {

// Title and text are joined by "|" just as showMessage() records them. A case builds its expected
// event as "message " + kFailure + " (error)", and the same string later tells which cases must
// open the download page.
const char kFailure[] = "错误|更新失败，请稍后重试，或进入下载站重新下载";

// The display's part of the update flow, as a list of events.
class UpdateView : public testsupport::RecordingView {
 public:
  // What askOkCancel() returns, where false stands for Cancel. Set it before run(), because the
  // flow asks during the run.
  bool answer = false;
  // The question is recorded before the answer is given, so its text can be checked in the Cancel
  // cases too.
  bool askOkCancel(const std::string& title, const std::string& text) override {
    add("ask " + title + "|" + text);
    return answer;
  }
  void openProgress() override { add("open"); }
  // The "progress " prefix is relied on elsewhere: steps() filters by it, and the progress test
  // skips its nine characters to reach the number.
  void setProgress(int percent, const std::string& label) override {
    add("progress " + std::to_string(percent) + " " + label);
  }
  void closeProgress() override { add("close"); }
  void showMessage(const std::string& title, const std::string& text,
                   shell::MsgIcon icon) override {
    add("message " + title + "|" + text + (icon == shell::MsgIcon::Error ? " (error)" : ""));
  }
  // Returns a copy made under the lock, so a caller can walk through it without holding up or
  // racing with add().
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(mu);
    return list;
  }
  // Events without the progress steps.
  std::vector<std::string> steps() {
    // How many progress events arrive depends on how the download is cut into pieces, so tests
    // that compare the whole list use this one.
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.rfind("progress ", 0) != 0) out.push_back(e);
    return out;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    list.push_back(e);
  }
  std::mutex mu;
  std::vector<std::string> list;
};

// One test update service with its own folder, a display and the flow's options.
struct FlowEnv {
  // self is the path of the running test program and selfMd5 its digest; script is the content
  // served as the "new build".
  std::string dir, host, self, selfMd5, script;
  peers::TestPki pki;
  UpdateServer server;
  update::UpdaterConfig cfg;
  shell::UpdateOptions opts;
  UpdateView view;
  // Set by the exit callback that run() hands to the flow. The test program itself keeps running,
  // so a test can check whether an exit was asked for.
  std::atomic<bool> exitRequested{false};
  std::mutex mu;
  std::vector<std::string> opened;

  // The order matters: the server needs the certificates, and cfg needs the server's base URL,
  // whose port is known only after binding to port 0. The first step that fails ends the setup
  // with false.
  bool init() {
    dir = testsupport::tempDir();
    // The same address goes into the certificate and into the listener, so a client that connects
    // by address finds it in the certificate.
    host = testsupport::loopbackHost(20);
    if (peers::makeTestPki(dir, {"update.test"}, {host}, pki)) return false;
    if (server.start(host + ":0", pki)) return false;
    cfg = testsupport::updaterConfigFor(server.baseUrl(), pki.caFile, dir);
    std::string err;
    self = platform::executablePath(err);
    selfMd5 = support::Md5sumFile(self).digest;
    opts.downloadPage = "https://downloads.test/agent";
    // Stands in for opening a browser: the address is only noted, under the lock that
    // pagesOpened() also takes.
    opts.openUrl = [this](const std::string& url) {
      std::lock_guard<std::mutex> lk(mu);
      opened.push_back(url);
    };
    // The new build must get these arguments again, after "-update" and the path of this program;
    // OutcomesOfTheCheck compares the full list.
    opts.restartArgs = {"--config", "/x/agentConfig.json"};
    // A "new build" that only writes down how it was started, beside itself.
    script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
    // An MD5 in hex has 32 digits. Any other length means the running program was not hashed, and
    // the "running build itself" case would have nothing valid to offer.
    return selfMd5.size() == 32;
  }

  // Runs the flow to its end on this thread.
  void run(bool headless) {
    // The dispatcher and the updater are built anew for each run, so changes a test makes to cfg
    // or opts before calling run() take effect.
    shell::ThreadDispatcher ui;
    update::Updater u(cfg);
    // Headless is told to the flow twice: by the flag and by a view getter that returns null, so a
    // headless run has no display to fall back on.
    shell::runUpdateFlow(
        u, ui, [&]() -> shell::ShellView* { return headless ? nullptr : &view; },
        [this] { exitRequested = true; }, headless, opts);
    ui.shutdown();
  }

  // Where the updater puts a download, named after the entry's file name. The script writes its
  // arguments beside it as name + ".args".
  std::string downloaded(const std::string& name) const {
    return cfg.downloadBase + "/orvane/update/" + name;
  }
  std::vector<std::string> pagesOpened() {
    std::lock_guard<std::mutex> lk(mu);
    return opened;
  }
};

// Tests only that the path exists, not that it can be read or run.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Gives null when the setup fails, which each test turns into a fatal assertion. The object lives
// on the heap and never moves, because opts.openUrl holds its this pointer.
std::unique_ptr<FlowEnv> makeEnv() {
  auto e = std::make_unique<FlowEnv>();
  if (!e->init()) return nullptr;
  return e;
}

}  // namespace

TEST(UpdateFlow, QueryNamesSystemTypeAndMachine) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  // An empty list is a valid answer that offers nothing, so the flow ends after its single query.
  e->server.setVersions({});
  e->run(false);
  auto q = e->server.queries();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].type, "zazeviVadir-go");
  EXPECT_EQ(q[0].system, support::GetSystemString());
  EXPECT_EQ(q[0].uuid, platform::machineGuid());
  // The target is matched in two pieces around the system string, which fixes the parameter order
  // system, type, uuid without depending on how that string is encoded.
  EXPECT_EQ(q[0].target.rfind("/toolsUpdate?system=", 0), 0u) << q[0].target;
  EXPECT_NE(q[0].target.find("&type=zazeviVadir-go&uuid="), std::string::npos) << q[0].target;
}

TEST(UpdateFlow, OutcomesOfTheCheck) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  // Has the form of an MD5 but belongs to neither the script nor the running program. It makes an
  // equal version look republished, and a download fail its check.
  const std::string other = "ffffffffffffffffffffffffffffffff";
  const std::string scriptMd5 = support::Md5sum(e->script);
  struct Case {
    const char* name;
    bool headless;
    bool answer;
    std::vector<nlohmann::json> entries;
    std::vector<std::string> steps;      // display events without progress
    // Request paths are "/dl", the entry's path and its file name: "/builds/1.5.2" with
    // "agent-next" is asked for as "/dl/builds/1.5.2/agent-next".
    std::vector<std::string> downloads;  // files asked for
    bool started;                        // the new build was started and the agent exits
    const char* logged;
  } cases[] = {
      {"newer build offered, older dropped; Cancel downloads nothing",
       false,
       false,
       {UpdateServer::entry("1.5.2", false, "agent-next", scriptMd5, "/builds/1.5.2"),
        UpdateServer::entry("1.5.0", false, "agent-old", scriptMd5, "/builds/1.5.0")},
       {"ask 提示|检测到新版本, 是否更新？\n\n版本: 1.5.2\n日期: 2026-12-01\n描述: fixes\n"},
       {},
       false,
       "new version detected v1.5.1.0 -> 1.5.2"},
      {"same version with another md5 is offered",
       false,
       false,
       {UpdateServer::entry("1.5.1", false, "agent-next", other, "/builds/1.5.1")},
       {"ask 提示|检测到新版本, 是否更新？\n\n版本: 1.5.1\n日期: 2026-12-01\n描述: fixes\n"},
       {},
       false,
       "md5 mismatch"},
      {"the running build itself: nothing to do",
       false,
       true,
       {UpdateServer::entry("1.5.1.0", true, "agent-next", e->selfMd5, "/builds/1.5.1")},
       {},
       {},
       false,
       "no need to update"},
      {"OK installs the offered build",
       false,
       true,
       {UpdateServer::entry("1.5.2", false, "agent-next", scriptMd5, "/builds/1.5.2")},
       {"ask 提示|检测到新版本, 是否更新？\n\n版本: 1.5.2\n日期: 2026-12-01\n描述: fixes\n", "open",
        "close"},
       {"/dl/builds/1.5.2/agent-next"},
       true,
       "update quitting"},
      {"a forced entry anywhere: no question, the first entry is installed",
       false,
       false,
       {UpdateServer::entry("1.6.0", false, "agent-next", scriptMd5, "/builds/1.6.0"),
        UpdateServer::entry("1.5.9", true, "agent-other", scriptMd5, "/builds/1.5.9")},
       {"open", "close"},
       {"/dl/builds/1.6.0/agent-next"},
       true,
       "start update now"},
      {"headless: a found update is only logged",
       true,
       true,
       {UpdateServer::entry("1.5.2", false, "agent-next", scriptMd5, "/builds/1.5.2")},
       {},
       {},
       false,
       "new version available, not installed without a person: v1.5.1.0 -> 1.5.2"},
      {"headless: a forced update is installed",
       true,
       false,
       {UpdateServer::entry("1.5.2", true, "agent-next", scriptMd5, "/builds/1.5.2")},
       {},
       {"/dl/builds/1.5.2/agent-next"},
       true,
       "update quitting"},
      {"a bad MD5: failure message and download page, the agent keeps running",
       false,
       true,
       {UpdateServer::entry("1.5.2", true, "agent-next", other, "/builds/1.5.2")},
       {"open", "close", std::string("message ") + kFailure + " (error)"},
       {"/dl/builds/1.5.2/agent-next"},
       false,
       "download err"},
      {"a missing file: failure message",
       false,
       true,
       {UpdateServer::entry("1.5.2", true, "agent-gone", scriptMd5, "/builds/1.5.2")},
       {"open", "close", std::string("message ") + kFailure + " (error)"},
       {"/dl/builds/1.5.2/agent-gone"},
       false,
       "download err 404"},
  };
  e->server.addFile("/dl/builds/1.5.2/agent-next", e->script);
  e->server.addFile("/dl/builds/1.6.0/agent-next", e->script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new environment is complete before the old one is destroyed, so two servers share the
    // host for a moment; port 0 keeps them apart. The digests in the table stay valid, as the
    // script and the running program are the same in each environment.
    e = makeEnv();  // a fresh service, folder and display per case
    ASSERT_TRUE(e);
    e->server.addFile("/dl/builds/1.5.2/agent-next", e->script);
    e->server.addFile("/dl/builds/1.6.0/agent-next", e->script);
    e->server.setVersions(c.entries);
    e->view.answer = c.answer;
    testsupport::LogCapture log;
    e->run(c.headless);
    EXPECT_EQ(e->view.steps(), c.steps);
    EXPECT_EQ(e->server.downloads(), c.downloads);
    // Exit is asked for exactly when the new build was started; after Cancel, a failure or a mere
    // log entry the agent stays.
    EXPECT_EQ(e->exitRequested.load(), c.started);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    if (c.started) {
      // The new build runs with "-update", this program's path and its options again.
      std::string marker = e->downloaded("agent-next") + ".args";
      // The new build is a separate process and may write its file after run() has returned.
      // Waiting for text from the last argument avoids comparing a file that is still missing or
      // empty.
      ASSERT_TRUE(testsupport::waitUntil(
          [&] { return testsupport::readFile(marker).find("agentConfig") != std::string::npos; }));
      EXPECT_EQ(testsupport::readFile(marker),
                "-update\n" + e->self + "\n--config\n/x/agentConfig.json\n");
      EXPECT_TRUE(exists(e->downloaded("agent-next")));
    } else {
      EXPECT_FALSE(exists(e->downloaded("agent-next") + ".args"));
      // A file that failed its check is not kept.
      EXPECT_FALSE(exists(e->downloaded("agent-next")));
    }
    // Derived from the expected events, so a case needs no extra flag: a failure message as last
    // step means the download page is opened once, and otherwise no page is opened.
    bool failed = !c.steps.empty() && c.steps.back().find(kFailure) != std::string::npos;
    EXPECT_EQ(e->pagesOpened(), failed ? std::vector<std::string>{"https://downloads.test/agent"}
                                       : std::vector<std::string>{});
  }
}

// The three replies fail at different depths: the HTTP status, the code inside a well-formed
// reply, and the JSON itself. One environment serves them all, since setReply() replaces the
// previous answer.
TEST(UpdateFlow, ServiceErrorsAreLoggedWithoutAQuestion) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  struct Case {
    int status;
    std::string body;
    const char* logged;
  } cases[] = {
      {503, "busy", "updater.CheckUpdate err status code: 503"},
      {200, R"({"code":500,"msg":"maintenance","data":[]})",
       "updater.CheckUpdate err check server fail: maintenance"},
      {200, "<html>", "updater.CheckUpdate err json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    e->server.setReply(c.status, c.body);
    testsupport::LogCapture log;
    // Run with a display, so the empty event list shows that the flow chose silence and did not
    // merely lack a view.
    e->run(false);
    EXPECT_TRUE(log.contains(c.logged));
    // The view is shared by the cases and its list is never emptied, so this also covers the
    // earlier replies.
    EXPECT_TRUE(e->view.events().empty());
  }
}

// The entry is forced and the run is headless, so no question can stop the installation; only the
// address or certificate check can.
TEST(UpdateFlow, OnlyVerifiedHttpsIsUsed) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  peers::TestPki otherCa;
  // The second authority issues for the same name and address, so the signer is what differs.
  // Trusting it makes the handshake with the real server fail before a query is sent.
  ASSERT_FALSE(peers::makeTestPki(testsupport::tempDir(), {"update.test"}, {e->host}, otherCa,
                                  "Some Other CA"));
  e->server.setVersions({UpdateServer::entry("1.5.2", true, "agent-next",
                                             support::Md5sum(e->script), "/builds/1.5.2")});
  e->server.addFile("/dl/builds/1.5.2/agent-next", e->script);
  struct Case {
    const char* name;
    std::function<void(update::UpdaterConfig&)> change;
    // The plain http download still costs one query, because the service address stays https and
    // the refusal comes only when the file is to be fetched.
    size_t queries;
    const char* logged;
  } cases[] = {
      {"plain http service", [](update::UpdaterConfig& c) { c.serviceUrl.replace(0, 5, "http"); },
       0, "not an https address"},
      {"certificate of another authority",
       [&](update::UpdaterConfig& c) { c.caFile = otherCa.caFile; }, 0, "updater.CheckUpdate err"},
      {"plain http download", [](update::UpdaterConfig& c) { c.downloadUrl.replace(0, 5, "http"); },
       1, "download err not an https address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e = makeEnv();
    ASSERT_TRUE(e);
    e->server.setVersions({UpdateServer::entry("1.5.2", true, "agent-next",
                                               support::Md5sum(e->script), "/builds/1.5.2")});
    e->server.addFile("/dl/builds/1.5.2/agent-next", e->script);
    c.change(e->cfg);
    testsupport::LogCapture log;
    e->run(true);
    EXPECT_EQ(e->server.queries().size(), c.queries);
    EXPECT_TRUE(e->server.downloads().empty());
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_FALSE(e->exitRequested.load());
  }
}

TEST(UpdateFlow, ProgressReachesTheDialogAndItClosesAfterwards) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  // 3 << 20 is 3 MiB, large enough to arrive in several pieces and give at least two progress
  // events.
  const std::string big = testsupport::randomBytes(3 << 20, 7);
  e->server.addFile("/dl/b/sized", big);
  e->server.addFile("/dl/b/unsized", big, true);
  for (const char* name : {"sized", "unsized"}) {
    SCOPED_TRACE(name);
    e = makeEnv();
    ASSERT_TRUE(e);
    e->server.addFile("/dl/b/sized", big);
    e->server.addFile("/dl/b/unsized", big, true);
    // A wrong md5: the file is fetched and then refused, nothing is started.
    e->server.setVersions({UpdateServer::entry("1.5.2", true, name, "00", "/b")});
    e->run(false);
    auto ev = e->view.events();
    // The least possible list is "open", one progress event, "close" and the failure message. This
    // must be fatal, as the index and the iterator range below rely on it.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev.front(), "open");
    EXPECT_EQ(ev[ev.size() - 2], "close");
    // Cuts off "open" in front and "close" with the failure message behind, leaving only the
    // progress events.
    std::vector<std::string> progress(ev.begin() + 1, ev.end() - 2);
    ASSERT_GE(progress.size(), 2u);
    if (std::string(name) == "sized") {
      EXPECT_EQ(progress.back(), "progress 100 正在更新，请稍后...100%");
      // Starts below zero so that a first event of 0 percent counts as rising.
      int last = -1;
      for (const auto& p : progress) {
        // "progress " has nine characters and stoi stops at the blank behind the number, so
        // "progress 42 ..." gives 42.
        int pct = std::stoi(p.substr(9));
        EXPECT_GT(pct, last) << p;  // each percentage once, rising
        last = pct;
      }
    } else {
      // Without a known size there is no percentage: each event carries -1, and its label ends in
      // the amount received, which is left unchecked here.
      for (const auto& p : progress)
        EXPECT_EQ(p.rfind("progress -1 正在更新，请稍后...", 0), 0u) << p;
    }
  }
}

TEST(UpdateFlow, PackagedProgramOnlyTellsTheUser) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  e->server.setVersions({UpdateServer::entry("1.5.2", true, "agent-next",
                                             support::Md5sum(e->script), "/builds/1.5.2")});
  e->server.addFile("/dl/builds/1.5.2/agent-next", e->script);
  // Says yes for whatever path it is asked about. The entry is forced, yet the packaged rule wins:
  // a plain message without "(error)", no download and no exit.
  e->opts.packaged = [](const std::string&) { return true; };
  e->run(false);
  EXPECT_EQ(e->view.steps(), std::vector<std::string>{
                                 "message 提示|检测到新版本 1.5.2，请通过系统的软件包管理器更新。"
                                 "\n\n版本: 1.5.2\n日期: 2026-12-01\n描述: fixes\n"});
  EXPECT_TRUE(e->server.downloads().empty());
  EXPECT_FALSE(e->exitRequested.load());
}

TEST(UpdateFlow, ControllerWithoutServiceChecksNothingAndItsEndCancelsAHangingCheck) {
  auto e = makeEnv();
  ASSERT_TRUE(e);
  core::Registry registry{core::CoreContext{}};
  {
    testsupport::LogCapture log;
    shell::ThreadDispatcher ui;
    shell::ControllerOptions o;
    o.configPath = e->dir + "/agentConfig.json";
    // A default configuration names no service, which switches the check off.
    o.update.updater = update::UpdaterConfig{};
    shell::Controller c(registry, ui, o);
    c.startUpdateCheck();
    EXPECT_TRUE(log.contains("update check off"));
  }
  // A service that takes the connection and never answers.
  net::Error err;
  auto silent = net::TcpListener::listen(testsupport::loopbackHost(21) + ":0", err);
  ASSERT_FALSE(err);
  std::atomic<bool> accepted{false};
  net::ConnPtr held;
  // Keeps the accepted connection open in held, so the client sees neither an answer nor an end of
  // the stream.
  std::thread acceptor([&] {
    net::DialResult r = silent->accept();
    held = r.conn;
    accepted = true;
  });
  {
    shell::ThreadDispatcher ui;
    shell::ControllerOptions o;
    o.configPath = e->dir + "/agentConfig.json";
    update::UpdaterConfig uc = e->cfg;
    uc.serviceUrl = "https://" + silent->addr();
    // Far longer than a test may take, so a cancel that fails to reach the query shows up as a
    // hang and cannot be hidden by the timeout.
    uc.checkTimeout = std::chrono::hours(1);
    o.update.updater = uc;
    // Declared after the dispatcher and therefore destroyed before it, so the worker is joined
    // while the dispatcher still exists.
    shell::Controller c(registry, ui, o);
    c.startUpdateCheck();
    // Without this wait the scope could end before the connection is made, and the cancel of a
    // hanging query would go untested.
    EXPECT_TRUE(testsupport::waitUntil([&] { return accepted.load(); }));
    // Leaving the scope joins the update worker: the cancel must reach the query.
  }
  silent->close();
  acceptor.join();
  // held is read only after the join, which orders the acceptor's write before this read.
  if (held) held->close();
}
