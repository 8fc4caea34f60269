#pragma once
// What the shell controller needs from a display: the device list (rows of eleven
// cells), the two buttons, bringing the window to the front and modal messages. The
// Qt main window is one implementation; the headless program has none. Every call is
// made on the UI thread (through the UI hand-off).
#include <string>
#include <vector>

namespace shell {

// Column indexes of the device list.
enum Column : int {
  kColDeviceId = 0,
  kColRemark = 1,
  kColIp = 2,
  kColLatency = 3,
  kColState = 4,
  kColPeriodFlow = 5,
  kColTotalFlow = 6,
  kColVersion = 7,
  kColCloudVersion = 8,
  kColMode = 9,
  kColActiveConns = 10,
  kColumnCount = 11,
};

using RowT = std::vector<std::string>;

// State of the "开始" and "停止" buttons.
struct ButtonsT {
  bool startEnabled = true;
  std::string startText = "开始";
  bool stopEnabled = false;
  std::string stopText = "停止";
  bool operator==(const ButtonsT&) const = default;
};

enum class MsgIcon { None, Information, Warning, Error, Question };

class ShellView {
 public:
  virtual ~ShellView() = default;
  // Replaces every row.
  virtual void resetRows(const std::vector<RowT>& rows) = 0;
  virtual void insertRow(int index, const RowT& cells) = 0;
  virtual void removeRow(int index) = 0;
  // SetListViewText: values into consecutive columns from firstCol on.
  virtual void setCells(int row, int firstCol, const std::vector<std::string>& values) = 0;
  virtual void setButtons(const ButtonsT& b) = 0;
  virtual void showFront() = 0;
  // A modal message box with an OK button; returns when the user has closed it.
  virtual void showMessage(const std::string& title, const std::string& text, MsgIcon icon) = 0;
  // The shell's own message dialog (ShowMsgBox): OK and Cancel; true on OK.
  virtual bool showMsgBox(const std::string& title, const std::string& text) = 0;

  // ---- The update flow (a display without these declines every update) --------------
  // A message box with the information icon and OK and Cancel; true on OK.
  virtual bool askOkCancel(const std::string& /*title*/, const std::string& /*text*/) {
    return false;
  }
  // Shows the progress dialog, modal for the rest of the display; returns at once.
  virtual void openProgress() {}
  // Bar position 0..100 (-1: unknown size) and the label text.
  virtual void setProgress(int /*percent*/, const std::string& /*label*/) {}
  virtual void closeProgress() {}
};

}  // namespace shell
