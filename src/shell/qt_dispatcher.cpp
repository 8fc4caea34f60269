/*
 * Runs closures on the thread context_ lives in, through Qt's event queue.
 */
#include "shell/qt_dispatcher.h"

#include <QThread>

namespace shell {

QtDispatcher::QtDispatcher(QObject* context) : context_(context) {}

QtDispatcher::~QtDispatcher() { close(); }

bool QtDispatcher::onUiThread() const { return QThread::currentThread() == context_->thread(); }

void QtDispatcher::schedule(std::function<void()> fn) {
  // Queued even on the UI thread, so fn never runs inside the caller.
  QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace shell
