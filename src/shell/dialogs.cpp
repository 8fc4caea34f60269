#include "shell/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "shell/fonts.h"
#include "shell/translation.h"
#include "shell_core/edit_rules.h"
#include "support/settings.h"
#include "support/sysutil.h"
#include "ui_about.h"
#include "ui_add_server.h"
#include "ui_add_server_multi.h"
#include "ui_inputbox.h"
#include "ui_msgbox.h"
#include "ui_progress.h"

namespace shell {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }
// Tab moves through the widgets in this order.
void setTabChain(std::initializer_list<QWidget*> chain) {
  QWidget* prev = nullptr;
  for (QWidget* w : chain) {
    if (prev) QWidget::setTabOrder(prev, w);
    prev = w;
  }
}
// A link to a page of the deployment settings shows only when the page is set.
void showLinkFor(QWidget* link, const std::string& url) { link->setVisible(!url.empty()); }
}  // namespace

bool toolkitMessage(QWidget* owner, const std::string& title, const std::string& text, MsgIcon icon,
                    bool yesNo) {
  QMessageBox::Icon i = QMessageBox::NoIcon;
  switch (icon) {
    case MsgIcon::Information:
      i = QMessageBox::Information;
      break;
    case MsgIcon::Warning:
      i = QMessageBox::Warning;
      break;
    case MsgIcon::Error:
      i = QMessageBox::Critical;
      break;
    case MsgIcon::Question:
      i = QMessageBox::Question;
      break;
    case MsgIcon::None:
      break;
  }
  QMessageBox box(i, tx(title), tx(text),
                  yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, owner);
  int r = box.exec();
  return yesNo ? r == QMessageBox::Yes : true;
}

bool toolkitOkCancel(QWidget* owner, const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Information, tx(title), tx(text),
                  QMessageBox::Ok | QMessageBox::Cancel, owner);
  return box.exec() == QMessageBox::Ok;
}

void openSettingsPage(const std::string& url) {
  if (!url.empty()) support::OpenBrowser(url);
}

// ---- Add / edit -----------------------------------------------------------------------------

