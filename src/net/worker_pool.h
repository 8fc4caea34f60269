#pragma once
// Threads that are reused: a task runs on an idle worker when one waits, on a new
// thread otherwise. A worker that finished its task waits a while for the next one
// (at most keepIdle of them wait at a time) and then ends. So a stream of short
// connections runs on a few long-lived threads instead of a thread each, and what a
// library keeps per thread (GnuTLS's random state) is made once per worker, not once
// per connection.
//
// The number of busy workers is not bounded: a task may block as long as it likes
// (a forwarded connection does). When no thread can be had (a process or cgroup limit),
// run() says so as a value and the task does not run.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "net/deadline.h"
#include "net/error.h"

namespace net {

class WorkerPool {
 public:
  struct Options {
    size_t keepIdle = 4;                          // idle workers kept at most
    Duration idleFor = std::chrono::seconds(30);  // an idle worker ends after this
  };
  WorkerPool() : WorkerPool(Options{}) {}
  explicit WorkerPool(Options o) : opt_(o) {}
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on a worker. Fails (fn is dropped, not run) when no idle worker waits and
  // no thread can be started, or once join() has begun.
  Error run(std::function<void()> fn);

  // Waits for every task, including ones a task runs meanwhile, then ends the idle
  // workers and joins every thread. The pool takes tasks again afterwards.
  void join();

  // Threads that exist now (busy and idle); for tests and the benchmarks.
  size_t threads();
  size_t idle();

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;  // under mu_: its loop has returned
  };
  void loop(Worker* self, std::function<void()> first);
  void reapLocked(std::list<std::thread>& out);

  const Options opt_;
  std::mutex mu_;
  std::condition_variable work_;             // a task is queued, or the pool ends its idle workers
  std::condition_variable done_;             // a task or a worker ended (for join())
  std::deque<std::function<void()>> queue_;  // handed to idle workers, never more than idle_
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t busy_ = 0;      // tasks running or queued
  bool ending_ = false;  // join() is ending the idle workers
};

}  // namespace net
