/*
 * Runs closures on one UI thread for callers on other threads: invoke waits for the closure to
 * finish, post does not. mu_ guards closed_ and running_, which let close() refuse new closures
 * and wait for those in progress. ThreadDispatcher supplies the thread and its queue, under a
 * separate lock, qmu_.
 */
#include "shell_core/handoff.h"

namespace shell {

bool UiDispatcher::invoke(std::function<void()> fn) {
  if (closed()) return false;
  if (onUiThread()) {
    fn();
    return true;
  }
  // Shared with the queued closure, which may run after a close() has already let this caller
  // return.
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  schedule([this, call] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      call->running = true;
      ++running_;
    }
    // Run without mu_, so fn may itself call invoke, post or close.
    call->fn();
    {
      std::lock_guard<std::mutex> lk(mu_);
      call->done = true;
      --running_;
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  // A closure already running is waited for even after close(): it may use the
  // caller's stack.
  cv_.wait(lk, [&] { return call->done || (closed_ && !call->running); });
  // False means fn has not run and never will.
  return call->done;
}

void UiDispatcher::post(std::function<void()> fn) {
  if (closed()) return;
  // Always later, even on the UI thread: a post never runs inside its caller.
  schedule([this, fn = std::move(fn)] {
    if (!enter()) return;
    fn();
    leave();
  });
}

bool UiDispatcher::enter() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void UiDispatcher::leave() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    --running_;
  }
  cv_.notify_all();
}

void UiDispatcher::close() {
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
  // On the UI thread the running closure may be the caller itself.
  if (!onUiThread()) cv_.wait(lk, [&] { return running_ == 0; });
}

bool UiDispatcher::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

ThreadDispatcher::ThreadDispatcher() : thread_([this] { loop(); }) {}

ThreadDispatcher::~ThreadDispatcher() { shutdown(); }

bool ThreadDispatcher::onUiThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadDispatcher::shutdown() {
  // Closed before stop_ is set, so callers waiting in invoke are released; closures still queued
  // then find closed_ set and do nothing.
  close();
  {
    std::lock_guard<std::mutex> lk(qmu_);
    stop_ = true;
  }
  qcv_.notify_all();
  if (thread_.joinable() && !onUiThread()) thread_.join();
}

void ThreadDispatcher::schedule(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (stop_) return;
    queue_.push_back(std::move(fn));
  }
  qcv_.notify_one();
}

void ThreadDispatcher::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lk(qmu_);
      qcv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      // stop_ alone does not end the loop: what is already queued is drained first.
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

}  // namespace shell
