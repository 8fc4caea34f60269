#pragma once
// The UI hand-off on Qt: closures are queued to the application's thread.
#include <QObject>

#include "shell_core/handoff.h"

namespace shell {

class QtDispatcher : public UiDispatcher {
 public:
  // context: an object living on the UI thread; queued closures die with it.
  explicit QtDispatcher(QObject* context);
  ~QtDispatcher() override;
  bool onUiThread() const override;

 protected:
  void schedule(std::function<void()> fn) override;

 private:
  QObject* context_;
};

}  // namespace shell
