#pragma once
// The editing dialogs of the device list, created once at start-up and reused, plus
// the device settings dialog built in code for each use. The dialogs only turn input
// into values; the rules live in shell_core/edit_rules.h and the effects in the
// controller.
#include <QDialog>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell_core/edit_rules.h"
#include "shell_core/shell_view.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace Ui {
class TFormAddServer;
class TFormAddServerMulti;
class TFormInputBox;
class TFormMsgBox;
class TFormProgress;
class TFormAbout;
}  // namespace Ui

namespace shell {

// Shows a toolkit message box (or, in tests, records it). yesNo: Yes/No buttons and
// the answer is returned; otherwise OK and the result is true.
using MessagePresenter = std::function<bool(QWidget* owner, const std::string& title,
                                            const std::string& text, MsgIcon icon, bool yesNo)>;
// The toolkit's own message boxes, titled as asked ("提示", "错误"); the buttons speak the
// language of the toolkit's loaded translation.
bool toolkitMessage(QWidget* owner, const std::string& title, const std::string& text, MsgIcon icon,
                    bool yesNo);

// The update question: information icon, OK and Cancel; true on OK.
using OkCancelPresenter =
    std::function<bool(QWidget* owner, const std::string& title, const std::string& text)>;
bool toolkitOkCancel(QWidget* owner, const std::string& title, const std::string& text);

// Opens a page address of the deployment settings in the browser (nothing when empty).
void openSettingsPage(const std::string& url);

class TFormAddServer : public QDialog {
  Q_OBJECT
 public:
  explicit TFormAddServer(QWidget* owner);
  ~TFormAddServer() override;

  std::string title;
  std::string deviceId;
  std::string deviceKey;
  std::string connectPolicy = "keepalive";
  // Ids of the other entries (edit form): OK refuses them, ignoring case.
  std::vector<std::string> takenIds;
  bool isConfirm = false;

  QWidget* policyPanel = nullptr;
  QLabel* lblPolicy = nullptr;
  QComboBox* cbPolicy = nullptr;
  Ui::TFormAddServer* ui() { return ui_.get(); }

  void OnBtnOkClick();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void onEdtChange();
  std::unique_ptr<Ui::TFormAddServer> ui_;
};

class TFormAddServerMulti : public QDialog {
  Q_OBJECT
 public:
  explicit TFormAddServerMulti(QWidget* owner);
  ~TFormAddServerMulti() override;

  // In: the ids already in the list (a line with one of them is skipped). Out: every
  // non-empty line of the text, in order, with its reason when it is skipped.
  std::vector<std::string> listedIds;
  std::vector<BulkLineT> lines;
  bool isConfirm = false;
  Ui::TFormAddServerMulti* ui() { return ui_.get(); }
  void OnBtnOkClick();

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  std::unique_ptr<Ui::TFormAddServerMulti> ui_;
};

class TFormInputBox : public QDialog {
  Q_OBJECT
 public:
  explicit TFormInputBox(QWidget* owner);
  ~TFormInputBox() override;

  std::string title;
  std::string prompt;
  std::string placeholder;
  std::string value;
  bool isConfirm = false;
  Ui::TFormInputBox* ui() { return ui_.get(); }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  std::unique_ptr<Ui::TFormInputBox> ui_;
};

class TFormMsgBox : public QDialog {
  Q_OBJECT
 public:
  explicit TFormMsgBox(QWidget* owner);
  ~TFormMsgBox() override;

  std::string title;
  std::string msg;
  bool isConfirm = false;
  std::function<void()> onOKBtnClick;
  std::function<void()> onMiddleBtnClick;
  Ui::TFormMsgBox* ui() { return ui_.get(); }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  std::unique_ptr<Ui::TFormMsgBox> ui_;
};

// The update progress: no title-bar buttons, closed only by its owner.
class TFormProgress : public QDialog {
  Q_OBJECT
 public:
  explicit TFormProgress(QWidget* owner);
  ~TFormProgress() override;
  Ui::TFormProgress* ui() { return ui_.get(); }
  void reject() override {}  // Escape does not close it

  // Shown modal for the application (returns at once), label "请稍后", bar at 0.
  void openModal();
  void setProgress(int percent, const std::string& label);

 private:
  std::unique_ptr<Ui::TFormProgress> ui_;
};

class TFormAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TFormAbout(QWidget* owner);
  ~TFormAbout() override;
  Ui::TFormAbout* ui() { return ui_.get(); }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  std::unique_ptr<Ui::TFormAbout> ui_;
};

// The device settings dialog ("设备设置 - <id>"), built in code.
struct deviceSettingsResult {
  bool ok = false;
  std::string localIp;
  int idleSec = 0;
  bool idleSecSet = false;
};

// Checks a changed local address; an empty message allows it.
using AddressChecker = std::function<AddressCheckT(const std::string& ip)>;

// Every problem with the input is shown in the red line under the buttons and the dialog
// stays open with what was typed; typing hides the line again.
class DeviceSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  DeviceSettingsDialog(QWidget* owner, const std::string& deviceId, const std::string& localIp,
                       int idleSec, AddressChecker checkAddress = nullptr);
  deviceSettingsResult result;
  QLineEdit* edtIp = nullptr;
  QLineEdit* edtIdle = nullptr;
  QPushButton* btnSave = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* lblWarn = nullptr;
  void onSave();

 private:
  std::string originalIp_;
  AddressChecker checkAddress_;
};

// The reusable dialogs and the calls the main window makes on them.
class Dialogs {
 public:
  // Created in this order: add, input, message, progress, bulk add, about.
  explicit Dialogs(QWidget* owner);

  struct AccountResult {
    bool confirmed = false;
    std::string deviceId, deviceKey, policy;
  };
  AccountResult ShowAddServer();
  // otherIds: the ids of the list's other entries, which the edit may not take.
  AccountResult ShowEditServer(const std::string& deviceId, const std::string& deviceKey,
                               const std::string& policy,
                               const std::vector<std::string>& otherIds = {});
  std::pair<bool, std::vector<BulkLineT>> ShowAddServerMulti(
      const std::vector<std::string>& listedIds);
  std::pair<bool, std::string> InputQuery(const std::string& title, const std::string& prompt,
                                          const std::string& value);
  bool ShowMsgBox(const std::string& title, const std::string& msg);
  deviceSettingsResult showDeviceSettings(const std::string& deviceId, const std::string& localIp,
                                          int idleSec, AddressChecker checkAddress);
  void ShowAbout();

  TFormAddServer* addServer;
  TFormInputBox* inputBox;
  TFormMsgBox* msgBox;
  TFormProgress* progress;
  TFormAddServerMulti* addServerMulti;
  TFormAbout* about;
  MessagePresenter message = toolkitMessage;
  OkCancelPresenter okCancel = toolkitOkCancel;

 private:
  AccountResult showAccount(const std::string& title, const std::string& deviceId,
                            const std::string& deviceKey, const std::string& policy,
                            const std::vector<std::string>& takenIds);
  QWidget* owner_;
};

}  // namespace shell
