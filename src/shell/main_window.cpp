#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <algorithm>

#include "shell/dialogs.h"
#include "shell/fonts.h"
#include "shell/resources.h"
#include "shell/translation.h"
#include "shell/window_memory.h"
#include "support/logger.h"
#include "support/sysutil.h"
#include "ui_main_window.h"
#include "version/version.h"

namespace shell {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// onLvCustomDrawItem: rows 0, 2, 4 ... on a light grey background. A text that its
// cell cuts short (a state with several port problems, say) shows whole in a tooltip.
class RowPainter : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& idx) const override {
    if (idx.row() % 2 == 0) p->fillRect(opt.rect, QColor(0xF5, 0xF5, 0xF5));
    QStyledItemDelegate::paint(p, opt, idx);
  }
  bool helpEvent(QHelpEvent* e, QAbstractItemView* view, const QStyleOptionViewItem& opt,
                 const QModelIndex& idx) override {
    if (e->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(e, view, opt, idx);
    const QString text = idx.data(Qt::DisplayRole).toString();
    // Laid out in the cell's width (wrapping where the text may break): cut when it needs
    // more room than the cell has.
    const QSize need = sizeHint(opt, idx);
    if (!text.isEmpty() && (need.width() > opt.rect.width() || need.height() > opt.rect.height())) {
      QToolTip::showText(e->globalPos(), text, view->viewport(), opt.rect);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
};

// Columns whose automatic width is never below their standard width: the device id and
// the remark, the columns a user reads a row by.
constexpr int kStandardIdWidth = 150;

// The window manager's frame before the window is shown and its real frame is known.
const QMargins kAssumedFrame(8, 32, 8, 8);

}  // namespace

const QString kStopHint = "“停止”用于停止“开始”启动的设备；单个设备可双击其所在行启动或停止";

TForm1::TForm1(Controller& controller, const CommandLine& cl, const WindowStart& start,
               QWidget* parent)
    : QMainWindow(parent), c_(controller), cl_(cl), ui_(new Ui::TForm1), start_(start) {
  // Has to run before the ":/icons" path below is looked up, since the icons are not registered
  // until then. The tray icon later reuses this window icon.
  initResources();
  ui_->setupUi(this);
  setWindowIcon(QIcon(":/icons/nordwick-agent-256.png"));
  OnFormCreate();
}

// Takes the view away from the controller while ui_ and its widgets still exist, so no later view
// call reaches a destroyed window.
TForm1::~TForm1() { c_.setView(nullptr); }

QTableWidget* TForm1::listView() const { return ui_->ListView; }

// The window's part of the start-up: widgets only. The guard, the watcher, the control
// pipe, the hooks and the configuration (ShellApp::start) came before; the caption's
// version, the buttons, the list and its handlers, the rows, the tray, the menus and the
// check boxes are made here.
void TForm1::OnFormCreate() {
  // Caption with the version (the build time for a development build).
  originTitle_ = windowTitle().toStdString();
  std::string version = buildinfo::versionText();
  if (version == "v0.0.0.0") version = buildinfo::buildTime();
  setWindowTitle(q(originTitle_ + logx::format(" [%s]", {version})));
  // Buttons.
  // Black text while enabled; a disabled button keeps the style's grey, so the two
  // states look different.
  for (QPushButton* b : {ui_->BtnStart, ui_->BtnStop}) {
    b->setFont(cjkFont(16));
    QPalette pal = b->palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
      pal.setColor(g, QPalette::ButtonText, Qt::black);
    b->setPalette(pal);
  }
  setButtons(ButtonsT{});
  connect(ui_->BtnStart, &QPushButton::clicked, this, [this] { c_.OnBtnStartClick(); });
  connect(ui_->BtnStop, &QPushButton::clicked, this, [this] { c_.OnBtnStopClick(); });
  // The list, its handlers and the device rows.
  initListView();
  resetRows(start_.rows);
  placeWindow();
  // Tray, menus, the check boxes' states.
  initTrayIcon();
  initMenu();
  ui_->ChkBoxAutoStart->setChecked(start_.autoStart);
  ui_->ChkBoxWarnOffline->setChecked(start_.warnOffline);
  // Handlers attached after the initial states, so those do not save.
  connect(ui_->ChkBoxAutoStart, &QCheckBox::toggled, this, &TForm1::onAutoStartChecked);
  connect(ui_->ChkBoxWarnOffline, &QCheckBox::toggled, this, &TForm1::onWarnOfflineChecked);
  c_.setActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState s) { c_.setActive(s == Qt::ApplicationActive); });
}

