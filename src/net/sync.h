#pragma once
// Small synchronisation primitives shared by every module: a one-shot event, a
// bounded queue, a wait group and a task group that joins its threads. The clock
// interface with its fake for tests (net/clock.h) comes with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "net/clock.h"
#include "net/deadline.h"
#include "net/error.h"

namespace net {

// Set once, waited for by many. Used as a cancel signal and as a "done" signal.
class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool isSet() const {
    std::lock_guard<std::mutex> lk(mu_);
    return set_;
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  // True when set before the deadline.
  bool waitUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (deadline == kNoDeadline) {
      cv_.wait(lk, [&] { return set_; });
      return true;
    }
    return cv_.wait_until(lk, deadline, [&] { return set_; });
  }
  bool waitFor(Duration d) { return waitUntil(Clock::now() + d); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A queue of fixed capacity. push() fails (returns false) when full or closed;
// pop() waits until an item arrives, the deadline passes or the queue is closed.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  bool push(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> pop(TimePoint deadline = kNoDeadline) {
    std::unique_lock<std::mutex> lk(mu_);
    auto ready = [&] { return closed_ || !q_.empty(); };
    if (deadline == kNoDeadline)
      cv_.wait(lk, ready);
    else if (!cv_.wait_until(lk, deadline, ready))
      return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

// Counts outstanding work; wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> lk(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  bool waitUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return count_ <= 0; });
  }
  // add(), and done() when the last copy of the returned hold goes, however its holder
  // ends (run, or dropped unrun). The group must outlive the hold.
  std::shared_ptr<void> hold() {
    add();
    return std::shared_ptr<void>(nullptr, [this](void*) { done(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs tasks on their own threads and joins them: finished threads are reaped on the
// next spawn, the rest when join() runs. No thread is ever detached.
class TaskGroup {
 public:
  ~TaskGroup() { join(); }
  // Fails, and fn does not run, when no thread can be had (a process or cgroup limit):
  // the caller decides what the work left undone means.
  Error spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    reapLocked();
    auto entry = std::make_shared<Entry>();
    try {
      entry->thread = std::thread([entry, fn = std::move(fn)] {
        fn();
        entry->finished.store(true);
      });
    } catch (const std::system_error& e) {
      return {ErrKind::Other, std::string("no thread for a task: ") + e.what()};
    }
    tasks_.push_back(std::move(entry));
    return {};
  }
  // Joins every task, including ones spawned while joining.
  void join() {
    for (;;) {
      std::shared_ptr<Entry> e;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (tasks_.empty()) return;
        e = tasks_.front();
        tasks_.pop_front();
      }
      if (e->thread.joinable()) e->thread.join();
    }
  }
  size_t running() {
    std::lock_guard<std::mutex> lk(mu_);
    reapLocked();
    return tasks_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->finished.load()) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> tasks_;
};

}  // namespace net
