// The main window and the dialogs under a real Qt platform (offscreen by default): the
// list's columns, rows and colours, the context menu, closing and exiting, and every
// dialog's validation.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHelpEvent>
#include <QScrollBar>
#include <QToolTip>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <cstdlib>
#include <fstream>

#include "build_info.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/qt_dispatcher.h"
#include "shell/translation.h"
#include "shell/window_memory.h"
#include "shell_core/state_text.h"
#include "support/logger.h"
#include "support/settings.h"
#include "support/sysutil.h"
#include "tests/shell/window_fixture.h"
#include "tests/testsupport/fixtures.h"
#include "ui_add_server.h"
#include "ui_add_server_multi.h"
#include "ui_inputbox.h"
#include "ui_main_window.h"
#include "ui_msgbox.h"

using namespace shell;

namespace {

struct Shown {
  std::string title, text;
  MsgIcon icon;
  bool yesNo;
};

// Runs act on the next modal dialog of type T, from inside its exec(); act must close it.
template <typename T>
void onNextModal(std::function<void(T*)> act) {
  QTimer::singleShot(0, qApp, [act] {
    T* d = nullptr;
    bool up = QTest::qWaitFor(
        [&] { return (d = qobject_cast<T*>(QApplication::activeModalWidget())) != nullptr; },
        10000);
    if (!up) {
      ADD_FAILURE() << "no modal dialog of the expected kind";
      return;
    }
    act(d);
  });
}

class WindowTest : public testsupport::WindowFixture {
 protected:
  // sized: the size the older tests were written for; otherwise the window opens with the
  // size and place it chooses itself.
  void open(std::vector<config::ProxyInfoT> entries, CommandLine cl = stopLine(),
            bool sized = true) {
    config::AgentConfigT cfg;
    cfg.ProxyList = std::move(entries);
    ASSERT_NO_FATAL_FAILURE(makeWindow(cfg, cl));
    ASSERT_NO_FATAL_FAILURE(showWindow(sized));
  }
  // A new run over the same configuration file and the same remembered window.
  void reopen() {
    TearDown();
    ASSERT_NO_FATAL_FAILURE(makeWindowOverFile());
    ASSERT_NO_FATAL_FAILURE(showWindow(false));
  }
  void showWindow(bool sized) {
    dialogs_->message = [this](QWidget*, const std::string& title, const std::string& text,
                               MsgIcon icon, bool yesNo) {
      shown_.push_back({title, text, icon, yesNo});
      return answer_;
    };
    if (sized) window_->resize(1300, 400);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // Right click on a row: it becomes the selected row of the commands.
  void select(int row) {
    QTableWidget* lv = list();
    QTest::mousePress(lv->viewport(), Qt::RightButton, {},
                      lv->visualItemRect(lv->item(row, 0)).center());
    ASSERT_EQ(window_->selectedItem(), row);
    window_->popupMenu()->hide();
  }
  static config::ProxyInfoT entry(const std::string& id, const std::string& ip,
                                  const std::string& policy = "keepalive") {
    config::ProxyInfoT e;
    e.DeviceId = id;
    e.DeviceKey = "pw";
    e.ConnectPolicy = policy;
    e.LocalIp = ip;
    e.WebPort = 28000;
    e.Remark = "r-" + id;
    return e;
  }
  QTableWidget* list() { return window_->listView(); }
  std::vector<config::ProxyInfoT> savedEntries() {
    auto loaded = config::loadConfig(opts_.configPath);
    return loaded.first.ProxyList.value_or(std::vector<config::ProxyInfoT>{});
  }
  std::string text(int row, int col) {
    auto* it = list()->item(row, col);
    return it ? it->text().toStdString() : "<none>";
  }
  static std::vector<std::pair<std::string, bool>> items(QMenu* m) {
    std::vector<std::pair<std::string, bool>> out;
    for (QAction* a : m->actions())
      out.emplace_back(a->isSeparator() ? "-" : a->text().toStdString(),
                       !a->isSeparator() && a->isEnabled());
    return out;
  }

  std::vector<Shown> shown_;
  bool answer_ = true;
};

}  // namespace

TEST_F(WindowTest, ListColumnsRowsAndColours) {
  open({entry("box1", "127.8.8.1"), entry("box2", "127.8.8.2", "On_Demand"),
        entry("box3", "127.8.8.3")});
  QTableWidget* lv = list();
  const std::vector<std::tuple<const char*, int, Qt::Alignment>> columns = {
      {"云账号", 150, Qt::AlignLeft},
      {"备注", 150, Qt::AlignHCenter},
      {"IP", 100, Qt::AlignLeft},
      {"延迟", 100, Qt::AlignHCenter},
      {"状态", 170, Qt::AlignHCenter},
      {"本次流量", 200, Qt::AlignHCenter},
      {"设备总流量", 200, Qt::AlignHCenter},
      {"版本", 0, Qt::AlignHCenter},
      {"云客户端", 100, Qt::AlignHCenter},
      {"连接方式", 200, Qt::AlignHCenter},
      {"活跃连接", 80, Qt::AlignHCenter}};
  ASSERT_EQ(lv->columnCount(), 11);
  for (int c = 0; c < 11; ++c) {
    SCOPED_TRACE(c);
    auto [caption, width, align] = columns[static_cast<size_t>(c)];
    EXPECT_EQ(lv->horizontalHeaderItem(c)->text().toStdString(), caption);
    EXPECT_EQ(lv->isColumnHidden(c), width == 0);  // the widths: FirstStartShowsEveryColumn
    EXPECT_EQ(lv->item(0, c)->textAlignment() & Qt::AlignHorizontal_Mask, static_cast<int>(align));
  }
  // Initial rows.
  ASSERT_EQ(lv->rowCount(), 3);
  const std::vector<std::string> row1 = {"box2", "r-box2", "127.8.8.2", "-", "等待打印", "-",
                                         "-",    "-",      "-",         "-", "-"};
  for (int c = 0; c < 11; ++c) EXPECT_EQ(text(1, c), row1[static_cast<size_t>(c)]) << c;
  EXPECT_EQ(text(0, kColState), "未连接");
  for (int r = 0; r < 3; ++r) EXPECT_EQ(lv->rowHeight(r), 40);
  EXPECT_TRUE(lv->showGrid());
  EXPECT_EQ(lv->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(lv->editTriggers(), QAbstractItemView::NoEditTriggers);
  // Row colours: even rows light grey, odd rows the base colour (a pixel of the empty
  // part of the "延迟" cell).
  lv->clearSelection();
  lv->setCurrentItem(nullptr);
  QImage img = lv->viewport()->grab().toImage();
  auto pixelOfRow = [&](int r) {
    QRect rect = lv->visualItemRect(lv->item(r, kColRemark));
    return img.pixelColor(rect.left() + 4, rect.top() + 3).rgb() & 0xFFFFFF;
  };
  EXPECT_EQ(pixelOfRow(0), 0xF5F5F5u);
  EXPECT_EQ(pixelOfRow(2), 0xF5F5F5u);
  EXPECT_EQ(pixelOfRow(1), lv->palette().color(QPalette::Base).rgb() & 0xFFFFFF);
  EXPECT_FALSE(window_->windowIcon().isNull());
  EXPECT_FALSE(dialogs_->about->findChild<QLabel*>("ImgProduct")->pixmap().isNull());
  // Caption with the version, buttons, check boxes.
  EXPECT_EQ(window_->windowTitle().toStdString(),
            std::string("远程连接工具 [") + AGENT_VERSION_TEXT + "]");
  EXPECT_TRUE(window_->form()->BtnStart->isEnabled());
  EXPECT_FALSE(window_->form()->BtnStop->isEnabled());
  EXPECT_EQ(window_->form()->BtnStart->text().toStdString(), "开始");
  EXPECT_FALSE(window_->form()->ChkBoxWarnOffline->isChecked());
  // Menu bar.
  auto menus = window_->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(items(menus[0]->menu()),
            (std::vector<std::pair<std::string, bool>>{
                {"添加设备", true}, {"打开日志目录", true}, {"-", false}, {"退出", true}}));
  EXPECT_EQ(menus[1]->text().toStdString(), "帮助");
}

TEST_F(WindowTest, ContextMenuItemsFollowRowAndStartAll) {
  // Only on_demand entries: start-all starts nothing and ends at once.
  open({entry("box1", "127.8.8.1", "on_demand"), entry("box2", "127.8.8.2", "on_demand")});
  QTableWidget* lv = list();
  using Items = std::vector<std::pair<std::string, bool>>;
  // Right click below the rows: only the two add items.
  QPoint empty(20, lv->viewport()->height() - 5);
  QTest::mousePress(lv->viewport(), Qt::RightButton, {}, empty);
  ASSERT_TRUE(window_->popupMenu());
  EXPECT_EQ(window_->selectedItem(), -1);
  EXPECT_EQ(items(window_->popupMenu()), (Items{{"打开管理页面", false},
                                                {"备注", false},
                                                {"-", false},
                                                {"编辑账号密码", false},
                                                {"删除", false},
                                                {"设备设置", false},
                                                {"-", false},
                                                {"添加设备", true},
                                                {"批量添加设备", true}}));
  window_->popupMenu()->hide();
  // Right click on row 1.
  QPoint onRow1 = lv->visualItemRect(lv->item(1, 0)).center();
  QTest::mousePress(lv->viewport(), Qt::RightButton, {}, onRow1);
  EXPECT_EQ(window_->selectedItem(), 1);
  EXPECT_EQ(items(window_->popupMenu()), (Items{{"打开管理页面", true},
                                                {"备注", true},
                                                {"-", false},
                                                {"编辑账号密码", true},
                                                {"删除", true},
                                                {"设备设置", true},
                                                {"-", false},
                                                {"添加设备", true},
                                                {"批量添加设备", true}}));
  window_->popupMenu()->hide();
  // While start-all is on, deleting is refused.
  QTest::mouseClick(window_->form()->BtnStart, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->form()->BtnStop->isEnabled(); }, 30000));
  EXPECT_FALSE(window_->form()->BtnStart->isEnabled());
  QTest::mousePress(lv->viewport(), Qt::RightButton, {}, onRow1);
  auto got = items(window_->popupMenu());
  EXPECT_EQ(got[4], (std::pair<std::string, bool>{"删除 （请先停止服务）", false}));
  window_->popupMenu()->hide();
  // Delete from the menu after stop-all: asks, then removes row and entry.
  QTest::mouseClick(window_->form()->BtnStop, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->form()->BtnStart->isEnabled(); }, 30000));
  QTest::mousePress(lv->viewport(), Qt::RightButton, {}, onRow1);
  answer_ = false;
  window_->popupMenu()->actions()[4]->trigger();
  EXPECT_EQ(lv->rowCount(), 2);
  answer_ = true;
  window_->popupMenu()->actions()[4]->trigger();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].text, "确定要删除 box2 吗?");
  EXPECT_EQ(shown_[0].icon, MsgIcon::Question);
  EXPECT_TRUE(shown_[0].yesNo);
  EXPECT_EQ(lv->rowCount(), 1);
  EXPECT_EQ(controller_->config().ProxyList->size(), 1u);
}