// Appends one column at the right end. Its alignment is pushed at the same time, so
// alignments_[col] belongs to column col. A width of 0 hides the column but keeps its index: the
// version column stays number 7, and the cells after it need no shifting.
void TForm1::ListViewAddHeader(const QString& caption, int width, Qt::Alignment align) {
  QTableWidget* lv = ui_->ListView;
  int col = lv->columnCount();
  lv->setColumnCount(col + 1);
  lv->setColumnWidth(col, width);
  auto* h = new QTableWidgetItem(caption);
  lv->setHorizontalHeaderItem(col, h);
  h->setTextAlignment(align | Qt::AlignVCenter);
  alignments_.push_back(align);
  if (width == 0) lv->setColumnHidden(col, true);
}

void TForm1::initListView() {
  QTableWidget* lv = ui_->ListView;
  lv->setFont(monospaceFont(10));
  lv->setSelectionBehavior(QAbstractItemView::SelectRows);
  lv->setSelectionMode(QAbstractItemView::SingleSelection);
  lv->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lv->setShowGrid(true);
  lv->horizontalHeader()->setVisible(true);
  lv->verticalHeader()->setVisible(false);
  lv->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  lv->verticalHeader()->setMinimumSectionSize(1);
  lv->verticalHeader()->setDefaultSectionSize(40);
  lv->setWordWrap(true);
  // The widest text: what a column typically holds at most, so that a column is wide
  // enough before traffic and states arrive (ids and remarks size by their rows).
  const struct {
    const char* caption;
    int width;
    Qt::Alignment align;
    const char* widest;
  } columns[] = {
      {"云账号", 150, Qt::AlignLeft, ""},
      {"备注", 150, Qt::AlignHCenter, ""},
      {"IP", 100, Qt::AlignLeft, "127.8.8.255"},
      {"延迟", 100, Qt::AlignHCenter, "9999ms"},
      {"状态", 170, Qt::AlignHCenter, "连接盒子失败，可能已离线"},
      {"本次流量", 200, Qt::AlignHCenter, "↑: 1023.99MB ↓: 1023.99MB"},
      {"设备总流量", 200, Qt::AlignHCenter, "↑: 1023.99GB ↓: 1023.99GB"},
      {"版本", 0, Qt::AlignHCenter, ""},
      {"云客户端", 100, Qt::AlignHCenter, "1.52.10"},
      {"连接方式", 200, Qt::AlignHCenter, "云服务转发(已禁用P2P)"},
      {"活跃连接", 80, Qt::AlignHCenter, "9999"},
  };
  for (const auto& c : columns) {
    ListViewAddHeader(tx(c.caption), c.width, c.align);
    widestTexts_.push_back(c.widest);
  }
  lv->setItemDelegate(new RowPainter(lv));
  connect(lv, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
    if (auto e = entryAtRow(ui_->ListView->currentRow())) c_.toggleDevice(e->DeviceId);
  });
  lv->viewport()->installEventFilter(this);
  lv->installEventFilter(this);  // the keyboard's commands on the current row
}

// ---- ShellView -------------------------------------------------------------------------------

void TForm1::AddItemToListView(int index, const RowT& values) {
  QTableWidget* lv = ui_->ListView;
  lv->insertRow(index);
  for (size_t i = 0; i < values.size(); ++i) {
    int col = static_cast<int>(i);
    if (col >= lv->columnCount()) lv->setColumnCount(col + 1);
    // The id, remark and address are the user's; the other cells are the window's texts.
    auto* item = new QTableWidgetItem(col <= kColIp ? q(values[i]) : tx(values[i]));
    Qt::Alignment a = i < alignments_.size() ? alignments_[i] : Qt::AlignLeft;
    item->setTextAlignment(a | Qt::AlignVCenter);
    lv->setItem(index, col, item);
  }
}

