// Renders the window and every dialog to PNG files against an in-process test
// deployment (TLS broker + simulated box on loopback), with devices in several states:
// connected with traffic, compressed, waiting for a print session, wrong password,
// stopped, local port in use. Used by scripts/screenshots.sh under Xvfb with a window
// manager: the numbered shots are taken from the screen, title bars included (first
// start, a row right after a print job, a message box, the bulk-add summary, a device
// while the broker is down).
//
//   shell_screens --out DIR            window, context menu, dialogs, whole screen
//   shell_screens --english --out DIR  the same in English (as for a user's language en_*)
//   shell_screens --remember           a window made as large as the screen, closed: its
//                                      place is remembered for the next run
//   shell_screens --restored FILE      the window of a new run over the remembered place
//                                      (run at QT_SCALE_FACTOR=2: brought onto the screen)
//   shell_screens --grab-screen FILE   only the whole screen (the X display's root)
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTranslator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "core/broker.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/qt_dispatcher.h"
#include "shell/translation.h"
#include "shell/window_memory.h"
#include "shell_core/shell_app.h"
#include "support/settings.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/simbox_api.h"
#include "ui_add_server.h"
#include "ui_add_server_multi.h"
#include "ui_inputbox.h"
#include "ui_main_window.h"
#include "ui_msgbox.h"
#include "ui_progress.h"

using namespace shell;