TEST_F(WindowTest, CloseHidesAndExitStopsAll) {
  open({entry("box1", "127.8.8.1")});
  std::vector<std::pair<std::string, std::string>> balloons;
  window_->trayNotice = [&](const QString& title, const QString& text) {
    balloons.emplace_back(title.toStdString(), text.toStdString());
  };
  window_->close();  // the title bar's close button
  EXPECT_FALSE(window_->isVisible());
  window_->showFront();
  EXPECT_TRUE(window_->isVisible());
  window_->close();  // closed to the tray again: no second balloon in this run
  window_->showFront();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].first, "远程连接工具");
  EXPECT_NE(balloons[0].second.find("程序仍在托盘中运行"), std::string::npos);
  // Tray "退出" answered No: still running.
  answer_ = false;
  window_->onTrayExit();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(window_->doExit());
  testsupport::LogCapture log;
  answer_ = true;
  window_->onTrayExit();
  EXPECT_TRUE(window_->doExit());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(log.contains("graceful shutdown: stopping all agents..."));
  ASSERT_GE(shown_.size(), 2u);
  EXPECT_EQ(shown_.back().text, "确定要退出吗");
  EXPECT_EQ(shown_.back().title, "提示");
  EXPECT_EQ(balloons.size(), 1u);  // an exit shows none
  // The tray menu.
  std::vector<std::string> tray;
  for (QAction* a : window_->trayMenu()->actions())
    tray.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(tray, (std::vector<std::string>{"显示", "-", "全部开始", "全部停止", "-", "退出"}));
}

TEST_F(WindowTest, CheckBoxesSaveTheirState) {
  open({});
  window_->form()->ChkBoxWarnOffline->setChecked(true);
  auto [cfg, ok] = config::loadConfig(opts_.configPath);
  EXPECT_TRUE(cfg.WarnOffline);
  window_->form()->ChkBoxAutoStart->setChecked(true);
  std::string err;
  std::string exe = platform::executablePath(err);
  EXPECT_TRUE(support::IsAutoStart("ZODoveziVudodezErezi", exe).enabled);
  EXPECT_TRUE(config::loadConfig(opts_.configPath).first.AutoStart);
  // The desktop's start-up list shows the program's name, not the registration's.
  std::string entry = testsupport::readFile(platform::autostartDir() + "/ZODoveziVudodezErezi.desktop");
  EXPECT_NE(entry.find("\nName=Nordwick Print Agent\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName[zh_CN]=" + window_->originTitle() + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=" + exe + " -tray\n"), std::string::npos) << entry;
  window_->form()->ChkBoxAutoStart->setChecked(false);
  EXPECT_FALSE(support::IsAutoStart("ZODoveziVudodezErezi", exe).enabled);
  EXPECT_FALSE(config::loadConfig(opts_.configPath).first.AutoStart);
}

// ---- Dialogs --------------------------------------------------------------------------------

TEST_F(WindowTest, AddServerDialogValidation) {
  open({});
  TFormAddServer* d = dialogs_->addServer;
  auto* ui = d->ui();
  struct Case {
    const char *id, *key;
    bool confirmed;
    const char *wantId, *wantKey;
  };
  const std::vector<Case> cases = {
      {"", "", false, "", ""},
      {"  ", "pw", false, "", ""},
      {"box1", " \t", false, "", ""},
      {"box1", "pw", true, "box1", "pw"},
      {" box1\n", "\tpw ", true, "box1", "pw"},
      {"Box1 secret", "", true, "Box1", "secret"},
      {"box1,secret", "ignored", true, "box1", "secret"},
      {"box1\tsecret", "", true, "box1", "secret"},
      {"box1\tsecret x", "", true, "box1\tsecret", "x"},  // a blank wins over a tab
      {"box1 ", "", false, "", ""},  // trimmed first: no separator left, no password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "|" + c.key);
    d->title = "添加服务器";
    d->deviceId = "";
    d->deviceKey = "";
    d->connectPolicy = "keepalive";
    d->show();
    ui->EdtDeviceId->setText(c.id);
    ui->EdtDeviceKey->setText(c.key);
    QTest::mouseClick(ui->BtnOk, Qt::LeftButton);
    EXPECT_EQ(d->isConfirm, c.confirmed);
    EXPECT_EQ(d->isVisible(), !c.confirmed);
    if (c.confirmed) {
      EXPECT_EQ(d->deviceId, c.wantId);
      EXPECT_EQ(d->deviceKey, c.wantKey);
    } else {
      EXPECT_TRUE(ui->LabelWarn->isVisible());
      EXPECT_EQ(ui->LabelWarn->text().toStdString(), "账号或密码不能为空！");
      QTest::keyClick(ui->EdtDeviceKey, Qt::Key_X);  // typing hides the warning
      EXPECT_FALSE(ui->LabelWarn->isVisible());
      d->reject();
    }
  }
  // The edit form: title, preset values, policy choice; Enter acts as OK.
  d->title = "编辑账号和密码";
  d->deviceId = "box9";
  d->deviceKey = "k9";
  d->connectPolicy = " ON_DEMAND";
  d->show();
  EXPECT_EQ(d->windowTitle().toStdString(), "编辑账号和密码");
  EXPECT_EQ(ui->EdtDeviceId->text().toStdString(), "box9");
  EXPECT_EQ(d->cbPolicy->currentIndex(), 1);
  EXPECT_EQ(d->cbPolicy->itemText(0).toStdString(), "保持连接（默认选择）");
  EXPECT_EQ(d->cbPolicy->itemText(1).toStdString(), "自动连接（由打印控制）");
  d->cbPolicy->setCurrentIndex(0);
  QTest::keyClick(ui->EdtDeviceKey, Qt::Key_Return);
  EXPECT_TRUE(d->isConfirm);
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->connectPolicy, "keepalive");
}

TEST_F(WindowTest, EditDialogRefusesAnotherEntrysId) {
  open({});
  TFormAddServer* d = dialogs_->addServer;
  auto* ui = d->ui();
  d->title = "编辑账号和密码";
  d->deviceId = "box2";
  d->deviceKey = "k2";
  d->connectPolicy = "keepalive";
  d->takenIds = {"box1", "Box3"};
  d->show();
  // Other entries' ids, in any case: the add dialog's notice, and the dialog stays open.
  for (const char* id : {"box1", "BOX1", "box3", "box3 newpw"}) {
    SCOPED_TRACE(id);
    ui->EdtDeviceId->setText(id);
    QTest::mouseClick(ui->BtnOk, Qt::LeftButton);
    EXPECT_FALSE(d->isConfirm);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(ui->LabelWarn->isVisible());
    EXPECT_EQ(ui->LabelWarn->text().toStdString(), "列表已存在该设备，无需重复添加");
  }
  // Its own id, in other letters, and a free one are accepted.
  for (const char* id : {"BOX2", "box4"}) {
    SCOPED_TRACE(id);
    if (!d->isVisible()) d->show();
    ui->EdtDeviceId->setText(id);
    QTest::mouseClick(ui->BtnOk, Qt::LeftButton);
    EXPECT_TRUE(d->isConfirm);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->deviceId, id);
  }
  d->takenIds.clear();
}