void TForm1::resetRows(const std::vector<RowT>& rows) {
  ui_->ListView->setRowCount(0);
  for (size_t i = 0; i < rows.size(); ++i) AddItemToListView(static_cast<int>(i), rows[i]);
  growColumnsToContent();
  rowsChanged();
}

void TForm1::insertRow(int index, const RowT& cells) {
  AddItemToListView(index, cells);
  growColumnsToContent();
  rowsChanged();
}

void TForm1::removeRow(int index) {
  if (index >= 0 && index < ui_->ListView->rowCount()) ui_->ListView->removeRow(index);
  rowsChanged();
}

void TForm1::setCells(int row, int firstCol, const std::vector<std::string>& values) {
  QTableWidget* lv = ui_->ListView;
  if (row < 0 || row >= lv->rowCount()) return;
  for (size_t i = 0; i < values.size(); ++i) {
    int col = firstCol + static_cast<int>(i);
    QTableWidgetItem* item = col < lv->columnCount() ? lv->item(row, col) : nullptr;
    if (!item) {
      logx::print("WANING, predefine listview out of index:", row, col, ">", lv->columnCount(),
                  values[i]);
      if (col >= lv->columnCount()) lv->setColumnCount(col + 1);
      item = new QTableWidgetItem;
      lv->setItem(row, col, item);
    }
    item->setText(col <= kColIp ? q(values[i]) : tx(values[i]));
  }
  // The id, remark and address columns read whole after an edit; the others keep their
  // width (a long state shows whole in its tooltip).
  if (firstCol <= kColIp) growColumnsToContent();
  if (firstCol <= kColState && firstCol + static_cast<int>(values.size()) > kColState)
    rowsChanged();
}

void TForm1::setButtons(const ButtonsT& b) {
  ui_->BtnStart->setEnabled(b.startEnabled);
  ui_->BtnStart->setText(tx(b.startText));
  ui_->BtnStop->setEnabled(b.stopEnabled);
  ui_->BtnStop->setText(tx(b.stopText));
  // "停止" stops what "开始" started; a device started by a double click on its row is
  // stopped by another. The disabled button says so (tooltips show on disabled buttons).
  ui_->BtnStop->setToolTip(b.stopEnabled || !b.startEnabled ? QString()
                                                            : tx(kStopHint.toStdString()));
  if (trayStartAll_) trayStartAll_->setEnabled(b.startEnabled);
  if (trayStopAll_) trayStopAll_->setEnabled(b.stopEnabled);
}

void TForm1::showFront() {
  show();
  // show() brings back a window hidden in the tray but leaves a minimized one minimized, so that
  // state is undone separately.
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  setFocus();
}

// Common path for messages and yes/no questions; callers take true as the confirmation. Until
// setDialogs has supplied a Dialogs object, the toolkit's message box is used, so errors can still
// be reported.
bool TForm1::ask(const std::string& title, const std::string& text, MsgIcon icon, bool yesNo) {
  if (dialogs_) return dialogs_->message(this, title, text, icon, yesNo);
  return toolkitMessage(this, title, text, icon, yesNo);
}

void TForm1::showMessage(const std::string& title, const std::string& text, MsgIcon icon) {
  ask(title, text, icon, false);
}

bool TForm1::showMsgBox(const std::string& title, const std::string& text) {
  if (dialogs_) return dialogs_->ShowMsgBox(title, text);
  return ask(title, text, MsgIcon::None, false);
}

bool TForm1::askOkCancel(const std::string& title, const std::string& text) {
  return dialogs_ ? dialogs_->okCancel(this, title, text) : toolkitOkCancel(this, title, text);
}

void TForm1::openProgress() {
  // Without a Dialogs object, this and the two progress calls below do nothing.
  if (dialogs_) dialogs_->progress->openModal();
}

void TForm1::setProgress(int percent, const std::string& label) {
  if (dialogs_) dialogs_->progress->setProgress(percent, label);
}

void TForm1::closeProgress() {
  if (dialogs_) dialogs_->progress->hide();
}

// ---- Window behaviour ------------------------------------------------------------------------

int TForm1::neededWidth(int col) const {
  QTableWidget* lv = ui_->ListView;
  const QAbstractItemView* view = lv;  // public there
  return std::max(view->sizeHintForColumn(col), lv->horizontalHeader()->sectionSizeHint(col));
}

