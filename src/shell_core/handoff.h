#pragma once
// The UI hand-off: the only way a worker task touches the display. A closure is run on
// the UI thread, one at a time. invoke() waits until it has run (at once when called
// on the UI thread itself); post() does not wait. No lock may be held while invoke()
// waits, so a closure may itself hand off further work.
//
// close() ends the hand-off for good (at shutdown): waiting callers return false and
// closures not yet started never run, so a UI thread that joins its workers cannot
// deadlock with a worker waiting for it. Called from another thread, close() also waits
// for a closure that is running, so the owner may go once it returns.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace shell {

class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;

  // Runs fn on the UI thread and waits for it. False when the dispatcher was closed
  // before fn ran (fn then never runs).
  bool invoke(std::function<void()> fn);
  // Runs fn on the UI thread later; returns at once. Dropped after close().
  void post(std::function<void()> fn);
  // Ends the hand-off; wakes every waiting invoke(). Harmless when repeated. Off the UI
  // thread it returns once no closure runs.
  void close();
  bool closed() const;

  virtual bool onUiThread() const = 0;

 protected:
  // Gets fn run on the UI thread some time later (the toolkit's queued call).
  virtual void schedule(std::function<void()> fn) = 0;

 private:
  struct Call {
    std::function<void()> fn;
    bool running = false;
    bool done = false;
  };
  // Marks a closure as running; false (and nothing marked) once closed.
  bool enter();
  void leave();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;  // closures running on the UI thread now
};

// A UI thread of its own: used by the headless program and by tests in place of a
// toolkit's message loop.
class ThreadDispatcher : public UiDispatcher {
 public:
  ThreadDispatcher();
  ~ThreadDispatcher() override;
  bool onUiThread() const override;
  // close() and then wait for the thread to finish the closure it runs.
  void shutdown();

 protected:
  void schedule(std::function<void()> fn) override;

 private:
  void loop();
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace shell