namespace {

// Runs the event loop until pred holds or the limit passes.
bool waitFor(const std::function<bool()>& pred, int limitMs = 30000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > limitMs) return false;
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void settle() {
  waitFor([] { return false; }, 300);
}

bool save(QWidget* w, const std::string& file) {
  settle();
  bool ok = w->grab().save(QString::fromStdString(file));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
  return ok;
}

// The window as the screen shows it, with the window manager's frame and title bar.
bool saveFramed(QWidget* w, const std::string& file) {
  settle();
  QRect f = w->frameGeometry();
  QScreen* s = QGuiApplication::primaryScreen();
  bool ok =
      s && s->grabWindow(0, f.x(), f.y(), f.width(), f.height()).save(QString::fromStdString(file));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
  return ok;
}

// Runs act on the next modal dialog of type T, from inside its exec(); act closes it.
template <typename T>
void onNextModal(std::function<void(T*)> act) {
  QTimer::singleShot(0, qApp, [act] {
    T* d = nullptr;
    if (!waitFor([&] { return (d = qobject_cast<T*>(QApplication::activeModalWidget())); },
                 10000)) {
      std::fprintf(stderr, "no modal dialog came up\n");
      return;
    }
    act(d);
  });
}

bool grabScreen(const std::string& file) {
  QScreen* s = QGuiApplication::primaryScreen();
  bool ok = s && s->grabWindow(0).save(QString::fromStdString(file));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
  return ok;
}

config::ProxyInfoT entry(const std::string& id, int hostIndex, bool compress = false) {
  config::ProxyInfoT e;
  e.DeviceId = id;
  e.DeviceKey = "pw";
  e.ConnectPolicy = "keepalive";
  e.LocalIp = testsupport::loopbackHost(hostIndex);
  e.WebPort = 28000;
  e.PortMap = std::map<int, int>{{9100, 9100}, {9101, 9101}};
  e.PortChecked = true;
  e.Mems = compress ? 131072 : 65536;
  e.OverviewJson = "{}";
  e.UseCompress = compress;
  e.IdleDisconnectSec = 1800;
  return e;
}

bool english = false;  // --english

// The window of an empty list in a run of its own: made as large as the screen and closed
// (remembered), or shown over what an earlier run remembered and grabbed with the screen.
int restoreRun(bool remember, const std::string& shot) {
  std::string dir = testsupport::tempDir();
  core::Registry reg(core::CoreContext{});
  QtDispatcher ui0(qApp);
  ControllerOptions o;
  o.configPath = dir + "/agentConfig.json";
  Controller controller(reg, ui0, o);
  CommandLine cl;
  cl.stop = true;
  ShellApp shellApp(controller, cl);
  if (!shellApp.start([] {})) return 1;
  int code = 0;
  {
    TForm1 window(controller, cl, shellApp.windowStart());
    shellApp.attachWindow(window, TForm1::loginEntryName());
    window.show();
    settle();
    if (remember) {
      window.setGeometry(
          QGuiApplication::primaryScreen()->availableGeometry().adjusted(0, 30, 0, 0));
      settle();
      std::printf("remembered %dx%d at scale 1\n", window.width(), window.height());
      window.exitApp();
    } else {
      QRect f = window.frameGeometry();
      QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
      std::printf("restored: frame %dx%d+%d+%d on a screen of %dx%d (device pixel ratio %.1f)\n",
                  f.width(), f.height(), f.x(), f.y(), screen.width(), screen.height(),
                  window.devicePixelRatioF());
      if (!grabScreen(shot)) code = 1;
      window.exitApp();
    }
    settle();
  }
  ui0.close();
  return code;
}

int render(const std::string& out) {
  int code0 = 0;
  if (english && !installEnglish(qApp)) return 1;
  auto env = testsupport::makeBrokerEnv(1);
  if (!env) {
    std::fprintf(stderr, "cannot start the test deployment\n");
    return 1;
  }
  peers::SimBoxApi api;
  env->box->addWebPort(8080, [&api](const peers::HttpRequest& r) { return api.handle(r); });
  auto device = [&](const std::string& id, peers::BrokerAnswer answer, const std::string& msg,
                    int64_t totalTx, const std::string& version) {
    peers::BrokerDevice d;
    d.password = "pw";
    d.boxHost = env->box->host();
    d.answer = answer;
    d.msg = msg;
    d.portRemap[80] = 8080;
    d.flow.CloudVersion = version;
    d.flow.TotalTx = totalTx;
    d.flow.TotalRx = totalTx / 7;
    d.flow.PeriodTx = totalTx / 3;
    d.flow.PeriodRx = totalTx / 21;
    env->broker->setDevice(id, d);
  };
  device("sn10001", peers::BrokerAnswer::Accept, "", 734003200, "1.52");
  device("sn10002", peers::BrokerAnswer::Accept, "", 52428800, "1.51");
  device("sn10003", peers::BrokerAnswer::Accept, "", 0, "1.50");
  device("sn10004", peers::BrokerAnswer::Refuse, "password not match", 0, "");
  device("sn10005", peers::BrokerAnswer::Accept, "", 1024, "1.49");
  device("sn10006", peers::BrokerAnswer::Accept, "", 4096, "1.52");

  std::string dir = testsupport::tempDir();
  config::AgentConfigT cfg;
  cfg.ProxyList.emplace();
  cfg.ProxyList->push_back(entry("sn10001", 61));
  cfg.ProxyList->back().Remark = "前台打印机";
  cfg.ProxyList->push_back(entry("sn10002", 62, true));
  cfg.ProxyList->back().Remark = "仓库标签机";
  cfg.ProxyList->push_back(entry("sn10003", 63));
  cfg.ProxyList->back().ConnectPolicy = "on_demand";
  cfg.ProxyList->push_back(entry("sn10004", 64));
  cfg.ProxyList->push_back(entry("sn10005", 65));
  cfg.ProxyList->push_back(entry("sn10006", 66));
  config::saveConfig(dir + "/agentConfig.json", cfg);

  // Somebody else holds sn10006's 9100.
  net::Error lerr;
  auto busy = net::TcpListener::listen(testsupport::loopbackHost(66) + ":9100", lerr);

  core::CoreContext ctx;
  ctx.link = env->link.get();
  core::Registry registry(ctx);
  QtDispatcher ui(qApp);
  ControllerOptions opts;
  opts.configPath = dir + "/agentConfig.json";
  // Rows refresh every 2 s while the window is active, so the shots show current values.
  opts.latencyRefresh = std::chrono::milliseconds(2000);
  // The settings dialog checks addresses against no network of this PC: the refused
  // address of its shot is only typed, never listened on or sent to.
  opts.listIfaces = [] { return std::vector<box::Iface>{}; };
  // An empty list that gets six devices with long ids, one by one: every id reads whole.
  clearWindowMemory();
  std::string englishConfig;
  {
    std::string emptyDir = testsupport::tempDir();
    englishConfig = emptyDir + "/agentConfig.json";
    core::Registry reg(core::CoreContext{});
    QtDispatcher ui0(qApp);
    ControllerOptions o;
    o.configPath = emptyDir + "/agentConfig.json";
    Controller controller(reg, ui0, o);
    CommandLine cl;
    cl.stop = true;
    ShellApp shellApp(controller, cl);
    if (!shellApp.start([] {})) return 1;
    TForm1 window(controller, cl, shellApp.windowStart());
    shellApp.attachWindow(window, window.originTitle());
    Dialogs dialogs(&window);
    window.setDialogs(&dialogs);
    window.show();
    settle();
    for (int i = 0; i < 6; ++i) {
      controller.addServer("sn1" + std::to_string(i) + "-0123456789abcdef-" + std::to_string(i * 7919),
                           "pw", "keepalive");
      settle();
    }
    controller.setRemark(controller.entryAt(1)->DeviceId, "三楼财务室彩色激光打印机");
    window.setCells(2, kColState, {"云盒端口无效:80，请检查云盒端口配置, 端口被占用:9100, 端口被占用:9101"});
    window.listView()->clearSelection();
    if (!saveFramed(&window, out + "/06-long-ids-added-one-by-one.png")) code0 = 1;
    // The buttons: as after the window's creation (Stop disabled), then as after a start-all
    // (Start disabled, Stop enabled).
    if (!save(window.form()->Panel2, out + "/07-buttons-start-enabled-stop-disabled.png")) code0 = 1;
    window.setButtons(ButtonsT{false, "开始", true, "停止"});
    if (!save(window.form()->Panel2, out + "/08-buttons-start-disabled-stop-enabled.png")) code0 = 1;
    // The add dialog: the password masked.
    auto* add = dialogs.addServer;
    add->title = "添加服务器";
    add->deviceId = "sn20001";
    add->deviceKey = "secret-password";
    add->show();
    if (!saveFramed(add, out + "/09-add-dialog-password-masked.png")) code0 = 1;
    add->reject();
    // Keyboard focus: Tab from the list reaches "开始", which shows its focus mark.
    window.setButtons(ButtonsT{});
    window.activateWindow();
    settle();
    window.listView()->setFocus(Qt::TabFocusReason);
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(window.listView(), &tab);
    if (!save(window.form()->Panel2, out + "/12-keyboard-focus-on-start.png")) code0 = 1;
    // The tray menu with start-all and stop-all.
    window.trayMenu()->popup(window.mapToGlobal(QPoint(300, 120)));
    if (!save(window.trayMenu(), out + "/10-tray-menu.png")) code0 = 1;
    window.trayMenu()->hide();
    ui0.close();
  }
  // The same list in English (the user's language en_*).
  clearWindowMemory();
  if (QTranslator* en = english ? nullptr : installEnglish(qApp)) {
    core::Registry reg(core::CoreContext{});
    QtDispatcher ui0(qApp);
    ControllerOptions o;
    o.configPath = englishConfig;
    Controller controller(reg, ui0, o);
    CommandLine cl;
    cl.stop = true;
    ShellApp shellApp(controller, cl);
    if (shellApp.start([] {})) {
      TForm1 window(controller, cl, shellApp.windowStart());
      shellApp.attachWindow(window, window.originTitle());
      window.show();
      settle();
      if (!saveFramed(&window, out + "/11-english-window.png")) code0 = 1;
    }
    ui0.close();
    QCoreApplication::removeTranslator(en);
    delete en;
  }
  clearWindowMemory();  // a first start: the window picks its own size
  int code = 0;
  {
    Controller controller(registry, ui, opts);
    CommandLine cl;
    cl.stop = true;
    ShellApp shellApp(controller, cl);
    if (!shellApp.start([] {})) return 1;
    TForm1 window(controller, cl, shellApp.windowStart());
    shellApp.attachWindow(window, window.originTitle());
    window.firstShown = [&shellApp](const std::function<void()>& ownSteps) {
      shellApp.startDevices(ownSteps);
    };
    Dialogs dialogs(&window);
    window.setDialogs(&dialogs);
    window.show();
    settle();
    for (const char* id : {"sn10001", "sn10002", "sn10004", "sn10005", "sn10006"})
      controller.spawn([&controller, id] { controller.setAndStartServer(id); });
    QTableWidget* lv = window.listView();
    // The cells' texts in the run's language.
    const QString portInUse = tx("端口被占用:%1").section('%', 0, 0);
    const QString ratio = tx("(压缩率: %1)").section('%', 0, 0);
    auto cell = [&](int r, int c) { return lv->item(r, c) ? lv->item(r, c)->text() : QString(); };
    waitFor([&] {
      return cell(0, kColLatency).endsWith("ms") && cell(1, kColLatency).endsWith("ms") &&
             cell(3, kColState) != tx("未连接") && cell(5, kColState).startsWith(portInUse);
    });
    // A print job through the compressing device, then one more refresh of its row.
    if (auto c = net::dialTcp(testsupport::loopbackHost(62) + ":9100",
                              net::deadlineAfter(std::chrono::seconds(10)));
        c.conn) {
      std::string job;
      for (int i = 0; i < 20000; ++i) job += "%!PS line " + std::to_string(i) + " moveto show\n";
      net::writeAll(*c.conn, job);
      env->box->waitBytes(9100, job.size(), std::chrono::seconds(20));
      // Right after the job: its row shows what it moved, and no connection is open.
      size_t ended = env->box->connections(9100);
      c.conn->close();
      env->box->waitEnded(9100, ended, std::chrono::seconds(20));
      waitFor(
          [&] {
            return cell(1, kColActiveConns) == "0" && cell(1, kColPeriodFlow).contains(ratio) &&
                   cell(0, kColActiveConns) == "0";
          },
          8000);
      if (!saveFramed(&window, out + "/03-after-a-job.png")) code = 1;
    }
    // sn10005: started, then stopped by a double click.
    waitFor([&] { return registry.State("sn10005").device == "ok"; });
    waitFor([&] { return cell(4, kColLatency).endsWith("ms"); });
    lv->setCurrentCell(4, 0);
    controller.toggleDevice("sn10005");
    waitFor([&] { return cell(4, kColState) == tx("已停止"); });
    controller.stopLatencyCheck("sn10002");
    waitFor([&] { return !controller.latencyRunning("sn10002"); });
    controller.spawn([&controller] { controller.startLatencyCheck("sn10002"); });
    waitFor([&] { return cell(1, kColPeriodFlow).contains(ratio); }, 10000);
    lv->clearSelection();
    lv->setCurrentItem(nullptr);
    if (!save(&window, out + "/main-window.png")) code = 1;
    if (!saveFramed(&window, out + "/01-first-start-every-column.png")) code = 1;

    // The context menu of a row.
    QMenu* menu = window.makeServerPopupMenu(&window, 0);
    menu->popup(window.mapToGlobal(QPoint(200, 200)));
    if (!save(menu, out + "/context-menu.png")) code = 1;
    menu->hide();

    auto* add = dialogs.addServer;
    add->title = "添加服务器";
    add->deviceId = "";
    add->deviceKey = "";
    add->show();
    add->OnBtnOkClick();  // empty: the warning shows
    if (!save(add, out + "/dialog-add-server.png")) code = 1;
    add->reject();
    add->title = "编辑账号和密码";
    add->deviceId = "sn10003";
    add->deviceKey = "secret";
    add->connectPolicy = "on_demand";
    add->show();
    if (!save(add, out + "/dialog-edit-account.png")) code = 1;
    add->reject();

    auto* multi = dialogs.addServerMulti;
    multi->show();
    multi->ui()->TxtMulti->setPlainText("sn20001 password1\nsn20002 password2\nsn20003 password3");
    if (!save(multi, out + "/dialog-add-multi.png")) code = 1;
    multi->reject();

    auto* input = dialogs.inputBox;
    input->title = "备注";
    input->prompt = "请输入备注信息:";
    input->value = "前台打印机";
    input->show();
    if (!save(input, out + "/dialog-input.png")) code = 1;
    input->reject();

    auto* msg = dialogs.msgBox;
    msg->title = "错误";
    msg->msg = "端口占用，请检查是否有进程占用该端口：9100,9101";
    msg->ui()->BtnMiddle->hide();
    msg->show();
    if (!save(msg, out + "/dialog-message.png")) code = 1;
    msg->reject();

    auto* progress = dialogs.progress;
    progress->ui()->ProgressBar->setValue(42);
    progress->show();
    if (!save(progress, out + "/dialog-progress.png")) code = 1;
    progress->hide();

    dialogs.about->show();
    if (!save(dialogs.about, out + "/dialog-about.png")) code = 1;
    dialogs.about->hide();

    DeviceSettingsDialog settings(
        &window, "sn10001", testsupport::loopbackHost(61), 1800,
        [&controller](const std::string& ip) { return controller.checkNewLocalIp("sn10001", ip); });
    settings.show();
    if (!save(&settings, out + "/dialog-device-settings.png")) code = 1;
    settings.edtIp->setText("10.99.0.5");  // refused: not loopback, no network here
    settings.btnSave->click();
    if (!save(&settings, out + "/dialog-device-settings-invalid.png")) code = 1;
    settings.hide();

    // A toolkit message box: the program's caption and Chinese buttons.
    onNextModal<QMessageBox>([&](QMessageBox* b) {
      if (!saveFramed(b, out + "/04-message-box.png")) code = 1;
      b->reject();
    });
    toolkitMessage(&window, "提示", "确定要退出吗", MsgIcon::Question, true);

    // Bulk add: the text, then the summary of what was added and skipped.
    onNextModal<TFormAddServerMulti>([&](TFormAddServerMulti* d) {
      d->ui()->TxtMulti->setPlainText(
          "sn20001 password1\nsn20002\nSN20001 password3\nsn10001 pw\nsn/20004 pw\nsn20005 pw5");
      onNextModal<QMessageBox>([&](QMessageBox* b) {
        if (!saveFramed(b, out + "/05-bulk-add-summary.png")) code = 1;
        b->accept();
      });
      d->ui()->BtnOk->click();
    });
    window.onAddServerMulti();

    // The broker goes away: the connected devices as the window shows them then.
    // In front and active, so the rows refresh at the active cadence.
    env->broker->stop();
    window.showFront();
    // Under Xvfb the window manager may leave the application without focus, and the
    // rows of an application in the background refresh only with the offline warning on.
    QObject::disconnect(qApp, &QGuiApplication::applicationStateChanged, &window, nullptr);
    controller.setActive(true);
    waitFor(
        [&] {
          for (int row : {0, 1})
            if (cell(row, kColState) == tx("已连接") || cell(row, kColLatency) != "-") return false;
          return true;
        },
        20000);
    if (!saveFramed(&window, out + "/02-broker-outage.png")) code = 1;

    bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    std::printf("tray host: %s, tray icon visible: %s\n", tray ? "yes" : "no",
                window.trayIcon()->isVisible() ? "yes" : "no");
    window.showFront();
    settle();
    grabScreen(out + "/screen.png");
    ui.close();
  }
  if (busy) busy->close();
  return code || code0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bool en = false;
  for (int i = 1; i < argc; ++i) en = en || std::string(argv[i]) == "--english";
  if (!en) installToolkitTranslation(&app);
  std::string out = ".", grab, restored;
  bool remember = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--english") english = true;
    if (a == "--remember") remember = true;
    if (i + 1 >= argc) continue;
    if (a == "--out") out = argv[++i];
    if (a == "--grab-screen") grab = argv[++i];
    if (a == "--restored") restored = argv[++i];
  }
  if (!grab.empty()) return grabScreen(grab) ? 0 : 1;
  support::Settings s;
  s.publisherName = "Nordwick 打印服务";
  s.pipePrefix = "nordwick-screens-" + std::to_string(::getpid()) + "-";
  support::setSettings(s);
  core::setClientVersion("v1.5.1");
  if (remember || !restored.empty()) return restoreRun(remember, restored);
  return render(out);
}