// Bulk add keeps the order of the text, adds what it can and tells which lines it
// skipped and why.
TEST_F(WindowTest, BulkAddKeepsOrderAndSummarisesSkippedLines) {
  open({entry("Box1", "127.8.8.1")});
  TFormAddServerMulti* m = dialogs_->addServerMulti;
  onNextModal<TFormAddServerMulti>([](TFormAddServerMulti* d) {
    EXPECT_EQ(d->ui()->LabelHint->text().toStdString(), "每个账号一行，SN与密码用空格分开:");
    d->ui()->TxtMulti->setPlainText(
        "devZ pass1\r\n"      // 1
        "devC\n"              // 2: no password
        "  devA   pass2  \n"  // 3
        "\n"                  // 4: empty, not counted
        " DEVZ  p c \t\n"     // 5: the same id as line 1
        "box1 k\n"            // 6: in the list already (as Box1)
        "dev:x k\n"           // 7: not a device id
        "devD\tp d\n");       // 8: a tab separates too; the password keeps its blank
    QTest::mouseClick(d->ui()->BtnOk, Qt::LeftButton);
  });
  window_->onAddServerMulti();
  std::vector<std::string> ids;
  for (int r = 0; r < list()->rowCount(); ++r) ids.push_back(text(r, kColDeviceId));
  EXPECT_EQ(ids, (std::vector<std::string>{"Box1", "devz", "deva", "devd"}));
  const std::vector<config::ProxyInfoT> saved = savedEntries();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[1].DeviceKey, "pass1");
  EXPECT_EQ(saved[3].DeviceKey, "p d");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].text,
            "已添加 3 个设备，跳过 4 行：\n"
            "第 2 行 devC：缺少密码\n"
            "第 5 行 DEVZ：账号重复\n"
            "第 6 行 box1：账号重复\n"
            "第 7 行 dev:x：格式错误");
  EXPECT_EQ(shown_[0].icon, MsgIcon::Information);

  m->show();
  m->ui()->TxtMulti->setPlainText("devQ pq");
  QTest::mouseClick(m->ui()->BtnOk, Qt::LeftButton);
  EXPECT_TRUE(m->isConfirm);
  m->show();  // reset when shown again
  EXPECT_TRUE(m->ui()->TxtMulti->toPlainText().isEmpty());
  EXPECT_TRUE(m->lines.empty());
  EXPECT_FALSE(m->isConfirm);
  QTest::mouseClick(m->ui()->BtnCancel, Qt::LeftButton);
  EXPECT_FALSE(m->isConfirm);
}

TEST_F(WindowTest, InputAndMessageDialogs) {
  open({});

  TFormInputBox* in = dialogs_->inputBox;
  in->title = "备注";
  in->prompt = "请输入备注信息:";
  in->value = "old";
  in->show();
  EXPECT_EQ(in->windowTitle().toStdString(), "备注");
  EXPECT_EQ(in->ui()->EditInput->text().toStdString(), "old");
  in->ui()->EditInput->setText("new remark");
  QTest::mouseClick(in->ui()->BtnOK, Qt::LeftButton);
  EXPECT_TRUE(in->isConfirm);
  EXPECT_EQ(in->value, "new remark");
  in->show();
  QTest::mouseClick(in->ui()->BtnCancel, Qt::LeftButton);
  EXPECT_FALSE(in->isConfirm);

  TFormMsgBox* mb = dialogs_->msgBox;
  mb->title = "错误";
  mb->msg = "端口占用";
  int okRuns = 0;
  mb->onOKBtnClick = [&] { ++okRuns; };
  mb->show();
  QTest::mouseClick(mb->ui()->BtnOK, Qt::LeftButton);
  EXPECT_EQ(okRuns, 1);
  EXPECT_TRUE(mb->isVisible());  // an OK action keeps it open
  mb->onOKBtnClick = nullptr;
  QTest::mouseClick(mb->ui()->BtnOK, Qt::LeftButton);
  EXPECT_TRUE(mb->isConfirm);
  EXPECT_FALSE(mb->isVisible());
  EXPECT_EQ(mb->ui()->LbCation->text().toStdString(), "端口占用");
}

// A configuration file that is there but cannot be read is reported in a message box when
// the window is first shown; the list stays empty and the file as it was.
TEST_F(WindowTest, DamagedConfigIsReportedAtFirstShow) {
  const std::string damaged = R"({"proxyList":[{"deviceId":"box1")";
  std::ofstream(opts_.configPath, std::ios::binary) << damaged;
  ASSERT_NO_FATAL_FAILURE(makeWindowOverFile());
  dialogs_->message = [this](QWidget*, const std::string& title, const std::string& text,
                             MsgIcon icon, bool yesNo) {
    shown_.push_back({title, text, icon, yesNo});
    return true;
  };
  window_->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown_.empty(); }, 30000));
  EXPECT_EQ(shown_[0].title, "错误");
  EXPECT_EQ(shown_[0].icon, MsgIcon::Error);
  EXPECT_NE(shown_[0].text.find("配置文件无法读取"), std::string::npos) << shown_[0].text;
  EXPECT_NE(shown_[0].text.find(opts_.configPath), std::string::npos) << shown_[0].text;
  EXPECT_EQ(list()->rowCount(), 0);
  EXPECT_EQ(testsupport::readFile(opts_.configPath), damaged);
}

