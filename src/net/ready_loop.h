#pragma once
// One thread that waits for many connections to have something to read (epoll): a
// connection that has sent nothing yet costs a descriptor and an entry here, not a
// thread blocked in its first read. Handlers run on the loop's thread, so they must be
// short (hand the connection to a worker and return).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "net/conn.h"
#include "net/sync.h"

namespace net {

class ReadyLoop {
 public:
  // timedOut: the deadline passed before anything came. Otherwise a read returns at
  // once: data, the peer's end or reset, or the local close (close() shuts the socket
  // down, which wakes the watch).
  using Handler = std::function<void(bool timedOut)>;

  ReadyLoop();
  ~ReadyLoop();  // handlers still waiting are dropped without being called
  ReadyLoop(const ReadyLoop&) = delete;
  ReadyLoop& operator=(const ReadyLoop&) = delete;

  // The loop of the process, started on first use.
  static ReadyLoop& process();

  // Calls h once, on the loop's thread, when c is ready to be read or at the deadline
  // (kNoDeadline: none). Fails with ErrKind::Invalid when c offers no descriptor to wait
  // on (closed already, or not descriptor-based): the caller reads it on a thread of its
  // own. Any other failure (the loop could not start, no room for the watch) means the
  // connection cannot be waited for at all. h is not called when watch() fails.
  Error watch(Conn& c, TimePoint deadline, Handler h);

  // Connections waiting now (for tests and the benchmarks).
  size_t waiting() const;

 private:
  struct Entry {
    std::unique_ptr<ReadWait> hold;  // keeps the descriptor open while it is watched
    TimePoint deadline;
    Handler handler;
  };
  void run();
  void wake();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;                              // under mu_; 0 is the wake descriptor
  std::map<uint64_t, Entry> entries_;                // under mu_
  std::set<std::pair<TimePoint, uint64_t>> timers_;  // under mu_: entries with a deadline
  bool stopping_ = false;                            // under mu_
};

}  // namespace net
