#pragma once
// One thread that accepts for many TCP listeners (epoll): a listener costs a descriptor
// and an entry here, not a thread blocked in accept. Handlers run on the loop's thread,
// so they must be short (hand a connection to its own task and return).
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/socket.h"
#include "net/sync.h"

namespace net {

struct AcceptHandlers {
  // A new connection. Runs on the loop's thread.
  std::function<void(std::shared_ptr<TcpConn>)> onConn;
  // An accept that failed for another reason than the listener's close (most often no
  // free descriptor): the listener stays open and is tried again after a pause. Runs on
  // the loop's thread; `first` is false for the further failures of one run.
  std::function<void(const Error&, bool first)> onError;
  // Once, after the listener was closed; no other handler of it runs after this one
  // started. Runs on the thread that closed the listener (on the loop's thread when the
  // close came while the listener was being added).
  std::function<void()> onEnd;
};

class AcceptLoop {
 public:
  AcceptLoop();
  ~AcceptLoop();  // every listener still served is closed (and ended) first
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // The loop of the process, started on first use.
  static AcceptLoop& process();

  // Accepts for l until l is closed. Fails for a listener that is closed already or
  // served elsewhere, or when the loop could not start.
  Error serve(const std::shared_ptr<TcpListener>& l, AcceptHandlers h);

  // Listeners served now (for tests and the benchmarks).
  size_t served() const;

  // Pause after a failed accept before the listener is tried again.
  static constexpr Duration kRetryPause = std::chrono::milliseconds(100);

 private:
  friend class TcpListener;
  struct Entry;
  // Called by TcpListener::close() before its descriptor goes: once this returns, the
  // loop no longer uses the descriptor and no handler of l runs any more. Returns the
  // end handler for the closer to run (empty when l was not served here).
  std::function<void()> drop(TcpListener* l);
  // Takes e out of the loop (mu_ held); false when it was out already.
  bool takeOut(const std::shared_ptr<Entry>& e);
  void run();
  void acceptOn(const std::shared_ptr<Entry>& e);
  void wake();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // a handler finished (for drop())
  std::map<TcpListener*, std::shared_ptr<Entry>> entries_;  // under mu_
  bool stopping_ = false;                                   // under mu_
};

}  // namespace net