void TForm1::fitColumnsToContent() {
  QTableWidget* lv = ui_->ListView;
  QFontMetrics fm(lv->font());
  constexpr int kPadding = 16;  // the cell's margins and some air
  for (int col = 0; col < lv->columnCount(); ++col) {
    if (lv->isColumnHidden(col)) continue;
    int w = neededWidth(col);  // the header and the rows' texts
    if (col < static_cast<int>(widestTexts_.size()) && !widestTexts_[col].isEmpty())
      w = std::max(w, fm.horizontalAdvance(widestTexts_[col]) + kPadding);
    if (col == kColDeviceId || col == kColRemark) w = std::max(w, kStandardIdWidth);
    lv->setColumnWidth(col, w);
  }
}

void TForm1::growColumnsToContent() {
  QTableWidget* lv = ui_->ListView;
  for (int col = 0; col < lv->columnCount(); ++col) {
    if (lv->isColumnHidden(col)) continue;
    int w = neededWidth(col);
    if (w > lv->columnWidth(col)) lv->setColumnWidth(col, w);
  }
}

// Works out the size from the current column widths, so the columns must be sized first.
QSize TForm1::defaultSize() {
  QTableWidget* lv = ui_->ListView;
  int columns = 0;
  for (int col = 0; col < lv->columnCount(); ++col)
    if (!lv->isColumnHidden(col)) columns += lv->columnWidth(col);
  // The list as wide as its columns plus its frame and a vertical scroll bar; the
  // window's layout adds the rest.
  int listWidth = columns + 2 * lv->frameWidth() + lv->verticalScrollBar()->sizeHint().width() + 2;
  int oldMin = lv->minimumWidth();
  // Raised only for the measurement: the layout's minimum size hint then includes the full list
  // plus everything around it. The old minimum is put back right after, otherwise the user could
  // not make the window narrower than its columns.
  lv->setMinimumWidth(listWidth);
  QSize want(minimumSizeHint().width(), std::max(height(), 395));
  lv->setMinimumWidth(oldMin);
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    // Leave room for the window manager's frame.
    QSize room = screen->availableGeometry().size() - QSize(16, 48);
    // The screen limits the wanted size, but the window's own minimum wins over the screen. An
    // available area of 1366 x 728 leaves room for 1350 x 680.
    want = want.boundedTo(room).expandedTo(minimumSize());
  }
  return want;
}