TEST_F(WindowTest, DeviceSettingsDialogValidation) {
  open({});
  struct Case {
    const char *ip, *idle;
    bool ok;
    const char* message;
    int idleSec;
  };
  const std::vector<Case> cases = {
      {"", "10", false, "请填写本机映射 IP", 0},
      {"   ", "10", false, "请填写本机映射 IP", 0},
      {"127.0.0.2", "abc", false, "空闲休眠秒数必须是 0 或正整数", 0},
      {"127.0.0.2", "-5", false, "空闲休眠秒数必须是 0 或正整数", 0},
      {"127.0.0.2", "1.5", false, "空闲休眠秒数必须是 0 或正整数", 0},
      {" 127.0.0.2 ", "", true, "", 0},
      {"127.0.0.2", " 600 ", true, "", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + "|" + c.idle);
    DeviceSettingsDialog d(window_.get(), "box1", "127.8.8.1", 1800);
    EXPECT_EQ(d.windowTitle().toStdString(), "设备设置 - box1");
    EXPECT_EQ(d.edtIdle->text().toStdString(), "1800");
    d.show();
    d.edtIp->setText(c.ip);
    d.edtIdle->setText(c.idle);
    QTest::mouseClick(d.btnSave, Qt::LeftButton);
    EXPECT_EQ(d.result.ok, c.ok);
    if (c.ok) {
      EXPECT_FALSE(d.lblWarn->isVisible());
      EXPECT_EQ(d.result.localIp, "127.0.0.2");
      EXPECT_EQ(d.result.idleSec, c.idleSec);
      EXPECT_TRUE(d.result.idleSecSet);
      EXPECT_FALSE(d.isVisible());
    } else {
      // Shown in the dialog, which keeps what was typed.
      EXPECT_TRUE(d.lblWarn->isVisible());
      EXPECT_EQ(d.lblWarn->text().toStdString(), c.message);
      EXPECT_TRUE(d.isVisible());
      EXPECT_EQ(d.edtIp->text().toStdString(), c.ip);
      EXPECT_EQ(d.edtIdle->text().toStdString(), c.idle);
      QTest::keyClick(d.edtIdle, Qt::Key_0);  // typing hides the warning
      EXPECT_FALSE(d.lblWarn->isVisible());
    }
  }
  EXPECT_TRUE(shown_.empty());
}

// An address the device cannot use (not loopback and, here, on no network of the PC, or
// another device's) is reported inside the settings dialog, which stays open with the
// idle time typed with it; a good address then saves both.
TEST_F(WindowTest, DeviceSettingsRefuseABadAddressInTheDialog) {
  opts_.listIfaces = [] { return std::vector<box::Iface>{}; };
  open({entry("box1", "127.8.8.1"), entry("box2", "127.8.8.2")});
  ASSERT_NO_FATAL_FAILURE(select(0));
  onNextModal<DeviceSettingsDialog>([](DeviceSettingsDialog* d) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"192.168.1.5", "无效IP"}, {"127.8.8.2", "127.8.8.2 已被使用，请切换另一个有效IP"}};
    for (const auto& [ip, warning] : bad) {
      SCOPED_TRACE(ip);
      d->edtIp->setText(QString::fromStdString(ip));
      d->edtIdle->setText("600");
      QTest::mouseClick(d->btnSave, Qt::LeftButton);
      EXPECT_TRUE(d->isVisible());
      EXPECT_TRUE(d->lblWarn->isVisible());
      EXPECT_EQ(d->lblWarn->text().toStdString(), warning);
      EXPECT_EQ(d->edtIp->text().toStdString(), ip);
      EXPECT_EQ(d->edtIdle->text().toStdString(), "600");
    }
    d->edtIp->setText("127.0.0.9");
    QTest::mouseClick(d->btnSave, Qt::LeftButton);
    if (d->isVisible()) d->reject();
  });
  window_->onDeviceSettings();
  EXPECT_TRUE(shown_.empty());
  const std::vector<config::ProxyInfoT> saved = savedEntries();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].LocalIp, "127.0.0.9");
  EXPECT_EQ(saved[0].IdleDisconnectSec, 600);
  EXPECT_EQ(text(0, kColIp), "127.0.0.9");
}

// Needs a tray host, which the offscreen platform never has: ctest runs this test only
// as shell_tray_xvfb, under Xvfb with trayer (scripts/run-with-tray.sh), which says so in
// AGENT_TRAY_HOST. There the host may still be starting: the test waits for it, and
// fails if it never comes.
TEST_F(WindowTest, TrayIconUnderATrayHost) {
  if (std::getenv("AGENT_TRAY_HOST")) {
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000))
        << "the tray host (" << std::getenv("AGENT_TRAY_HOST") << ") did not come up";
  } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    GTEST_SKIP() << "no tray host on this display (platform " << qPrintable(qApp->platformName())
                 << "): run it with scripts/run-with-tray.sh, as ctest's shell_tray_xvfb does";
  }
  open({entry("box1", "127.8.8.1")});
  ASSERT_TRUE(window_->trayIcon()->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window_->trayIcon()->geometry().isEmpty(); }, 10000));
  window_->close();  // hidden to the tray
  EXPECT_FALSE(window_->isVisible());
  // A double click on the icon brings the window back.
  emit window_->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(window_->isVisible());
  window_->trayMenu()->actions()[0]->trigger();  // "显示"
  EXPECT_TRUE(window_->isVisible());
}

// Under a tray host the tray follows a started device whose broker goes away and comes
// back: failing (the offline warning's rule) while the broker is away, running again once
// it is back and the device's probes pass through it.
TEST_F(WindowTest, TrayFollowsTheBrokerUnderATrayHost) {
  if (!std::getenv("AGENT_TRAY_HOST"))
    GTEST_SKIP() << "needs a tray host: run it with scripts/run-with-tray.sh, as ctest's "
                    "shell_tray_broker_xvfb does";
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000));
  auto env = testsupport::makeBrokerEnv(45);
  ASSERT_TRUE(env);
  // The window and its registry go before the deployment they dial.
  struct Down {
    std::function<void()> f;
    ~Down() { f(); }
  } down{[this] { TearDown(); }};
  peers::BrokerDevice d;
  d.password = "pw";
  d.boxHost = env->box->host();
  d.portRemap[80] = 8080;  // the box's web page, which the latency probes ask
  ASSERT_FALSE(env->box->addWebPort(8080));
  env->broker->setDevice("box1", d);
  const std::string brokerHost = env->broker->addr().substr(0, env->broker->addr().rfind(':'));
  coreCtx_.link = env->link.get();
  opts_.latencyRefresh = std::chrono::milliseconds(1000);
  config::ProxyInfoT e = entry("box1", testsupport::loopbackHost(46));
  e.PortMap = std::map<int, int>{{9100, 9100}};
  e.PortChecked = true;
  e.Mems = 1024;
  e.OverviewJson = "{}";
  e.DisableP2P = true;
  config::AgentConfigT cfg;
  cfg.ProxyList = std::vector<config::ProxyInfoT>{e};
  cfg.WarnOffline = true;  // the latency rounds run with the window in the background too
  ASSERT_NO_FATAL_FAILURE(makeWindow(cfg));
  ASSERT_NO_FATAL_FAILURE(showWindow(true));
  QSystemTrayIcon* tray = window_->trayIcon();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tray->geometry().isEmpty(); }, 10000));
  auto trayIs = [&](TrayLevel l, const std::string& line) {
    return tray->icon().cacheKey() == window_->trayIconFor(l).cacheKey() &&
           tray->toolTip().toStdString() == "远程连接工具\n" + line;
  };
  window_->trayMenu()->actions()[2]->trigger();  // "全部开始"
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return trayIs(TrayLevel::Running, "1 / 1 台设备运行中"); }, 60000))
      << tray->toolTip().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return text(0, kColLatency) != "-"; }, 60000));

  env->broker->stop();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return trayIs(TrayLevel::Failing, "1 台设备连接失败"); }, 90000))
      << tray->toolTip().toStdString() << " / " << text(0, kColState);
  EXPECT_EQ(text(0, kColState), "网络故障，请检查电脑网络");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !shown_.empty(); }, 30000));
  EXPECT_EQ(shown_.back().text, "云服务连接失败，请检查电脑网络连接");

  env->broker = std::make_unique<peers::TestBroker>(
      brokerHost, net::TlsServerConfig{env->pki.certFile, env->pki.keyFile});
  env->broker->setDevice("box1", d);
  ASSERT_FALSE(env->broker->start());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return trayIs(TrayLevel::Running, "1 / 1 台设备运行中"); }, 90000))
      << tray->toolTip().toStdString() << " / " << text(0, kColState);
  EXPECT_EQ(text(0, kColState), "已连接");

  window_->trayMenu()->actions()[3]->trigger();  // "全部停止"
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return trayIs(TrayLevel::Stopped, "所有设备均已停止"); }, 60000));
}

// ---- Size and place, message boxes, pages -------------------------------------------------

