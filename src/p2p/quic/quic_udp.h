#pragma once
// The QUIC module's I/O: the UDP sockets, the loop threads that poll them and the clock.
// Nothing else in the module calls the socket API, ppoll or clock_gettime; the protocol
// itself lives in ConnCore (quic_core.h), which this loop feeds. Linux: quic_udp.cpp;
// Windows (Winsock, no GSO or recvmmsg): quic_udp_windows.cpp.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/quic/quic_core.h"

namespace aq {

// CLOCK_MONOTONIC in nanoseconds: the module's one clock.
uint64_t nowNs();
// Waits on cv until woken or the absolute deadline (CLOCK_MONOTONIC ns, 0: none);
// false once the deadline has passed.
bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t deadline);
// Makes a borrowed UDP socket ready for a connection or a listener (non-blocking, large
// buffers) and reads its local address; false when it is not a usable socket.
bool prepareSocket(int fd, Addr* local);

struct Datagram {
  std::vector<uint8_t> data;
  Addr from;
};

// Datagrams to one address, sent together: one sendmsg with UDP generic segmentation
// (GSO) while the kernel takes it, else one sendmmsg. GSO needs every datagram of a
// batch but the last to be of the same size, so a datagram that breaks the rule sends
// the batch first.
class SendBatch {
 public:
  static constexpr size_t kMaxSegments = 32;  // 32 x 1452 bytes stays under 64 KiB
  // gso false: never try GSO (tests of the other path).
  explicit SendBatch(bool gso = true);
  // Adds one datagram (at most kMaxPacket bytes), sending the batch first when it is full
  // or the datagram does not fit the batch's segment size.
  void add(int fd, const Addr& to, const uint8_t* data, size_t len);
  // Sends what is batched (lost when the socket stays full: QUIC recovers).
  void flush(int fd, const Addr& to);

 private:
  bool sendGso(int fd, const Addr& to);
  void sendEach(int fd, const Addr& to);

  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  size_t count_ = 0;
  size_t segment_ = 0;  // the size of the batch's first datagram
  size_t last_ = 0;     // the size of its last one
  bool gso_ = true;     // cleared when the kernel or the route refuses GSO
};

// Datagrams read with one recvmmsg call.
class ReceiveBatch {
 public:
  ReceiveBatch();
  // Reads up to kSlots waiting datagrams; how many (0 when none is waiting). Datagrams
  // larger than a slot (never sent by QUIC peers on this path) are dropped.
  size_t receive(int fd);
  const uint8_t* data(size_t i) const { return buf_.get() + i * kSlotSize; }
#ifdef _WIN32
  size_t size(size_t i) const { return len_[i]; }
  bool truncated(size_t i) const { return truncated_[i]; }
#else
  size_t size(size_t i) const { return msgs_[i].msg_len; }
  bool truncated(size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
#endif
  const Addr& from(size_t i) const { return from_[i]; }

  static constexpr size_t kSlots = 32;
  static constexpr size_t kSlotSize = 2048;

 private:
  std::unique_ptr<uint8_t[]> buf_;
#ifdef _WIN32
  size_t len_[kSlots] = {};
  bool truncated_[kSlots] = {};
#else
  mmsghdr msgs_[kSlots];
  iovec iov_[kSlots];
#endif
  Addr from_[kSlots];
};

// A connection with its loop thread: the core, the mutex every call into the core
// holds, and the socket side. A client's loop reads the socket itself; a server's gets
// its datagrams from the listener through the inbox.
class Connection {
 public:
  explicit Connection(bool server);
  ~Connection();  // stops the loop thread
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The events that wake blocked callers and mark the end; handshakeDone and newCid are
  // passed on (a listener's routing uses them).
  CoreEvents events(std::function<void()> handshakeDone,
                    std::function<void(const std::string&)> newCid);
  // False when the wake-up descriptor cannot be made.
  bool ok() const { return wakeFd >= 0; }
  // Wakes the loop thread; a wake-up already on its way is not signalled again.
  void wake();
  void startLoop();
  // Stops and joins the loop thread (not from the loop thread itself).
  void stopThread();
  // Sends every datagram the core has to send now, batched (mu held).
  void drainNow(uint64_t now);

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<ConnCore> core;  // set before startLoop, kept until destruction
  const bool server;
  int fd = -1;  // borrowed
  Addr remote;
  std::deque<Datagram> inbox;       // server: datagrams the listener handed over (mu)
  std::atomic<bool> endedFlag{false};  // core->ended(), readable without mu
  bool inAcceptQueue = false;       // guarded by the listener's mutex

 private:
  void run();

  int wakeFd = -1;
  std::atomic<bool> wakePending_{false};
  // The loop thread's own changes: blocked callers are woken once the loop lets go of
  // the mutex, not for every packet while it still holds it (loop thread only).
  bool notifyPending_ = false;
  std::thread loop_;
  bool stopLoop_ = false;
};

// The receive loop of a listener's socket: hands each datagram of QUIC size to route,
// and calls sweep after every pass, until stop is set (then woken by wake()).
class ReceiveLoop {
 public:
  using Route = std::function<void(const uint8_t* data, size_t len, const Addr& from,
                                   uint64_t now)>;
  ReceiveLoop() = default;
  ~ReceiveLoop();
  ReceiveLoop(const ReceiveLoop&) = delete;
  ReceiveLoop& operator=(const ReceiveLoop&) = delete;

  bool start(int fd, Route route, std::function<void()> sweep);
  // Stops and joins the thread.
  void stop();

 private:
  void run();

  int fd_ = -1;
  int wakeFd_ = -1;
  Route route_;
  std::function<void()> sweep_;
  std::mutex mu_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace aq
