#include "net/worker_pool.h"

#include <system_error>

namespace net {

Error WorkerPool::run(std::function<void()> fn) {
  std::list<std::thread> reaped;
  Error err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reapLocked(reaped);
    ++busy_;
    if (!ending_ && queue_.size() < idle_) {
      queue_.push_back(std::move(fn));
      work_.notify_one();
    } else {
      workers_.emplace_back();
      Worker* w = &workers_.back();
      try {
        w->thread =
            std::thread([this, w, fn = std::move(fn)]() mutable { loop(w, std::move(fn)); });
      } catch (const std::system_error& e) {
        // A process or cgroup limit on threads (EAGAIN): the caller refuses the work.
        workers_.pop_back();
        --busy_;
        err = {ErrKind::Other, std::string("no thread for a task: ") + e.what()};
      }
    }
  }
  for (auto& t : reaped) t.join();
  return err;
}

void WorkerPool::loop(Worker* self, std::function<void()> task) {
  std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
  for (;;) {
    task();
    task = nullptr;  // what the task held goes before the lock is taken
    lk.lock();
    --busy_;
    done_.notify_all();
    if (ending_ || idle_ >= opt_.keepIdle) break;
    ++idle_;
    work_.wait_for(lk, opt_.idleFor, [&] { return !queue_.empty() || ending_; });
    --idle_;
    if (queue_.empty()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
  }
  // Still under mu_: the thread is reaped (joined) later, by run(), threads() or join().
  self->finished = true;
  done_.notify_all();
}

void WorkerPool::join() {
  std::list<std::thread> all;
  {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return busy_ == 0; });
    ending_ = true;
    work_.notify_all();
    done_.wait(lk, [&] {
      for (const Worker& w : workers_)
        if (!w.finished) return false;
      return true;
    });
    for (Worker& w : workers_) all.push_back(std::move(w.thread));
    workers_.clear();
    ending_ = false;
  }
  for (auto& t : all) t.join();
}

size_t WorkerPool::threads() {
  std::list<std::thread> reaped;
  size_t n;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reapLocked(reaped);
    n = workers_.size();
  }
  for (auto& t : reaped) t.join();
  return n;
}

size_t WorkerPool::idle() {
  std::lock_guard<std::mutex> lk(mu_);
  return idle_;
}

void WorkerPool::reapLocked(std::list<std::thread>& out) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace net