TFormAddServer::TFormAddServer(QWidget* owner) : QDialog(owner), ui_(new Ui::TFormAddServer) {
  ui_->setupUi(this);
  // Minimise and the system menu (with its close) only: no maximise button.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QFont mono = monospaceFont(10);
  ui_->EdtDeviceId->setFont(mono);
  ui_->EdtDeviceKey->setFont(mono);
  // Enter anywhere in the dialog (in either edit too) is OK: the default button.
  ui_->BtnOk->setDefault(true);
  ui_->BtnCancel->setAutoDefault(false);
  // OnFormCreate
  ui_->LabelWarn->hide();
  for (QLineEdit* e : {ui_->EdtDeviceId, ui_->EdtDeviceKey})
    connect(e, &QLineEdit::textChanged, this, &TFormAddServer::onEdtChange);
  // The password is masked; the box beside it shows it while ticked.
  connect(ui_->ChkShowKey, &QCheckBox::toggled, this, [this](bool on) {
    ui_->EdtDeviceKey->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  connect(ui_->LnkHelp, &QLabel::linkActivated, this,
          [] { openSettingsPage(support::settings().helpUrl); });
  connect(ui_->BtnOk, &QPushButton::clicked, this, &TFormAddServer::OnBtnOkClick);
  connect(ui_->BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  if (!policyPanel) {
    policyPanel = new QWidget(ui_->rowsArea);
    policyPanel->setObjectName("policyPanel");
    policyPanel->setFixedHeight(36);
    auto* row = new QHBoxLayout(policyPanel);
    row->setContentsMargins(0, 10, 0, 0);
    row->setSpacing(10);
    lblPolicy = new QLabel(tx("连接策略:"), policyPanel);
    lblPolicy->setFixedWidth(54);
    lblPolicy->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    lblPolicy->setStyleSheet("color: black;");
    cbPolicy = new QComboBox(policyPanel);
    cbPolicy->setObjectName("cbPolicy");
    cbPolicy->setEditable(false);
    cbPolicy->addItem(tx("保持连接（默认选择）"));
    cbPolicy->addItem(tx("自动连接（由打印控制）"));
    cbPolicy->setCurrentIndex(0);
    cbPolicy->setAccessibleName(tx("连接策略"));
    lblPolicy->setBuddy(cbPolicy);
    row->addWidget(lblPolicy);
    row->addWidget(cbPolicy, 1);
    ui_->rowsLayout->addWidget(policyPanel);
  }
  // The order the rows read in: account, password, policy, then the buttons.
  setTabChain({ui_->EdtDeviceId, ui_->EdtDeviceKey, ui_->ChkShowKey, cbPolicy, ui_->BtnOk,
               ui_->BtnCancel, ui_->LnkHelp});
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it. The other forms do the same.
TFormAddServer::~TFormAddServer() = default;

void TFormAddServer::onEdtChange() {
  if (ui_->LabelWarn->isVisible()) ui_->LabelWarn->hide();
}

void TFormAddServer::showEvent(QShowEvent* e) {
  isConfirm = false;
  setWindowTitle(tx(title));
  ui_->EdtDeviceId->setText(q(deviceId));
  ui_->EdtDeviceKey->setText(q(deviceKey));
  ui_->ChkShowKey->setChecked(false);
  ui_->LabelWarn->hide();
  showLinkFor(ui_->LnkHelp, support::settings().helpUrl);
  policyPanel->show();
  cbPolicy->setCurrentIndex(normalizeUiPolicy(connectPolicy) == "on_demand" ? 1 : 0);
  ui_->EdtDeviceId->setFocus();
  QDialog::showEvent(e);
}

void TFormAddServer::OnBtnOkClick() {
  auto in = acceptAccountInput(s(ui_->EdtDeviceId->text()), s(ui_->EdtDeviceKey->text()));
  if (!in) {
    ui_->LabelWarn->setText(tx("账号或密码不能为空！"));
    ui_->LabelWarn->show();
    return;
  }
  if (isTakenDeviceId(in->deviceId, takenIds)) {
    ui_->LabelWarn->setText(tx(kDuplicateDeviceText));
    ui_->LabelWarn->show();
    return;
  }
  deviceId = in->deviceId;
  deviceKey = in->deviceKey;
  connectPolicy = cbPolicy->currentIndex() == 1 ? "on_demand" : "keepalive";
  isConfirm = true;
  accept();
}


// ---- Bulk add --------------------------------------------------------------------------------

TFormAddServerMulti::TFormAddServerMulti(QWidget* owner)
    : QDialog(owner), ui_(new Ui::TFormAddServerMulti) {
  ui_->setupUi(this);
  ui_->TxtMulti->setFont(monospaceFont(10));
  ui_->BtnOk->setAutoDefault(false);
  ui_->BtnCancel->setAutoDefault(false);
  // Enter starts a new line in the text; Ctrl+Enter is OK. Tab leaves the text.
  ui_->TxtMulti->installEventFilter(this);
  // The same online help as the add dialog.
  connect(ui_->LnkHelp, &QLabel::linkActivated, this,
          [] { openSettingsPage(support::settings().helpUrl); });
  connect(ui_->BtnOk, &QPushButton::clicked, this, &TFormAddServerMulti::OnBtnOkClick);
  connect(ui_->BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TFormAddServerMulti::~TFormAddServerMulti() = default;

void TFormAddServerMulti::showEvent(QShowEvent* e) {
  isConfirm = false;
  // Drops the previous result, so a cancelled dialog does not keep old lines. listedIds is left
  // alone because the caller sets it just before exec().
  lines.clear();
  ui_->TxtMulti->clear();
  showLinkFor(ui_->LnkHelp, support::settings().helpUrl);
  ui_->TxtMulti->setFocus();
  QDialog::showEvent(e);
}

// Closes without refusing anything, even an empty text. Lines that cannot be added are not
// reported here; they travel in the result with their reason, for the caller to handle.
void TFormAddServerMulti::OnBtnOkClick() {
  lines = parseBulkLines(s(ui_->TxtMulti->toPlainText()), listedIds);
  isConfirm = true;
  accept();
}

bool TFormAddServerMulti::eventFilter(QObject* o, QEvent* e) {
  if (o == ui_->TxtMulti && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
        (k->modifiers() & Qt::ControlModifier)) {
      OnBtnOkClick();
      return true;
    }
  }
  return QDialog::eventFilter(o, e);
}

// ---- Input box ---------------------------------------------------------------------------------

TFormInputBox::TFormInputBox(QWidget* owner) : QDialog(owner), ui_(new Ui::TFormInputBox) {
  ui_->setupUi(this);
  // Enter in the edit field triggers OK through the default button, so returnPressed needs no
  // connection of its own here.
  ui_->BtnOK->setDefault(true);
  connect(ui_->BtnOK, &QPushButton::clicked, this, [this] {
    // The same member carries the initial text in and the answer out. It is overwritten only on
    // OK, and an empty answer is accepted.
    value = s(ui_->EditInput->text());
    isConfirm = true;
    accept();
  });
  connect(ui_->BtnCancel, &QPushButton::clicked, this, [this] {
    isConfirm = false;
    reject();
  });
}

TFormInputBox::~TFormInputBox() = default;

void TFormInputBox::showEvent(QShowEvent* e) {
  isConfirm = false;
  setWindowTitle(tx(title));
  ui_->EditInput->setText(q(value));
  ui_->EditInput->setPlaceholderText(tx(placeholder));
  ui_->LbCation->setText(tx(prompt));
  ui_->EditInput->setFocus();
  QDialog::showEvent(e);
}

// ---- Message box -------------------------------------------------------------------------------

TFormMsgBox::TFormMsgBox(QWidget* owner) : QDialog(owner), ui_(new Ui::TFormMsgBox) {
  ui_->setupUi(this);
  connect(ui_->BtnOK, &QPushButton::clicked, this, [this] {
    // An installed handler replaces the normal OK: isConfirm stays false and the box stays open
    // unless the handler closes it. Neither showEvent nor ShowMsgBox clears the handler, so it
    // stays in force until its owner resets it.
    if (onOKBtnClick) {
      onOKBtnClick();
      return;
    }
    isConfirm = true;
    accept();
  });
  connect(ui_->BtnCancel, &QPushButton::clicked, this, [this] {
    isConfirm = false;
    reject();
  });
  // The middle button never closes the box by itself; without a handler a click does nothing.
  connect(ui_->BtnMiddle, &QPushButton::clicked, this, [this] {
    if (onMiddleBtnClick) onMiddleBtnClick();
  });
}

TFormMsgBox::~TFormMsgBox() = default;

void TFormMsgBox::showEvent(QShowEvent* e) {
  isConfirm = false;
  setWindowTitle(tx(title));
  ui_->LbCation->setText(tx(msg));
  QDialog::showEvent(e);
}

// ---- Progress, about -------------------------------------------------------------------------

TFormProgress::TFormProgress(QWidget* owner) : QDialog(owner), ui_(new Ui::TFormProgress) {
  ui_->setupUi(this);
  // CustomizeWindowHint switches off the default title-bar decorations, so only the title
  // requested next to it remains.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
}

TFormProgress::~TFormProgress() = default;

void TFormProgress::openModal() {
  ui_->LbCation->setText(tx("请稍后"));
  ui_->ProgressBar->setRange(0, 100);
  ui_->ProgressBar->setValue(0);
  setWindowModality(Qt::ApplicationModal);
  show();
}

void TFormProgress::setProgress(int percent, const std::string& label) {
  if (percent < 0) {
    ui_->ProgressBar->setRange(0, 0);  // no size known: a busy bar
  } else {
    ui_->ProgressBar->setRange(0, 100);
    ui_->ProgressBar->setValue(std::min(percent, 100));
  }
  ui_->LbCation->setText(tx(label));
}

TFormAbout::TFormAbout(QWidget* owner) : QDialog(owner), ui_(new Ui::TFormAbout) {
  ui_->setupUi(this);
  setFixedSize(399, 287);
  ui_->ImgProduct->setPixmap(
      QPixmap(":/icons/nordwick-agent-256.png").scaledToHeight(90, Qt::SmoothTransformation));
  ui_->LblPublisher->setText(q(support::settings().publisherName));
  connect(ui_->LnkAgreement, &QLabel::linkActivated, this,
          [] { openSettingsPage(support::settings().legalUrl); });
  connect(ui_->LnkPrivacy, &QLabel::linkActivated, this,
          [] { openSettingsPage(support::settings().privacyUrl); });
}

TFormAbout::~TFormAbout() = default;

void TFormAbout::showEvent(QShowEvent* e) {
  showLinkFor(ui_->LnkAgreement, support::settings().legalUrl);
  showLinkFor(ui_->LnkPrivacy, support::settings().privacyUrl);
  QDialog::showEvent(e);
}


// ---- Device settings (built in code) ----------------------------------------------------------

DeviceSettingsDialog::DeviceSettingsDialog(QWidget* owner, const std::string& deviceId,
                                           const std::string& localIp, int idleSec,
                                           AddressChecker checkAddress)
    : QDialog(owner), originalIp_(localIp), checkAddress_(std::move(checkAddress)) {
  setWindowTitle(tx("设备设置") + " - " + q(deviceId));
  setFixedSize(420, 262);
  auto label = [this](const QString& text, int x, int y, int w) {
    auto* l = new QLabel(text, this);
    l->setGeometry(x, y, w, 24);
    return l;
  };
  label(tx("本机映射 IP："), 20, 20, 120);
  edtIp = new QLineEdit(q(localIp), this);
  edtIp->setGeometry(150, 16, 240, 28);
  edtIp->setPlaceholderText(tx("如 127.0.0.2"));
  edtIp->setAccessibleName(tx("本机映射 IP"));
  label(tx("空闲休眠（秒）："), 20, 60, 120);
  edtIdle = new QLineEdit(QString::number(idleSec), this);
  edtIdle->setGeometry(150, 56, 120, 28);
  edtIdle->setPlaceholderText(tx("0 表示永不休眠"));
  edtIdle->setAccessibleName(tx("空闲休眠（秒）"));
  auto* note = new QLabel(tx("仅 keepalive 模式下生效：本地端口长时间无应用连接时，\n"
                             "断开云端连接进入休眠；下次本地有连接到来时自动唤醒。\n"
                             "填 0 表示永不休眠（保持原行为）。"),
                          this);
  note->setGeometry(20, 96, 380, 66);
  note->setStyleSheet("color: #808080;");
  btnSave = new QPushButton(tx("保存"), this);
  btnSave->setGeometry(140, 170, 110, 32);
  btnSave->setDefault(true);
  btnCancel = new QPushButton(tx("取消"), this);
  btnCancel->setGeometry(270, 170, 110, 32);
  lblWarn = new QLabel(this);
  lblWarn->setObjectName("lblWarn");
  lblWarn->setGeometry(20, 208, 380, 48);
  lblWarn->setWordWrap(true);
  lblWarn->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  lblWarn->setStyleSheet("color: red;");
  lblWarn->hide();
  connect(btnSave, &QPushButton::clicked, this, &DeviceSettingsDialog::onSave);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  for (QLineEdit* e : {edtIp, edtIdle}) connect(e, &QLineEdit::textEdited, lblWarn, &QWidget::hide);
}

void DeviceSettingsDialog::onSave() {
  SettingsInputT in = checkSettingsInput(s(edtIp->text()), s(edtIdle->text()));
  std::string problem = in.error;
  // Only a changed address is checked: an address already in use stays acceptable
  // when only the idle time changes.
  if (problem.empty() && checkAddress_ && in.localIp != originalIp_)
    problem = checkAddress_(in.localIp).message;
  if (!problem.empty()) {
    lblWarn->setText(tx(problem));
    lblWarn->show();
    return;
  }
  result = {true, in.localIp, in.idleSec, true};
  accept();
}

// ---- The set -----------------------------------------------------------------------------------

Dialogs::Dialogs(QWidget* owner)
    : addServer(new TFormAddServer(owner)),
      inputBox(new TFormInputBox(owner)),
      msgBox(new TFormMsgBox(owner)),
      progress(new TFormProgress(owner)),
      addServerMulti(new TFormAddServerMulti(owner)),
      about(new TFormAbout(owner)),
      owner_(owner) {}

Dialogs::AccountResult Dialogs::ShowAddServer() {
  return showAccount("添加服务器", "", "", "keepalive", {});
}

Dialogs::AccountResult Dialogs::ShowEditServer(const std::string& deviceId,
                                               const std::string& deviceKey,
                                               const std::string& policy,
                                               const std::vector<std::string>& otherIds) {
  return showAccount("编辑账号和密码", deviceId, deviceKey, policy, otherIds);
}

// Shared path of add and edit. The members have to be set before exec(), because showEvent copies
// them into the fields during that call.
Dialogs::AccountResult Dialogs::showAccount(const std::string& title, const std::string& deviceId,
                                            const std::string& deviceKey,
                                            const std::string& policy,
                                            const std::vector<std::string>& takenIds) {
  addServer->title = title;
  addServer->takenIds = takenIds;
  addServer->deviceId = deviceId;
  addServer->deviceKey = deviceKey;
  addServer->connectPolicy = policy;
  addServer->exec();
  // An empty result has confirmed false, so callers must test that flag before using the strings.
  if (!addServer->isConfirm) return {};
  return {true, addServer->deviceId, addServer->deviceKey, addServer->connectPolicy};
}

std::pair<bool, std::vector<BulkLineT>> Dialogs::ShowAddServerMulti(
    const std::vector<std::string>& listedIds) {
  // Must precede exec(), since the OK handler compares the typed lines with these ids while the
  // dialog is still running.
  addServerMulti->listedIds = listedIds;
  addServerMulti->exec();
  if (!addServerMulti->isConfirm) return {false, {}};
  return {true, addServerMulti->lines};
}

std::pair<bool, std::string> Dialogs::InputQuery(const std::string& title,
                                                 const std::string& prompt,
                                                 const std::string& value) {
  inputBox->title = title;
  inputBox->prompt = prompt;
  inputBox->value = value;
  inputBox->exec();
  // Cancel returns an empty string with false, which the flag alone distinguishes from an empty
  // text that was confirmed.
  if (!inputBox->isConfirm) return {false, ""};
  return {true, inputBox->value};
}

bool Dialogs::ShowMsgBox(const std::string& title, const std::string& msg) {
  msgBox->title = title;
  msgBox->msg = msg;
  // The box is reused and its widgets are reachable through ui(), so the middle button is hidden
  // on each call rather than once.
  msgBox->ui()->BtnMiddle->hide();
  msgBox->exec();
  return msgBox->isConfirm;
}

deviceSettingsResult Dialogs::showDeviceSettings(const std::string& deviceId,
                                                 const std::string& localIp, int idleSec,
                                                 AddressChecker checkAddress) {
  // Unlike the reused forms, this dialog lives on the stack for one call, so no earlier input or
  // warning can carry over. The result is copied out before it is destroyed.
  DeviceSettingsDialog d(owner_, deviceId, localIp, idleSec, std::move(checkAddress));
  d.exec();
  return d.result;
}

void Dialogs::ShowAbout() { about->exec(); }

}  // namespace shell