// The first start (nothing remembered) opens wide enough for every column at the width
// of its header and content, on the screen.
TEST_F(WindowTest, FirstStartShowsEveryColumn) {
  open({entry("box1", "127.8.8.1"), entry("sn-0123456789-abcdef", "127.8.8.2")}, stopLine(), false);
  QTableWidget* lv = list();
  // The widest line of a column's cells.
  auto contentWidth = [lv](int c) {
    QFontMetrics fm(lv->font());
    int w = 0;
    for (int r = 0; r < lv->rowCount(); ++r)
      for (const QString& line : lv->item(r, c)->text().split('\n'))
        w = std::max(w, fm.horizontalAdvance(line));
    return w;
  };
  int columns = 0;
  for (int c = 0; c < lv->columnCount(); ++c) {
    if (lv->isColumnHidden(c)) continue;
    SCOPED_TRACE(lv->horizontalHeaderItem(c)->text().toStdString());
    EXPECT_GE(lv->columnWidth(c), lv->horizontalHeader()->sectionSizeHint(c));
    EXPECT_GT(lv->columnWidth(c), contentWidth(c));
    columns += lv->columnWidth(c);
  }
  EXPECT_LE(columns, lv->viewport()->width());
  EXPECT_TRUE(window_->screen()->availableGeometry().contains(window_->geometry()));
  // Traffic with its compression line, the widest text of the traffic columns, fits.
  window_->setCells(0, kColPeriodFlow, {"↑: 1023.99MB ↓: 1023.99MB\n(压缩率: 45.00%)"});
  window_->setCells(0, kColTotalFlow, {"↑: 1023.99GB ↓: 1023.99GB"});
  window_->setCells(0, kColMode, {"云服务转发(已禁用P2P)"});
  for (int c : {kColPeriodFlow, kColTotalFlow, kColMode})
    EXPECT_GT(lv->columnWidth(c), contentWidth(c)) << c;
}

// Size, position and column widths come back in the next run; a remembered place off
// every screen gives the first-start size and place instead.
TEST_F(WindowTest, WindowPlaceAndColumnsAreRememberedBetweenRuns) {
  open({entry("box1", "127.8.8.1")}, stopLine(), false);
  QSize firstSize = window_->size();
  window_->setGeometry(QRect(120, 140, 1100, 520));
  list()->setColumnWidth(kColRemark, 260);
  QRect placed = window_->geometry();
  window_->close();  // to the tray
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(xdg, nullptr);
  EXPECT_TRUE(std::ifstream(std::string(xdg) + "/orvane/nordwick.conf").good());

  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(window_->geometry(), placed);
  EXPECT_EQ(list()->columnWidth(kColRemark), 260);

  WindowMemoryT far;
  far.geometry = QRect(9000, 9000, 1100, 520);
  saveWindowMemory(far);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(window_->size(), firstSize);
  EXPECT_TRUE(window_->screen()->availableGeometry().contains(window_->geometry()));
}

// Message boxes carry the title they are given and, with the toolkit's Chinese
// translation, Chinese buttons; without the translation file they keep English ones.
TEST_F(WindowTest, MessageBoxesCarryTheCaptionAndChineseButtons) {
  open({});
  auto boxTexts = [&](bool yesNo) {
    std::vector<std::string> seen;
    onNextModal<QMessageBox>([&seen](QMessageBox* b) {
      seen.push_back(b->windowTitle().toStdString());
      for (QAbstractButton* button : b->buttons()) seen.push_back(button->text().toStdString());
      b->reject();
    });
    toolkitMessage(window_.get(), "提示", "确定要退出吗", MsgIcon::Question, yesNo);
    return seen;
  };
  EXPECT_EQ(installToolkitTranslation(qApp, QString::fromStdString(dir_ + "/none")), nullptr);
  EXPECT_EQ(boxTexts(false), (std::vector<std::string>{"提示", "OK"}));

  QTranslator* zh = installToolkitTranslation(qApp);
  ASSERT_NE(zh, nullptr) << "qt6-translations-l10n is not installed";
  auto texts = boxTexts(false);
  EXPECT_EQ(texts, (std::vector<std::string>{"提示", "确定"}));
  texts = boxTexts(true);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "提示");
  EXPECT_EQ(QString::fromStdString(texts[1]).startsWith("是"), true) << texts[1];
  EXPECT_EQ(QString::fromStdString(texts[2]).startsWith("否"), true) << texts[2];
  QCoreApplication::removeTranslator(zh);
  delete zh;
}

// Links to pages whose address is not set are hidden; opening the log folder or a box's
// page without a program to open them says so.
TEST_F(WindowTest, UnsetPagesAreHiddenAndFailedOpensAreTold) {
  open({entry("box1", "127.8.8.1")});
  const support::Settings before = support::settings();
  struct Link {
    QDialog* dialog;
    QWidget* link;
  };
  auto visibleLinks = [&] {
    std::vector<bool> out;
    for (const Link& l :
         {Link{dialogs_->about, dialogs_->about->findChild<QWidget*>("LnkAgreement")},
          Link{dialogs_->about, dialogs_->about->findChild<QWidget*>("LnkPrivacy")},
          Link{dialogs_->addServer, dialogs_->addServer->ui()->LnkHelp},
          Link{dialogs_->addServerMulti, dialogs_->addServerMulti->ui()->LnkHelp}}) {
      l.dialog->show();
      out.push_back(l.link->isVisible());
      l.dialog->hide();
    }
    return out;
  };
  EXPECT_EQ(visibleLinks(), (std::vector<bool>{false, false, false, false}));
  support::Settings set = before;
  set.legalUrl = "http://127.0.0.1:1/legal";
  set.helpUrl = "http://127.0.0.1:1/help";
  support::setSettings(set);
  EXPECT_EQ(visibleLinks(), (std::vector<bool>{true, false, true, true}));
  support::setSettings(before);

  const char* oldPath = std::getenv("PATH");
  std::string path = oldPath ? oldPath : "";
  setenv("PATH", dir_.c_str(), 1);  // no xdg-open in it
  window_->onOpenLogDir();
  ASSERT_NO_FATAL_FAILURE(select(0));
  window_->onOpenAdminWeb();
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].icon, MsgIcon::Error);
  EXPECT_EQ(shown_[0].text.rfind("无法打开日志目录：", 0), 0u) << shown_[0].text;
  EXPECT_EQ(shown_[1].text.rfind("无法打开管理页面：http://127.8.8.1:28000", 0), 0u)
      << shown_[1].text;
}

// ---- Columns, buttons, texts, keyboard, screen, tray ----------------------------------------

namespace {
// Waits until w is the active window (a dialog's QWindow counts as active already while
// its owner is).
bool activated(QWidget* w) {
  w->activateWindow();
  return QTest::qWaitFor([w] { return QApplication::activeWindow() == w; }, 5000);
}
// The width a column's header and texts need (the view's own measure).
int needed(QTableWidget* lv, int col) {
  const QAbstractItemView* view = lv;
  return std::max(view->sizeHintForColumn(col), lv->horizontalHeader()->sectionSizeHint(col));
}
}  // namespace

// Devices added one by one to an empty list read whole in every column, the id and remark
// columns never below their standard 150 px; the widths that come back in the next run,
// and widths remembered from an empty list, still show every text whole.
TEST_F(WindowTest, ColumnsReadWholeAfterAddingDevicesOneByOne) {
  open({}, stopLine(), false);
  QTableWidget* lv = list();
  EXPECT_GE(lv->columnWidth(kColDeviceId), 150);
  EXPECT_GE(lv->columnWidth(kColRemark), 150);
  for (int i = 0; i < 6; ++i) {
    std::string id = "sn1-" + std::to_string(i) + "-0123456789abcdef-longer-than-its-column";
    ASSERT_EQ(controller_->addServer(id, "pw", "keepalive"), AddOutcome::Added);
    ASSERT_EQ(lv->rowCount(), i + 1);
    for (int c : {kColDeviceId, kColRemark, kColIp})
      EXPECT_GE(lv->columnWidth(c), needed(lv, c)) << "row " << i << " column " << c;
  }
  EXPECT_GE(lv->columnWidth(kColRemark), 150);
  controller_->setRemark(controller_->entryAt(2)->DeviceId, "三楼东侧财务室的彩色激光打印机");
  EXPECT_GE(lv->columnWidth(kColRemark), needed(lv, kColRemark));
  int idWidth = lv->columnWidth(kColDeviceId);

  window_->close();  // remembers the widths
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(list()->columnWidth(kColDeviceId), idWidth);
  EXPECT_GE(list()->columnWidth(kColRemark), needed(list(), kColRemark));

  // Widths remembered by an earlier run over an empty list.
  WindowMemoryT narrow;
  narrow.geometry = QRect(100, 100, 1000, 500);
  for (int c = 0; c < kColumnCount; ++c) narrow.columnWidths << 30;
  saveWindowMemory(narrow);
  ASSERT_NO_FATAL_FAILURE(reopen());
  for (int c = 0; c < kColumnCount; ++c) {
    if (list()->isColumnHidden(c)) continue;
    EXPECT_GE(list()->columnWidth(c), needed(list(), c)) << c;
  }
}