void TForm1::placeWindow() {
  QTableWidget* lv = ui_->ListView;
  fitColumnsToContent();
  std::optional<WindowMemoryT> m = loadWindowMemory();
  if (m && m->columnWidths.size() == lv->columnCount()) {
    // A remembered width the user chose, but never narrower than the header, and the
    // rows' texts read whole (a width remembered from an empty list would cut them).
    for (int col = 0; col < lv->columnCount(); ++col)
      if (!lv->isColumnHidden(col) && m->columnWidths[col] > 0)
        lv->setColumnWidth(col, std::max(m->columnWidths[col],
                                         lv->horizontalHeader()->sectionSizeHint(col)));
    growColumnsToContent();
  }
  if (m && reachableOnScreens(m->geometry)) {
    // Brought onto its screen whole: the remembered size may come from another scale.
    QScreen* screen = QGuiApplication::screenAt(m->geometry.center());
    if (!screen) screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    setGeometry(screen ? fitIntoArea(m->geometry, screen->availableGeometry(), kAssumedFrame,
                                     minimumSize())
                       : m->geometry);
    if (m->maximized) setWindowState(windowState() | Qt::WindowMaximized);
    return;
  }
  if (m) logx::print("remembered window position is off the screens, using the default");
  resize(defaultSize());
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TForm1::rememberWindow() {
  WindowMemoryT m;
  // The normal geometry is the rectangle without maximizing. Saving the maximized one instead
  // would leave nothing smaller to restore to.
  m.geometry = normalGeometry().isValid() ? normalGeometry() : geometry();
  m.maximized = isMaximized();
  QTableWidget* lv = ui_->ListView;
  // Hidden columns are stored too, which keeps index and count in line with the check in
  // placeWindow.
  for (int col = 0; col < lv->columnCount(); ++col) m.columnWidths << lv->columnWidth(col);
  saveWindowMemory(m);
}

void TForm1::keepOnScreen() {
  if (isMaximized() || isFullScreen() || isMinimized()) return;
  QScreen* s = screen();
  if (!s) return;
  QRect g = geometry();
  QRect f = frameGeometry();
  QMargins frame(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                 f.bottom() - g.bottom());
  if (frame.isNull()) frame = kAssumedFrame;
  QRect fitted = fitIntoArea(g, s->availableGeometry(), frame, minimumSize());
  if (fitted != g) setGeometry(fitted);
}

void TForm1::watchScreen(QScreen* s) {
  for (const QMetaObject::Connection& c : screenWatch_) disconnect(c);
  screenWatch_.clear();
  if (!s) return;
  // After the change has settled (the window's own geometry follows a scale change).
  auto later = [this] { QTimer::singleShot(0, this, &TForm1::keepOnScreen); };
  screenWatch_.push_back(connect(s, &QScreen::availableGeometryChanged, this, later));
  screenWatch_.push_back(connect(s, &QScreen::logicalDotsPerInchChanged, this, later));
  screenWatch_.push_back(connect(s, &QScreen::physicalDotsPerInchChanged, this, later));
}

void TForm1::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (firstLoaded_) return;
  firstLoaded_ = true;
  if (QWindow* w = windowHandle()) {
    watchScreen(w->screen());
    connect(w, &QWindow::screenChanged, this, [this](QScreen* s) {
      watchScreen(s);
      QTimer::singleShot(0, this, &TForm1::keepOnScreen);
    });
  }
  // The real frame is known once shown.
  QTimer::singleShot(0, this, &TForm1::keepOnScreen);
  // After the show has been handled, so a -tray hide is not undone by it.
  QTimer::singleShot(0, this, &TForm1::onFirstLoaded);
}

void TForm1::onFirstLoaded() {
  // The hook receives the steps as a closure and decides when they run. If it does not call the
  // closure, neither the error message nor -tray and -min take effect.
  if (firstShown)
    firstShown([this] { firstShowSteps(); });
  else
    firstShowSteps();
}

void TForm1::firstShowSteps() {
  if (start_.load.fileKept)
    showMessage("错误",
                "配置文件无法读取，设备列表为空：\n" + start_.load.err.text +
                    "\n\n请修复该文件后重新加载；在此之前不会写入该文件。",
                MsgIcon::Error);
  // -tray wins when both options are given. The window is minimized at once and hidden 500 ms
  // later, which is why showFront has to handle a window both hidden and minimized.
  if (cl_.tray) {
    setWindowState(windowState() | Qt::WindowMinimized);
    QTimer::singleShot(500, this, [this] { hide(); });
  } else if (cl_.min) {
    setWindowState(windowState() | Qt::WindowMinimized);
  }
}

void TForm1::closeEvent(QCloseEvent* e) {
  if (isVisible()) rememberWindow();
  if (!doExit_) {
    hide();
    e->ignore();
    if (!trayNoticeShown_) {
      trayNoticeShown_ = true;
      const QString text = tx("程序仍在托盘中运行，设备保持连接。右键单击托盘图标可退出。");
      if (trayNotice) {
        trayNotice(q(originTitle_), text);
      } else if (tray_) {
        tray_->showMessage(q(originTitle_), text, QSystemTrayIcon::Information, 5000);
      }
    }
    return;
  }
  c_.gracefulShutdown();
  if (tray_) tray_->hide();
  e->accept();
  QCoreApplication::quit();
}

void TForm1::exitApp() {
  // Must be set before close(), because closeEvent reads it and would otherwise just hide the
  // window. The menu bar comes here directly, while the tray asks for confirmation first.
  doExit_ = true;
  close();
}

void TForm1::onTrayExit() {
  if (ask("提示", "确定要退出吗", MsgIcon::Question, true)) exitApp();
}

