/*
 * Two byte queues, one per direction, join a pair of connections: each end reads from one and
 * writes to the other. A queue's mutex guards its bytes and closed flags, and its one condition
 * variable wakes readers and writers alike, so after a wake-up a call checks the state again.
 */
#include "tests/testsupport/mem_pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace testsupport {

namespace {

struct Direction {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  // Bytes before off have been read. The unread part is data.size() - off, and cap limits that
  // part, not the length of data.
  size_t off = 0;
  size_t cap = 0;
  bool writerClosed = false;
  bool readerClosed = false;
};

// Waits on d.cv until the deadline; false once it has passed.
bool waitOn(Direction& d, std::unique_lock<std::mutex>& lk, net::TimePoint deadline) {
  if (deadline == net::kNoDeadline) {
    d.cv.wait(lk);
    return true;
  }
  if (net::Clock::now() >= deadline) return false;
  // A wait that times out still returns true, so the caller looks at the queue once more before
  // its next call here returns false.
  d.cv.wait_until(lk, deadline);
  return true;
}

class MemConn : public net::Conn {
 public:
  MemConn(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out, std::string local,
          std::string remote)
      : in_(std::move(in)),
        out_(std::move(out)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~MemConn() override { close(); }

  net::IoResult read(void* buf, size_t len) override {
    if (len == 0) return {0, {}};
    std::unique_lock<std::mutex> lk(in_->mu);
    for (;;) {
      if (in_->readerClosed) return {0, net::closedError()};
      // Unread bytes win over the writer's close and over a deadline that has passed, so a reader
      // gets what was sent before it sees EOF.
      if (in_->off < in_->data.size()) break;
      if (in_->writerClosed) return {0, net::eofError()};
      if (!waitOn(*in_, lk, readDeadline_.load())) return {0, net::timeoutError()};
    }
    size_t n = std::min(len, in_->data.size() - in_->off);
    std::memcpy(buf, in_->data.data() + in_->off, n);
    in_->off += n;
    if (in_->off == in_->data.size()) {
      in_->data.clear();
      in_->off = 0;
    }
    in_->cv.notify_all();
    return {n, {}};
  }

  net::IoResult write(const void* buf, size_t len) override {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    std::unique_lock<std::mutex> lk(out_->mu);
    while (done < len) {
      if (out_->writerClosed) return {done, net::closedError()};
      if (out_->readerClosed) return {done, {net::ErrKind::Reset, "broken pipe"}};
      size_t used = out_->data.size() - out_->off;
      if (used >= out_->cap) {
        // On a timeout, done tells how much was queued: 10 bytes written into an empty queue with
        // cap 4 and no reader give 4.
        if (!waitOn(*out_, lk, writeDeadline_.load())) return {done, net::timeoutError()};
        continue;
      }
      size_t n = std::min(len - done, out_->cap - used);
      out_->data.append(p + done, n);
      done += n;
      out_->cv.notify_all();
    }
    return {done, {}};
  }

  net::Error close() override {
    {
      // The two locks are never held together, so both ends can close at the same moment without a
      // deadlock.
      std::lock_guard<std::mutex> lk(in_->mu);
      in_->readerClosed = true;
      in_->cv.notify_all();
    }
    {
      std::lock_guard<std::mutex> lk(out_->mu);
      out_->writerClosed = true;
      out_->cv.notify_all();
    }
    return {};
  }

  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(net::TimePoint t) override {
    // Stored before the lock is taken: a reader either loads the new deadline or is already
    // waiting when the notify comes, so the change is not missed.
    readDeadline_.store(t);
    std::lock_guard<std::mutex> lk(in_->mu);
    in_->cv.notify_all();
  }
  void setWriteDeadline(net::TimePoint t) override {
    writeDeadline_.store(t);
    std::lock_guard<std::mutex> lk(out_->mu);
    out_->cv.notify_all();
  }

 private:
  std::shared_ptr<Direction> in_, out_;
  std::string local_, remote_;
  std::atomic<net::TimePoint> readDeadline_{net::kNoDeadline};
  std::atomic<net::TimePoint> writeDeadline_{net::kNoDeadline};
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> memPipe(size_t capacity) {
  auto ab = std::make_shared<Direction>();
  auto ba = std::make_shared<Direction>();
  ab->cap = ba->cap = capacity;
  return {std::make_shared<MemConn>(ba, ab, "pipe:a", "pipe:b"),
          std::make_shared<MemConn>(ab, ba, "pipe:b", "pipe:a")};
}

}  // namespace testsupport