// A state its cell cuts short shows whole in the cell's tooltip; a short one has none.
TEST_F(WindowTest, CutStateTextShowsWholeInATooltip) {
  open({entry("box1", "127.8.8.1")});
  QTableWidget* lv = list();
  const std::string longState =
      "云盒端口无效:80，请检查云盒端口配置, 端口被占用:9100, 端口被占用:9101, 端口被占用:9102";
  window_->setCells(0, kColState, {longState});
  auto tipAt = [&](int col) {
    QRect r = lv->visualItemRect(lv->item(0, col));
    QHelpEvent help(QEvent::ToolTip, r.center(), lv->viewport()->mapToGlobal(r.center()));
    QApplication::sendEvent(lv->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text().toStdString() : std::string();
  };
  EXPECT_EQ(tipAt(kColIp), "");
  EXPECT_EQ(tipAt(kColState), longState);
  QToolTip::hideText();
}

// A disabled button looks disabled; "停止" without a start-all says why it is disabled,
// also after a row's own start by a double click.
TEST_F(WindowTest, DisabledButtonsLookDisabled) {
  open({entry("box1", "127.8.8.1", "on_demand")});  // start-all starts nothing
  QPushButton* stop = window_->form()->BtnStop;
  ASSERT_FALSE(stop->isEnabled());
  EXPECT_NE(stop->palette().color(QPalette::Disabled, QPalette::ButtonText),
            stop->palette().color(QPalette::Active, QPalette::ButtonText));
  EXPECT_EQ(stop->palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::black));
  QImage disabled = stop->grab().toImage();
  stop->setEnabled(true);
  QImage enabled = stop->grab().toImage();
  stop->setEnabled(false);
  EXPECT_NE(disabled, enabled);
  EXPECT_EQ(stop->toolTip(), kStopHint);
  // While start-all runs nothing is explained; once it has finished "停止" is enabled.
  QTest::mouseClick(window_->form()->BtnStart, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stop->isEnabled(); }, 30000));
  EXPECT_TRUE(stop->toolTip().isEmpty());
  QTest::mouseClick(stop, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window_->form()->BtnStart->isEnabled(); }, 30000));
  EXPECT_EQ(stop->toolTip(), kStopHint);
}

