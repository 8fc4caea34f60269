#include "net/read_ahead.h"

namespace net {

namespace {
// The counters wrap at 2^32; a power-of-two ring keeps `counter % slots` continuous
// across the wrap.
uint32_t ringSize(size_t wanted) {
  uint32_t n = 1;
  while (n < wanted && n < (1u << 16)) n <<= 1;
  return n;
}
}  // namespace

ReadAhead::ReadAhead(Conn& from, size_t slots, size_t slotSize)
    : from_(from),
      slots_(ringSize(slots)),
      slotSize_(slotSize == 0 ? 1 : slotSize),
      buf_(std::make_unique_for_overwrite<char[]>(slots_ * slotSize_)),
      meta_(std::make_unique<Slot[]>(slots_)) {
  reader_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::run() {
  for (uint32_t t = 0;; ++t) {
    // Sleep while the ring is full. The flag goes up before the second look at head_,
    // and the consumer moves head_ before it looks at the flag, so one of the two
    // always sees the other (all sequentially consistent).
    while (t - head_.load() == slots_) {
      uint32_t seen = wake_.load();
      readerWaiting_.store(true);
      if (stopping_.load() || t - head_.load() != slots_) {
        readerWaiting_.store(false);
        break;
      }
      wake_.wait(seen);
    }
    if (stopping_.load()) return;
    Slot& s = meta_[t % slots_];
    IoResult r = from_.read(buf_.get() + static_cast<size_t>(t % slots_) * slotSize_, slotSize_);
    s.n = r.n;
    s.err = r.err;
    tail_.store(t + 1, std::memory_order_release);
    tail_.notify_one();  // a system call only when the consumer sleeps
    if (r.err) return;   // the piece that carries the end is the last one
  }
}

ReadAhead::Piece ReadAhead::pieceAt(uint32_t index) const {
  const Slot& s = meta_[index % slots_];
  return {buf_.get() + static_cast<size_t>(index % slots_) * slotSize_, s.n, s.err};
}

std::optional<ReadAhead::Piece> ReadAhead::peek() {
  uint32_t h = head_.load(std::memory_order_relaxed);
  if (tail_.load(std::memory_order_acquire) == h) return std::nullopt;
  Piece p = pieceAt(h);
  if (p.err) sawEnd_ = true;
  return p;
}

ReadAhead::Piece ReadAhead::next() {
  uint32_t h = head_.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t t = tail_.load(std::memory_order_acquire);
    if (t != h) break;
    tail_.wait(t, std::memory_order_acquire);
  }
  Piece p = pieceAt(h);
  if (p.err) sawEnd_ = true;
  return p;
}

void ReadAhead::release() {
  uint32_t h = head_.load(std::memory_order_relaxed) + 1;
  head_.store(h);
  uint32_t free = slots_ - (tail_.load() - h);
  // Waking the reader after every slot would cost a system call per piece.
  if (free * 2 >= slots_ && readerWaiting_.exchange(false)) {
    wake_.fetch_add(1);
    wake_.notify_one();
  }
}

void ReadAhead::stop() {
  if (!reader_.joinable()) return;
  stopping_.store(true);
  wake_.fetch_add(1);
  wake_.notify_one();
  // The reader ends by itself once it has read the end of the stream; before that it
  // may be blocked in the source.
  if (!sawEnd_) from_.close();
  reader_.join();
}

}  // namespace net
