#pragma once
// The main window: the device list, the Start and Stop buttons, the two check boxes,
// the menu bar, the per-row context menu and the tray icon. A view of the shell
// controller: every command ends in a controller call, and the controller writes the
// list through the ShellView calls.
#include <QMainWindow>
#include <QIcon>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "shell_core/command_line.h"
#include "shell_core/controller.h"
#include "shell_core/shell_app.h"
#include "shell_core/shell_view.h"
#include "shell_core/tray_status.h"

class QAction;
class QKeyEvent;
class QMenu;
class QScreen;
class QTableWidget;

namespace Ui {
class TForm1;
}

namespace shell {

class Dialogs;

// The tooltip of the disabled "停止" when nothing was started with "开始".
extern const QString kStopHint;

class TForm1 : public QMainWindow, public ShellView {
  Q_OBJECT
 public:
  // Builds the widgets and shows start's rows and check boxes; starts nothing. The
  // start-up sequence (ShellApp) has run before and makes the window its view after.
  TForm1(Controller& controller, const CommandLine& cl, const WindowStart& start,
         QWidget* parent = nullptr);
  ~TForm1() override;

  // Run once at the first show with the window's own first-show steps (the message about
  // a configuration file it could not use, -tray, -min), which it runs in its place in
  // the start-up sequence (ShellApp::startDevices). Unset: the window runs only its own.
  std::function<void(const std::function<void()>& ownSteps)> firstShown;
  // The dialogs (created once, after the window).
  void setDialogs(Dialogs* d) { dialogs_ = d; }
  Dialogs* dialogs() const { return dialogs_; }

  // ---- ShellView -----------------------------------------------------------------------
  void resetRows(const std::vector<RowT>& rows) override;
  void insertRow(int index, const RowT& cells) override;
  void removeRow(int index) override;
  void setCells(int row, int firstCol, const std::vector<std::string>& values) override;
  void setButtons(const ButtonsT& b) override;
  void showFront() override;
  void showMessage(const std::string& title, const std::string& text, MsgIcon icon) override;
  bool showMsgBox(const std::string& title, const std::string& text) override;
  bool askOkCancel(const std::string& title, const std::string& text) override;
  void openProgress() override;
  void setProgress(int percent, const std::string& label) override;
  void closeProgress() override;

  // ---- Reached from menus, tests and the control pipe -------------------------------------
  QTableWidget* listView() const;
  Ui::TForm1* form() const { return ui_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  QMenu* trayMenu() const { return trayMenu_; }
  QMenu* popupMenu() const { return popupMenu_; }
  int selectedItem() const { return selectedItem_; }
  // The context menu for a row (-1: none), owned by owner.
  QMenu* makeServerPopupMenu(QWidget* owner, int selectedRow);
  // Right mouse down at a point of the list's viewport: builds and pops up the menu.
  void onListRightClick(const QPoint& viewportPos);
  // The Menu key or Shift+F10 in the list: the same menu for the current row, under it.
  void onListMenuKey();
  // Menu bar "退出" and the confirmed tray "退出".
  void exitApp();
  void onTrayExit();
  bool doExit() const { return doExit_; }
  const std::string& originTitle() const { return originTitle_; }
  // The start-at-login entry's Chinese name (its zh_CN label): the caption's source
  // text, whatever language the window speaks.
  static std::string loginEntryName() { return "远程连接工具"; }
  // What the tray shows: the devices' state as a whole, its icon for each level.
  TrayStatusT trayState();
  const QIcon& trayIconFor(TrayLevel level) const { return trayIcons_[static_cast<int>(level)]; }

  void onAddServer();
  void onAddServerMulti();
  void onEditAccount();
  void onDelete();
  void onRemark();
  void onDeviceSettings();
  void onOpenLogDir();
  void onOpenAdminWeb();

  // The one tray balloon of a run, shown the first time the window is closed to the
  // tray (QSystemTrayIcon::showMessage unless replaced).
  std::function<void(const QString& title, const QString& text)> trayNotice;
  // The window's size when nothing is remembered: every list column at its content
  // width, within the screen's available area.
  QSize defaultSize();

 protected:
  void showEvent(QShowEvent* e) override;    // OnFormShow
  void closeEvent(QCloseEvent* e) override;  // onFormCloseQuery
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void OnFormCreate();
  void onFirstLoaded();
  void firstShowSteps();
  void initListView();
  void initMenu();
  void initTrayIcon();
  void updateTray();
  void onAutoStartChecked();
  void onWarnOfflineChecked();
  void ListViewAddHeader(const QString& caption, int width, Qt::Alignment align);
  void AddItemToListView(int index, const RowT& values);
  bool ask(const std::string& title, const std::string& text, MsgIcon icon, bool yesNo);
  // The entry shown in the row (rows are views of the entries, in list order).
  std::optional<config::ProxyInfoT> entryAtRow(int row) const;
  std::optional<config::ProxyInfoT> selectedEntry() const;
  // Column widths, window size and position: remembered ones when they are usable,
  // else every column at its content width in a window centred on the screen.
  void placeWindow();
  // Automatic widths: every column at its header's and texts' width (the id and remark
  // columns at least at their standard width).
  void fitColumnsToContent();
  // After the rows changed: a column narrower than its header or texts grows to them.
  void growColumnsToContent();
  int neededWidth(int col) const;
  // A row came, went or changed its state: the tray shows the new state.
  void rowsChanged();
  void rememberWindow();
  // The window (with its frame) brought inside its screen's available area.
  void keepOnScreen();
  void watchScreen(QScreen* s);
  // The list's keys: Menu / Shift+F10 (menu), Enter (settings), Delete (delete). True
  // when the key was used.
  bool onListKey(QKeyEvent* k);
  // The current row, marked as selected; -1 without one.
  int keyboardRow();

  Controller& c_;
  CommandLine cl_;
  std::unique_ptr<Ui::TForm1> ui_;
  Dialogs* dialogs_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* trayStartAll_ = nullptr;
  QAction* trayStopAll_ = nullptr;
  QIcon trayIcons_[3];
  QMenu* popupMenu_ = nullptr;
  int selectedItem_ = -1;
  std::string originTitle_;
  bool firstLoaded_ = false;
  bool doExit_ = false;
  WindowStart start_;  // what the start-up sequence handed over
  std::vector<Qt::Alignment> alignments_;
  // Per column, the widest text the column is expected to hold (traffic, states...).
  std::vector<QString> widestTexts_;
  bool trayNoticeShown_ = false;
  std::vector<QMetaObject::Connection> screenWatch_;
};

}  // namespace shell