// The titles, hints and window flags the user sees.
TEST_F(WindowTest, TitlesHintsAndFlags) {
  open({entry("box1", "127.8.8.1")});
  // Dialog captions and fixed texts.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {dialogs_->addServer->windowTitle().toStdString(), "添加服务器"},
      {dialogs_->addServerMulti->windowTitle().toStdString(), "添加多个服务器"},
      {dialogs_->addServerMulti->ui()->LabelHint->text().toStdString(),
       "每个账号一行，SN与密码用空格分开:"},
      {dialogs_->inputBox->windowTitle().toStdString(), "输入"},
      {dialogs_->msgBox->windowTitle().toStdString(), "提示"},
      {dialogs_->about->windowTitle().toStdString(), "关于"},
      {dialogs_->addServer->ui()->BtnOk->text().toStdString(), "确定"},
      {dialogs_->addServer->ui()->BtnCancel->text().toStdString(), "取消"},
      {dialogs_->addServer->lblPolicy->text().toStdString(), "连接策略:"},
      {window_->form()->GroupBox1->title().toStdString(), "服务器"},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
  // The add dialog: minimise and the system menu, no maximise.
  Qt::WindowFlags f = dialogs_->addServer->windowFlags();
  EXPECT_TRUE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(f & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  // Every message box of the list's commands is titled "提示".
  ASSERT_NO_FATAL_FAILURE(select(0));
  answer_ = false;
  window_->onDelete();                                                  // delete question
  controller_->addServer("box1", "pw", "keepalive");                    // duplicate notice
  window_->onTrayExit();                                                // exit question
  controller_->spawn([this] { controller_->warnOfflineShow("k", "云盒 box1 掉线，请检查云盒网络连接"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown_.size() == 4; }, 10000));
  const std::vector<std::string> want = {"确定要删除 box1 吗?", "列表已存在该设备，无需重复添加",
                                         "确定要退出吗", "云盒 box1 掉线，请检查云盒网络连接"};
  for (size_t i = 0; i < shown_.size(); ++i) {
    EXPECT_EQ(shown_[i].title, "提示") << shown_[i].text;
    EXPECT_EQ(shown_[i].text, want[i]);
  }
}

// The password is masked in the add and edit dialog; the box beside it shows it, and the
// next showing masks it again.
TEST_F(WindowTest, PasswordIsMaskedUntilShown) {
  open({});
  TFormAddServer* d = dialogs_->addServer;
  d->title = "编辑账号和密码";
  d->deviceId = "box1";
  d->deviceKey = "secret";
  d->show();
  QLineEdit* key = d->ui()->EdtDeviceKey;
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(key->displayText().toStdString().find("secret"), std::string::npos);
  d->ui()->ChkShowKey->setChecked(true);
  EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(key->displayText().toStdString(), "secret");
  d->reject();
  d->show();
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  d->reject();
}

// The start-at-login entry starts the agent on this run's device list.
TEST_F(WindowTest, StartAtLoginKeepsTheConfigurationFile) {
  CommandLine cl = stopLine();
  cl.configPath = dir_ + "/my list/agentConfig.json";
  opts_.startAtLoginArgs = startAtLoginArgs(cl);
  open({});
  window_->form()->ChkBoxAutoStart->setChecked(true);
  std::string err;
  std::string exe = platform::executablePath(err);
  std::string entry =
      testsupport::readFile(platform::autostartDir() + "/ZODoveziVudodezErezi.desktop");
  EXPECT_NE(entry.find("\nExec=" + exe + " -tray --config \"" + cl.configPath + "\"\n"),
            std::string::npos)
      << entry;
  window_->form()->ChkBoxAutoStart->setChecked(false);
}

// Only the keyboard: Tab leaves the list and marks the button it reaches; the Menu key
// opens the row's menu (the add item on an empty list); a device is added, its settings
// opened with Enter, its remark changed from the menu (Shift+F10) and it is deleted with
// Delete; the saved file follows every step.
TEST_F(WindowTest, KeyboardOnly) {
  open({}, stopLine(), false);
  dialogs_->message = toolkitMessage;  // the real question, answered with the keyboard
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QTableWidget* lv = list();
  lv->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(lv->hasFocus());
  QPushButton* start = window_->form()->BtnStart;
  QImage unfocused = start->grab().toImage();
  QTest::keyClick(lv, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), start);
  EXPECT_NE(start->grab().toImage(), unfocused) << "no focus mark on the button";
  QTest::keyClick(start, Qt::Key_Backtab);
  ASSERT_EQ(QApplication::focusWidget(), lv);

  auto openMenu = [&](Qt::Key key, Qt::KeyboardModifiers mods) {
    QTest::keyClick(lv, key, mods);
    EXPECT_TRUE(window_->popupMenu() && window_->popupMenu()->isVisible());
    return window_->popupMenu();
  };
  // The menu on an empty list: its first enabled item is "添加设备".
  QMenu* menu = openMenu(Qt::Key_Menu, Qt::NoModifier);
  ASSERT_TRUE(menu && menu->activeAction());
  EXPECT_EQ(menu->activeAction()->text().toStdString(), "添加设备");
  onNextModal<TFormAddServer>([](TFormAddServer* d) {
    EXPECT_TRUE(activated(d));
    EXPECT_EQ(QApplication::focusWidget(), d->ui()->EdtDeviceId);
    QTest::keyClicks(d->ui()->EdtDeviceId, "snkey01");
    QTest::keyClick(d->ui()->EdtDeviceId, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), d->ui()->EdtDeviceKey);
    QTest::keyClicks(d->ui()->EdtDeviceKey, "pw1");
    // The rest of the tab order: show-password, policy, OK, cancel.
    std::vector<QWidget*> order;
    for (int i = 0; i < 4; ++i) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      order.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{d->ui()->ChkShowKey, d->cbPolicy, d->ui()->BtnOk,
                                            d->ui()->BtnCancel}));
    QTest::keyClick(d->ui()->BtnCancel, Qt::Key_Backtab);
    QTest::keyClick(d->ui()->BtnOk, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), d->cbPolicy);
    QTest::keyClick(d->cbPolicy, Qt::Key_Return);  // Enter is OK
  });
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_EQ(lv->rowCount(), 1);
  ASSERT_EQ(savedEntries().size(), 1u);
  EXPECT_EQ(savedEntries()[0].DeviceId, "snkey01");

  // Enter on the row: its settings; a new idle time typed and saved with Enter.
  lv->setFocus();
  QTest::keyClick(lv, Qt::Key_Down);
  ASSERT_EQ(lv->currentRow(), 0);
  onNextModal<DeviceSettingsDialog>([](DeviceSettingsDialog* d) {
    EXPECT_TRUE(activated(d));
    EXPECT_EQ(QApplication::focusWidget(), d->edtIp);
    QTest::keyClick(d->edtIp, Qt::Key_Tab);
    QTest::keyClick(d->edtIdle, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(d->edtIdle, "600");
    QTest::keyClick(d->edtIdle, Qt::Key_Return);
  });
  QTest::keyClick(lv, Qt::Key_Return);
  EXPECT_EQ(savedEntries()[0].IdleDisconnectSec, 600);

  // Shift+F10: the row's menu; Down to "备注", Enter; the remark typed, Enter.
  menu = openMenu(Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(menu && menu->activeAction());
  EXPECT_EQ(menu->activeAction()->text().toStdString(), "打开管理页面");
  QTest::keyClick(menu, Qt::Key_Down);
  EXPECT_EQ(menu->activeAction()->text().toStdString(), "备注");
  onNextModal<TFormInputBox>([](TFormInputBox* d) {
    EXPECT_TRUE(activated(d));
    QTest::keyClick(d->ui()->EditInput, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(d->ui()->EditInput, "front desk");
    QTest::keyClick(d->ui()->EditInput, Qt::Key_Return);
  });
  QTest::keyClick(menu, Qt::Key_Return);
  EXPECT_EQ(savedEntries()[0].Remark, "front desk");
  EXPECT_EQ(text(0, kColRemark), "front desk");

  // Delete: the question (titled "提示"), answered with Enter (Yes).
  std::string title;
  onNextModal<QMessageBox>([&title](QMessageBox* b) {
    EXPECT_TRUE(activated(b));
    title = b->windowTitle().toStdString();
    QTest::keyClick(b, Qt::Key_Return);
  });
  lv->setFocus();
  QTest::keyClick(lv, Qt::Key_Delete);
  EXPECT_EQ(title, "提示");
  EXPECT_EQ(lv->rowCount(), 0);
  EXPECT_TRUE(savedEntries().empty());
}

// Every control the keyboard reaches has a name for screen readers.
TEST_F(WindowTest, EveryControlHasAnAccessibleName) {
  open({entry("box1", "127.8.8.1")});
  DeviceSettingsDialog settings(window_.get(), "box1", "127.8.8.1", 1800);
  for (QWidget* top : std::vector<QWidget*>{window_.get(), dialogs_->addServer,
                                            dialogs_->addServerMulti, dialogs_->inputBox,
                                            dialogs_->msgBox, dialogs_->about, &settings}) {
    for (QWidget* w : top->findChildren<QWidget*>()) {
      if (w->focusPolicy() == Qt::NoFocus && !qobject_cast<QLabel*>(w)) continue;
      if (auto* l = qobject_cast<QLabel*>(w);
          l && !(l->textInteractionFlags() & Qt::LinksAccessibleByKeyboard))
        continue;
      if (qobject_cast<QScrollBar*>(w) || w->inherits("QHeaderView") ||
          (w->parentWidget() && w->parentWidget()->inherits("QComboBox")))
        continue;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      ASSERT_NE(a, nullptr) << w->metaObject()->className();
      EXPECT_FALSE(a->text(QAccessible::Name).isEmpty())
          << top->objectName().toStdString() << ": " << w->metaObject()->className() << " "
          << w->objectName().toStdString();
    }
  }
}

// A remembered geometry too big for the screen (at a scale of 2, say, where the screen has
// half the room) is brought onto it whole.
TEST_F(WindowTest, RememberedGeometryIsBroughtOntoTheScreen) {
  if (const char* f = std::getenv("QT_SCALE_FACTOR")) {
    EXPECT_EQ(qApp->devicePixelRatio(), std::atof(f));
  }
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  WindowMemoryT big;
  // As remembered at scale 1 on a 1600 px wide screen: 1300 x 520 at (150, 150).
  big.geometry = QRect(150, 150, std::max(1300, area.width() * 3 / 2), 520);
  saveWindowMemory(big);
  ASSERT_NO_FATAL_FAILURE(makeWindowOverFile());
  ASSERT_NO_FATAL_FAILURE(showWindow(false));
  QTest::qWait(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return area.contains(window_->frameGeometry()); }, 5000))
      << "window " << window_->frameGeometry().width() << "x" << window_->frameGeometry().height()
      << " on " << area.width() << "x" << area.height();
  EXPECT_TRUE(area.contains(window_->form()->BtnStop->mapToGlobal(QPoint(0, 0))));
}

TEST(FitIntoAreaTest, Table) {
  const QRect area(0, 0, 800, 500);
  const QMargins frame(8, 32, 8, 8);
  const QSize minimum(493, 227);
  struct Case {
    const char* name;
    QRect in, want;
  };
  const std::vector<Case> cases = {
      {"fits: unchanged", QRect(100, 100, 500, 300), QRect(100, 100, 500, 300)},
      {"too big: shrunk to the area", QRect(150, 150, 1300, 520), QRect(8, 32, 784, 460)},
      {"off the right and bottom: moved in", QRect(600, 400, 500, 300), QRect(292, 192, 500, 300)},
      {"off the left and top: moved in", QRect(-300, -50, 500, 300), QRect(8, 32, 500, 300)},
      {"minimum bigger than the area: the title bar stays", QRect(0, 0, 100, 100),
       QRect(8, 32, 493, 227)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fitIntoArea(c.in, area, frame, minimum), c.want);
  }
  EXPECT_EQ(fitIntoArea(QRect(0, 0, 900, 900), QRect(0, 0, 400, 200), frame, minimum),
            QRect(8, 32, 493, 227));
}

// The tray shows the devices' state: greyed while none runs; its menu's start-all and
// stop-all follow the window's buttons.
TEST_F(WindowTest, TrayFollowsTheDevices) {
  open({entry("box1", "127.8.8.1", "on_demand")});
  QSystemTrayIcon* tray = window_->trayIcon();
  EXPECT_EQ(tray->icon().cacheKey(), window_->trayIconFor(TrayLevel::Stopped).cacheKey());
  EXPECT_EQ(tray->toolTip().toStdString(), "远程连接工具\n所有设备均已停止");
  EXPECT_NE(window_->trayIconFor(TrayLevel::Failing).cacheKey(),
            window_->trayIconFor(TrayLevel::Running).cacheKey());
  QAction* startAll = window_->trayMenu()->actions()[2];
  QAction* stopAll = window_->trayMenu()->actions()[3];
  EXPECT_TRUE(startAll->isEnabled());
  EXPECT_FALSE(stopAll->isEnabled());
  startAll->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stopAll->isEnabled(); }, 30000));
  EXPECT_FALSE(startAll->isEnabled());
  EXPECT_TRUE(window_->form()->BtnStop->isEnabled());
  stopAll->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return startAll->isEnabled(); }, 30000));
}

// ---- Languages ----------------------------------------------------------------------------------