bool TForm1::eventFilter(QObject* o, QEvent* e) {
  QTableWidget* lv = ui_->ListView;
  if (o == lv->viewport() && e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::RightButton) onListRightClick(me->position().toPoint());
  }
  if (o == lv && e->type() == QEvent::ContextMenu &&
      static_cast<QContextMenuEvent*>(e)->reason() == QContextMenuEvent::Keyboard) {
    onListMenuKey();  // the Menu key, where the platform makes it a context-menu event
    return true;
  }
  if (o == lv && e->type() == QEvent::KeyPress && onListKey(static_cast<QKeyEvent*>(e)))
    return true;
  return QMainWindow::eventFilter(o, e);
}

int TForm1::keyboardRow() {
  QTableWidget* lv = ui_->ListView;
  int row = lv->currentRow();
  if (row < 0 || row >= lv->rowCount()) return -1;
  lv->selectRow(row);  // the row the command acts on is the one marked
  return row;
}

void TForm1::onListMenuKey() {
  if (popupMenu_ && popupMenu_->isVisible()) return;  // one key, one menu
  QTableWidget* lv = ui_->ListView;
  selectedItem_ = keyboardRow();
  if (popupMenu_) popupMenu_->deleteLater();
  popupMenu_ = makeServerPopupMenu(this, selectedItem_);
  // Under the row's first cell (the list's corner without a row), the first enabled item
  // marked so that the arrows and Enter work at once.
  QPoint at = selectedItem_ >= 0 ? lv->visualRect(lv->model()->index(selectedItem_, 0)).bottomLeft()
                                 : QPoint(0, 0);
  for (QAction* a : popupMenu_->actions())
    if (!a->isSeparator() && a->isEnabled()) {
      popupMenu_->setActiveAction(a);
      break;
    }
  popupMenu_->popup(lv->viewport()->mapToGlobal(at));
}

bool TForm1::onListKey(QKeyEvent* k) {
  const bool plain = !(k->modifiers() & ~Qt::KeypadModifier);
  if (k->key() == Qt::Key_Menu || (k->key() == Qt::Key_F10 && k->modifiers() == Qt::ShiftModifier)) {
    onListMenuKey();
    return true;
  }
  if (!plain) return false;
  if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
    selectedItem_ = keyboardRow();
    if (selectedItem_ < 0) return false;
    onDeviceSettings();
    return true;
  }
  if (k->key() == Qt::Key_Delete) {
    selectedItem_ = keyboardRow();
    // As the menu's item: only while start-all is off.
    if (selectedItem_ < 0 || c_.isAgentStart()) return selectedItem_ >= 0;
    onDelete();
    return true;
  }
  return false;
}

// ---- Menus and tray
// ------------------------------------------------------------------------------

void TForm1::initMenu() {
  QMenu* settings = menuBar()->addMenu(tx("设置"));
  connect(settings->addAction(tx("添加设备")), &QAction::triggered, this, &TForm1::onAddServer);
  connect(settings->addAction(tx("打开日志目录")), &QAction::triggered, this,
          &TForm1::onOpenLogDir);
  settings->addSeparator();
  connect(settings->addAction(tx("退出")), &QAction::triggered, this, &TForm1::exitApp);
  QMenu* help = menuBar()->addMenu(tx("帮助"));
  connect(help->addAction(tx("关于")), &QAction::triggered, this, [this] {
    if (dialogs_) dialogs_->ShowAbout();
  });
}

QMenu* TForm1::makeServerPopupMenu(QWidget* owner, int selectedRow) {
  auto* m = new QMenu(owner);
  bool row = selectedRow >= 0;
  bool started = c_.isAgentStart();
  auto add = [&](const char* caption, bool enabled, void (TForm1::*handler)()) {
    QAction* a = m->addAction(tx(caption));
    a->setEnabled(enabled);
    connect(a, &QAction::triggered, this, handler);
  };
  add("打开管理页面", row, &TForm1::onOpenAdminWeb);
  add("备注", row, &TForm1::onRemark);
  m->addSeparator();
  add("编辑账号密码", row, &TForm1::onEditAccount);
  add(started ? "删除 （请先停止服务）" : "删除", row && !started, &TForm1::onDelete);
  add("设备设置", row, &TForm1::onDeviceSettings);
  m->addSeparator();
  add("添加设备", true, &TForm1::onAddServer);
  add("批量添加设备", true, &TForm1::onAddServerMulti);
  return m;
}

