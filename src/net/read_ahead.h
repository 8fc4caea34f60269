#pragma once
// Reads a connection ahead of its consumer on a thread of its own, into a ring of
// fixed-size slots, so that a consumer whose own work is the bottleneck (the compressing
// copy) never spends its time in the socket reads.
//
// The hand-off costs no system call while both sides keep up: the consumer sleeps only
// when the ring is empty, the reader only when it is full, and the consumer wakes a
// sleeping reader once half the ring is free again rather than after every slot.
//
// Threads: one consumer thread calls peek/next/release; stop() (or the destructor) from
// the consumer's thread ends it all.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "net/conn.h"

namespace net {

class ReadAhead {
 public:
  // One read's worth: data (n > 0), or the error that ended the stream (Eof at its end).
  struct Piece {
    const char* data = nullptr;
    size_t n = 0;
    Error err;
  };

  // Starts reading `from` at once; `from` must outlive this object. The slot count is
  // rounded up to a power of two.
  ReadAhead(Conn& from, size_t slots, size_t slotSize);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The oldest piece not yet released, if one has arrived; never waits.
  std::optional<Piece> peek();
  // The oldest piece not yet released, waiting for it if need be.
  Piece next();
  // Gives back the slot of the piece from peek/next; its data is gone after this.
  void release();
  // Ends the reader. If it is still blocked reading (the consumer gave up before the
  // stream ended), the source is closed to wake it. Idempotent.
  void stop();

 private:
  struct Slot {
    size_t n = 0;
    Error err;
  };
  void run();
  Piece pieceAt(uint32_t index) const;

  Conn& from_;
  const uint32_t slots_;
  const size_t slotSize_;
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<Slot[]> meta_;
  // Pieces published by the reader / released by the consumer; they wrap around freely.
  std::atomic<uint32_t> tail_{0};
  std::atomic<uint32_t> head_{0};
  // The reader's sleep on a full ring: it raises readerWaiting_ and waits for wake_ to
  // change.
  std::atomic<bool> readerWaiting_{false};
  std::atomic<uint32_t> wake_{0};
  std::atomic<bool> stopping_{false};
  bool sawEnd_ = false;  // the consumer has been handed the piece with the end
  std::thread reader_;
};

}  // namespace net