TEST(LanguageTest, EnglishWhenTheUserAsksForIt) {
  struct Case {
    const char *language, *lcAll, *lcMessages, *lang;
    bool english;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", false},
      {"", "", "", "en_US.UTF-8", true},
      {"", "", "", "zh_CN.UTF-8", false},
      {"", "", "", "C.UTF-8", false},
      {"en_GB:zh_CN", "", "", "zh_CN.UTF-8", true},  // LANGUAGE first
      {"zh_CN:en", "", "", "en_US.UTF-8", false},
      {"", "en_US.UTF-8", "", "zh_CN.UTF-8", true},  // then LC_ALL
      {"", "", "zh_TW.UTF-8", "en_US.UTF-8", false},  // then LC_MESSAGES
      {"en", "", "", "", true},
      {"eng", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + "|" + c.lcAll + "|" + c.lcMessages + "|" + c.lang);
    EXPECT_EQ(wantsEnglish(c.language, c.lcAll, c.lcMessages, c.lang), c.english);
  }
}

// With the English translation the window and its dialogs show no Chinese text of their
// own; without it (every other test) they show the Chinese source texts.
TEST_F(WindowTest, EnglishWindowHasNoChineseTexts) {
  QTranslator* en = installEnglish(qApp);
  ASSERT_NE(en, nullptr) << "the build has no English texts (lrelease from qt6-l10n-tools)";
  open({entry("box1", "127.8.8.1"), entry("box2", "127.8.8.2", "on_demand"),
        entry("box3", "127.8.8.3"), entry("box4", "127.8.8.4"), entry("box5", "127.8.8.5"),
        entry("box6", "127.8.8.6"), entry("box7", "127.8.8.7")});
  // Ideographs, CJK punctuation (，。：) and full-width forms (（）！).
  auto chinese = [](const QString& t) {
    for (QChar ch : t) {
      const char16_t u = ch.unicode();
      if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) ||
          (u >= 0xFF00 && u <= 0xFFEF))
        return true;
    }
    return false;
  };
  std::vector<std::string> found;
  auto check = [&](const QString& where, const QString& t) {
    if (chinese(t)) found.push_back((where + ": " + t).toStdString());
  };
  // A device in each state, its cells written with the texts the rows are made of.
  namespace st = core::state;
  core::DeviceInfoT flow;
  flow.PeriodTx = 5 << 20;
  flow.PeriodRx = 3 << 10;
  flow.TxUncompressed = 1000;
  flow.TxCompressed = 450;  // compressing
  const std::map<std::string, core::StateT> busy = {{"127.8.8.1:9100@9100", st::kPortInUse},
                                                    {"127.8.8.1:80@80", st::kPortInvalid}};
  const std::vector<std::pair<int, StateTextT>> states = {
      {0, stateText(st::kStarted, st::kOk, "", "keepalive", {})},             // connected
      {1, stateText(st::kStopped, st::kOk, "", "on_demand", {})},             // waiting
      {2, stateText(st::kStarted, st::kBoxAccountErr, "", "keepalive", {})},  // refused
      {3, stateText(st::kStarted, "limit", "超出允许连接数 5", "keepalive", {})},
      {4, stateText(st::kStopped, st::kOk, "", "keepalive", {})},    // stopped
      {5, stateText(st::kStarted, st::kOk, "", "keepalive", busy)},  // local port in use
      {6, stateText(st::kStarted, st::kConnBrokerFail, "", "keepalive", {})},
  };
  for (const auto& [row, t] : states) {
    window_->setCells(row, kColState, {t.text});
    window_->setCells(row, kColMode, {connModeText(t.notConnected, "relay", row == 0)});
    window_->setCells(row, kColPeriodFlow, {periodFlowText(flow)});
    window_->setCells(row, kColTotalFlow, {totalFlowText(flow)});
  }
  // The tray's tooltip in each of its states.
  for (const TrayStatusT& s :
       {TrayStatusT{TrayLevel::Failing, 2, 3, 7}, TrayStatusT{TrayLevel::Running, 0, 3, 7},
        TrayStatusT{TrayLevel::Stopped, 0, 0, 7}, TrayStatusT{TrayLevel::Stopped, 0, 0, 0}})
    check("tray tooltip", tx(trayToolTip(window_->originTitle(), s)));
  check("tray tooltip", window_->trayIcon()->toolTip());
  // Messages with numbers and ids, as their message boxes show them.
  answer_ = false;
  select(0);
  window_->onDelete();
  onNextModal<TFormAddServerMulti>([](TFormAddServerMulti* d) {
    d->ui()->TxtMulti->setPlainText("devA pa\ndevB\nbox1 k\ndev:x k\n");
    QTest::mouseClick(d->ui()->BtnOk, Qt::LeftButton);
  });
  window_->onAddServerMulti();
  for (const std::string& m :
       {std::string("云盒 box1 掉线，请检查云盒网络连接"),
        std::string("云服务连接失败，请检查电脑网络连接"),
        std::string("端口占用，请检查是否有进程占用该端口：9100"),
        std::string("127.8.8.1 已被使用，请切换另一个有效IP"), std::string("请填写本机映射 IP"),
        std::string("检测到新版本 v2.0.0，请通过系统的软件包管理器更新。\n\nfixes"),
        std::string("配置文件无法读取，设备列表为空：\nbad json\n\n"
                    "请修复该文件后重新加载；在此之前不会写入该文件。")})
    shown_.push_back({"提示", m, MsgIcon::Information, false});
  ASSERT_GE(shown_.size(), 2u);
  for (const Shown& m : shown_) {
    check("message title", tx(m.title));
    check("message", tx(m.text));
  }
  DeviceSettingsDialog settings(window_.get(), "box1", "127.8.8.1", 1800);
  dialogs_->inputBox->title = "备注";
  dialogs_->inputBox->prompt = "请输入备注信息:";
  dialogs_->inputBox->show();
  dialogs_->msgBox->title = "提示";
  dialogs_->msgBox->msg = "确定要退出吗";
  dialogs_->msgBox->show();
  dialogs_->addServer->title = "添加服务器";
  dialogs_->addServer->show();
  for (QWidget* top : std::vector<QWidget*>{window_.get(), dialogs_->addServer,
                                            dialogs_->addServerMulti, dialogs_->inputBox,
                                            dialogs_->msgBox, dialogs_->about, dialogs_->progress,
                                            &settings}) {
    check("title", top->windowTitle());
    for (QLabel* l : top->findChildren<QLabel*>()) check("label", l->text());
    for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) check("button", b->text());
    for (QGroupBox* g : top->findChildren<QGroupBox*>()) check("group", g->title());
    for (QComboBox* c : top->findChildren<QComboBox*>())
      for (int i = 0; i < c->count(); ++i) check("item", c->itemText(i));
    for (QLineEdit* e : top->findChildren<QLineEdit*>()) check("hint", e->placeholderText());
  }
  for (QAction* m : window_->menuBar()->actions()) {
    check("menu", m->text());
    for (QAction* a : m->menu()->actions()) check("menu item", a->text());
  }
  for (QAction* a : window_->trayMenu()->actions()) check("tray", a->text());
  QMenu* popup = window_->makeServerPopupMenu(window_.get(), 0);
  for (QAction* a : popup->actions()) check("context", a->text());
  for (int c = 0; c < list()->columnCount(); ++c) {
    check("header", list()->horizontalHeaderItem(c)->text());
    for (int r = 0; r < list()->rowCount(); ++r) {
      check("cell", list()->item(r, c)->text());
      check("cell tooltip", list()->item(r, c)->toolTip());
    }
  }
  check("stop tooltip", window_->form()->BtnStop->toolTip());
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_EQ(window_->windowTitle().toStdString().rfind("Remote Connection Tool [", 0), 0u);
  EXPECT_EQ(text(1, kColState), "Waiting for print");
  // The start-at-login entry keeps its Chinese name for Chinese desktops.
  window_->form()->ChkBoxAutoStart->setChecked(true);
  const std::string login =
      testsupport::readFile(platform::autostartDir() + "/ZODoveziVudodezErezi.desktop");
  EXPECT_NE(login.find("\nName=Nordwick Print Agent\n"), std::string::npos) << login;
  EXPECT_NE(login.find("\nName[zh_CN]=远程连接工具\n"), std::string::npos) << login;
  window_->form()->ChkBoxAutoStart->setChecked(false);
  dialogs_->inputBox->hide();
  dialogs_->msgBox->hide();
  dialogs_->addServer->hide();
  delete popup;
  QCoreApplication::removeTranslator(en);
  delete en;
}
