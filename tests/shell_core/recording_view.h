/*
 * Every write from the controller goes through change(), which edits the record under one mutex
 * and then wakes all waiters. The getters return copies taken under that same mutex, so a test can
 * inspect them while the controller keeps writing. The wait functions test their condition again
 * at each wake-up and return false if it still fails at the time limit.
 */
#pragma once
// A display for controller tests: keeps the rows, buttons and messages the controller
// writes, on the controller's UI thread, and lets the test wait for a cell text.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell_core/shell_view.h"
#include "support/logger.h"

namespace testsupport {

class RecordingView : public shell::ShellView {
 public:
  struct Message {
    std::string title, text;
    shell::MsgIcon icon;
  };

  void resetRows(const std::vector<shell::RowT>& rows) override {
    change([&] { rows_ = rows; });
  }
  void insertRow(int index, const shell::RowT& cells) override {
    // The index must lie between 0 and the row count; the count itself appends.
    change([&] { rows_.insert(rows_.begin() + index, cells); });
  }
  void removeRow(int index) override {
    change([&] { rows_.erase(rows_.begin() + index); });
  }
  void setCells(int row, int firstCol, const std::vector<std::string>& values) override {
    change([&] {
      // An update for a row that is not there is dropped, yet waiters are still woken.
      if (row < 0 || row >= static_cast<int>(rows_.size())) return;
      auto& r = rows_[static_cast<size_t>(row)];
      for (size_t i = 0; i < values.size(); ++i) {
        size_t col = static_cast<size_t>(firstCol) + i;
        // Values past the end extend the row: with 4 cells and firstCol 3, two values replace
        // column 3 and append column 4.
        if (col >= r.size()) {
          logx::print("WANING, predefine listview out of index:", row, col, ">", r.size(),
                      values[i]);
          r.push_back(values[i]);
        } else {
          r[col] = values[i];
        }
      }
    });
  }
  void setButtons(const shell::ButtonsT& b) override {
    // Each call is appended, so a test sees the whole sequence of button states and not just the
    // latest.
    change([&] { buttonsSeen_.push_back(b); });
  }
  void showFront() override {
    change([&] { ++fronts_; });
  }
  void showMessage(const std::string& title, const std::string& text,
                   shell::MsgIcon icon) override {
    // The message is recorded before the wait, so waitMessages can succeed while this call is
    // still held. change() must have released the mutex by then, because it is not recursive.
    change([&] { messages_.push_back({title, text, icon}); });
    // The hold is read under the lock: the test sets it from its own thread.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return !blockMessages_; });
  }
  bool showMsgBox(const std::string& title, const std::string& text) override {
    change([&] { messages_.push_back({title, text, shell::MsgIcon::None}); });
    // The answer is always yes and comes at once, even while messages are held.
    return true;
  }

  // Message boxes stay "open" (the call waits) until released.
  void holdMessages(bool hold) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      blockMessages_ = hold;
    }
    // A held showMessage checks the flag again only when woken.
    cv_.notify_all();
  }

  std::vector<shell::RowT> rows() const {
    std::lock_guard<std::mutex> lk(mu_);
    return rows_;
  }
  std::string cell(int row, int col) const {
    std::lock_guard<std::mutex> lk(mu_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) return "<no row>";
    const auto& r = rows_[static_cast<size_t>(row)];
    // A negative col turns into a huge size_t and so gives "<no cell>".
    return static_cast<size_t>(col) < r.size() ? r[static_cast<size_t>(col)] : "<no cell>";
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }
  std::vector<shell::ButtonsT> buttonsSeen() const {
    std::lock_guard<std::mutex> lk(mu_);
    return buttonsSeen_;
  }
  int fronts() const {
    std::lock_guard<std::mutex> lk(mu_);
    return fronts_;
  }
  // Waits until pred holds over the rows.
  bool waitRows(const std::function<bool(const std::vector<shell::RowT>&)>& pred,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lk(mu_);
    // pred runs with the mutex held, so it must not call the getters of this view.
    return cv_.wait_for(lk, limit, [&] { return pred(rows_); });
  }
  bool waitCell(int row, int col, const std::function<bool(const std::string&)>& pred,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return waitRows(
        [&](const std::vector<shell::RowT>& rows) {
          // A row or cell that does not exist yet counts as not matching, so the wait goes on.
          return row < static_cast<int>(rows.size()) &&
                 static_cast<size_t>(col) < rows[static_cast<size_t>(row)].size() &&
                 pred(rows[static_cast<size_t>(row)][static_cast<size_t>(col)]);
        },
        limit);
  }
  bool waitMessages(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return messages_.size() >= n; });
  }

 private:
  template <typename F>
  void change(F f) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // f runs under the lock and must not call another locking method.
      f();
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<shell::RowT> rows_;
  std::vector<shell::ButtonsT> buttonsSeen_;
  std::vector<Message> messages_;
  int fronts_ = 0;
  bool blockMessages_ = false;
};

}  // namespace testsupport