void TForm1::onListRightClick(const QPoint& viewportPos) {
  // Gives -1 for a click below the last row. popup() returns at once, so the row has to be kept in
  // selectedItem_ until a command is chosen.
  selectedItem_ = ui_->ListView->rowAt(viewportPos.y());
  // The old menu may still be handling an event, so it is deleted later from the event loop.
  if (popupMenu_) popupMenu_->deleteLater();
  popupMenu_ = makeServerPopupMenu(this, selectedItem_);
  popupMenu_->popup(QCursor::pos());
}

void TForm1::initTrayIcon() {
  // The icon's three faces: the program's icon while devices run, greyed when none runs,
  // with a red mark when one is failing.
  const QSize size(64, 64);
  trayIcons_[static_cast<int>(TrayLevel::Running)] = windowIcon();
  trayIcons_[static_cast<int>(TrayLevel::Stopped)] =
      QIcon(windowIcon().pixmap(size, QIcon::Disabled));
  QPixmap failing = windowIcon().pixmap(size);
  {
    QPainter p(&failing);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(QColor(0xD3, 0x2F, 0x2F));
    p.drawEllipse(QRect(size.width() / 2, size.height() / 2, size.width() / 2 - 2,
                        size.height() / 2 - 2));
  }
  trayIcons_[static_cast<int>(TrayLevel::Failing)] = QIcon(failing);
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setToolTip(q(originTitle_));
  trayMenu_ = new QMenu(this);
  connect(trayMenu_->addAction(tx("显示")), &QAction::triggered, this, &TForm1::showFront);
  trayMenu_->addSeparator();
  // Start-all and stop-all from the tray, as the window's two buttons.
  trayStartAll_ = trayMenu_->addAction(tx("全部开始"));
  connect(trayStartAll_, &QAction::triggered, this, [this] { c_.OnBtnStartClick(); });
  trayStopAll_ = trayMenu_->addAction(tx("全部停止"));
  connect(trayStopAll_, &QAction::triggered, this, [this] { c_.OnBtnStopClick(); });
  trayStartAll_->setEnabled(ui_->BtnStart->isEnabled());
  trayStopAll_->setEnabled(ui_->BtnStop->isEnabled());
  trayMenu_->addSeparator();
  connect(trayMenu_->addAction(tx("退出")), &QAction::triggered, this, &TForm1::onTrayExit);
  tray_->setContextMenu(trayMenu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) showFront();
  });
  updateTray();
  tray_->show();
}

TrayStatusT TForm1::trayState() {
  std::vector<DeviceRunT> runs;
  if (auto list = c_.config().ProxyList)
    for (const auto& e : *list) {
      auto st = c_.registry().State(e.DeviceId);
      runs.push_back({st.found ? st.run : core::StateT{}, st.device});
    }
  return trayStatus(runs);
}

void TForm1::updateTray() {
  if (!tray_) return;
  TrayStatusT s = trayState();
  tray_->setIcon(trayIcons_[static_cast<int>(s.level)]);
  tray_->setToolTip(tx(trayToolTip(originTitle_, s)));
}

void TForm1::rowsChanged() { updateTray(); }

// ---- Check boxes
// -------------------------------------------------------------------------------------

void TForm1::onAutoStartChecked() {
  c_.setStartAtLogin(ui_->ChkBoxAutoStart->isChecked(), loginEntryName());
}

void TForm1::onWarnOfflineChecked() { c_.setWarnOffline(ui_->ChkBoxWarnOffline->isChecked()); }

// ---- Commands on the list
// ------------------------------------------------------------------------------

// The one place a row becomes a device: the controller is called with the entry's id.
std::optional<config::ProxyInfoT> TForm1::entryAtRow(int row) const { return c_.entryAt(row); }

std::optional<config::ProxyInfoT> TForm1::selectedEntry() const {
  // The result may be empty; every command that uses it checks this before reading the entry.
  return entryAtRow(selectedItem_);
}

void TForm1::onAddServer() {
  if (!dialogs_) return;
  auto r = dialogs_->ShowAddServer();
  if (r.confirmed) c_.addServer(r.deviceId, r.deviceKey, r.policy);
}

