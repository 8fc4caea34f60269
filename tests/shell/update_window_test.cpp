// The update flow in the real window (offscreen): the question on the first show, the
// progress dialog with its label, closed when the download ends, and the failure
// message.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/qt_dispatcher.h"
#include "tests/shell/window_fixture.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/update_server.h"

using namespace shell;

namespace {

class UpdateWindowTest : public testsupport::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    std::string host = testsupport::loopbackHost(40);
    ASSERT_FALSE(peers::makeTestPki(dir_, {"update.test"}, {host}, pki_));
    ASSERT_FALSE(server_.start(host + ":0", pki_));
    opts_.update.updater = testsupport::updaterConfigFor(server_.baseUrl(), pki_.caFile, dir_);
    opts_.update.downloadPage = "https://downloads.test/agent";
    opts_.update.openUrl = [this](const std::string& url) { pages_.push_back(url); };
  }
  // Shows the window; its first show starts the update check.
  void open() {
    ASSERT_NO_FATAL_FAILURE(makeWindow(config::AgentConfigT{}));
    dialogs_->message = [this](QWidget*, const std::string& title, const std::string& text,
                               MsgIcon icon, bool) {
      messages_.push_back(title + "|" + text + (icon == MsgIcon::Error ? " (error)" : ""));
      progressVisibleAtMessage_ = dialogs_->progress->isVisible();
      return true;
    };
    dialogs_->okCancel = [this](QWidget*, const std::string& title, const std::string& text) {
      questions_.push_back(title + "|" + text);
      return false;  // Cancel
    };
    window_->show();
  }

  peers::TestPki pki_;
  peers::UpdateServer server_;
  std::vector<std::string> messages_, questions_, pages_;
  bool progressVisibleAtMessage_ = true;
};

}  // namespace

TEST_F(UpdateWindowTest, CancelOnTheQuestionDownloadsNothing) {
  server_.setVersions({peers::UpdateServer::entry("1.5.2", false, "agent-next", "00", "/b")});
  open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !questions_.empty(); }, 60000));
  EXPECT_EQ(questions_,
            std::vector<std::string>{
                "提示|检测到新版本, 是否更新？\n\n版本: 1.5.2\n日期: 2026-12-01\n描述: fixes\n"});
  EXPECT_TRUE(server_.downloads().empty());
  EXPECT_FALSE(dialogs_->progress->isVisible());
}

TEST_F(UpdateWindowTest, ProgressDialogFollowsTheDownloadAndClosesBeforeTheFailure) {
  // Forced, with an md5 that does not match: the whole download runs, then fails.
  server_.setVersions({peers::UpdateServer::entry("1.5.2", true, "agent-next", "00", "/b")});
  server_.addFile("/dl/b/agent-next", testsupport::randomBytes(4 << 20, 9));
  open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages_.empty(); }, 60000));
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(messages_,
            std::vector<std::string>{"错误|更新失败，请稍后重试，或进入下载站重新下载 (error)"});
  EXPECT_FALSE(progressVisibleAtMessage_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !pages_.empty(); }, 10000));
  EXPECT_EQ(pages_, std::vector<std::string>{"https://downloads.test/agent"});
  // The dialog saw the download to its end, and was modal while it ran.
  auto* bar = dialogs_->progress->findChild<QProgressBar*>("ProgressBar");
  auto* label = dialogs_->progress->findChild<QLabel*>("LbCation");
  ASSERT_TRUE(bar && label);
  EXPECT_EQ(bar->value(), 100);
  EXPECT_EQ(label->text().toStdString(), "正在更新，请稍后...100%");
  EXPECT_EQ(dialogs_->progress->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialogs_->progress->windowTitle().toStdString(), "进度");
  EXPECT_FALSE(window_->doExit());
}