void TForm1::onAddServerMulti() {
  if (!dialogs_) return;
  std::vector<std::string> listed;
  // An unset ProxyList leaves the list of known ids empty.
  if (auto list = c_.config().ProxyList)
    for (const auto& e : *list) listed.push_back(e.DeviceId);
  auto [ok, lines] = dialogs_->ShowAddServerMulti(listed);
  if (!ok) return;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Points into lines, so lines must not change size while these pointers are in use. pairs and
  // toAdd grow together, which ties outcomes[i] to its input line: of five lines with the first
  // two skipped, outcomes[1] belongs to the fourth.
  std::vector<BulkLineT*> toAdd;
  for (auto& l : lines)
    if (l.skipReason.empty()) {
      pairs.emplace_back(l.deviceId, l.deviceKey);
      toAdd.push_back(&l);
    }
  std::vector<AddOutcome> outcomes = c_.addServersBulk(pairs);
  for (size_t i = 0; i < toAdd.size() && i < outcomes.size(); ++i) {
    if (outcomes[i] == AddOutcome::Duplicate) toAdd[i]->skipReason = kBulkDuplicate;
    if (outcomes[i] == AddOutcome::NoAddress) toAdd[i]->skipReason = kBulkNoAddress;
  }
  // Shown even when no line was added, so the user learns why each one was skipped.
  if (!lines.empty()) showMessage("提示", bulkSummaryText(lines), MsgIcon::Information);
}

void TForm1::onEditAccount() {
  auto e = selectedEntry();
  if (!e || !dialogs_) return;
  std::vector<std::string> otherIds;
  if (auto list = c_.config().ProxyList)
    for (const auto& o : *list)
      if (o.DeviceId != e->DeviceId) otherIds.push_back(o.DeviceId);
  auto r = dialogs_->ShowEditServer(e->DeviceId, e->DeviceKey, e->ConnectPolicy, otherIds);
  // e is a copy made before the dialog, so it still holds the old id by which the controller finds
  // the device if the id was edited.
  if (r.confirmed) c_.editAccount(e->DeviceId, r.deviceId, r.deviceKey, r.policy);
}

void TForm1::onDelete() {
  auto e = selectedEntry();
  if (!e) return;
  if (!ask("提示", logx::format("确定要删除 %s 吗?", {e->DeviceId}), MsgIcon::Question, true))
    return;
  // Deletes by id and not by row, so rows that move while the question is open cannot redirect the
  // deletion to another device.
  c_.deleteDevice(e->DeviceId);
}

void TForm1::onRemark() {
  auto e = selectedEntry();
  if (!e || !dialogs_) return;
  auto [ok, text] = dialogs_->InputQuery("备注", "请输入备注信息:", e->Remark);
  if (ok) c_.setRemark(e->DeviceId, text);
}

void TForm1::onDeviceSettings() {
  auto e = selectedEntry();
  if (!e || !dialogs_) return;
  // A negative value means no time was chosen and is shown as 1800 seconds; 0 is passed on as it
  // is.
  int idle = e->IdleDisconnectSec < 0 ? 1800 : e->IdleDisconnectSec;
  std::string id = e->DeviceId;
  deviceSettingsResult r = dialogs_->showDeviceSettings(
      id, e->LocalIp, idle,
      [this, id](const std::string& ip) { return c_.checkNewLocalIp(id, ip); });
  if (r.ok) c_.applyDeviceSettings(id, r.localIp, r.idleSec, r.idleSecSet);
}

void TForm1::onOpenLogDir() {
  std::string dir;
  // An error that tests true means failure; dir is passed by reference so that the message can
  // name the folder.
  if (net::Error e = c_.openLogFolder(dir))
    showMessage("错误", "无法打开日志目录：" + dir + "\n" + e.text, MsgIcon::Error);
}

void TForm1::onOpenAdminWeb() {
  auto e = selectedEntry();
  if (!e) return;
  // A WebPort of 0 falls back to 80, while 8080 is used unchanged.
  std::string url = logx::format("http://%s:%d", {e->LocalIp, e->WebPort ? e->WebPort : 80});
  if (net::Error err = support::OpenBrowser(url)) {
    logx::print("OpenBrowser", url, err);
    showMessage("错误", "无法打开管理页面：" + url + "\n" + err.text, MsgIcon::Error);
  }
}

}  // namespace shell
