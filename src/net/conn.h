#pragma once
// The one connection interface of the agent: TCP, TLS, the multiplexer stream, the
// compression wrapper and the prefixed connection all implement it.
//
// Contract:
//  - close() may be called from any thread, any number of times; it wakes a thread
//    blocked in read or write, which then fails with ErrKind::Closed.
//  - closeWrite() belongs to the writing thread; reads go on until the peer ends.
//  - deadlines are absolute; an operation that passes one fails with ErrKind::Timeout;
//    kNoDeadline means none.
//  - one reading and one writing thread may use a connection at the same time.
#include <cstddef>
#include <memory>
#include <string>

#include "net/deadline.h"
#include "net/error.h"

namespace net {

struct IoResult {
  size_t n = 0;
  Error err;
};

// A hold on the descriptor a connection's reads wait on, for a caller that waits on
// several connections in one poll: while the hold lives the descriptor stays open (a
// close() shuts it down instead, which makes it readable).
class ReadWait {
 public:
  virtual ~ReadWait() = default;
  virtual int fd() const = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to len bytes; n > 0 or an error (Eof at the end of the stream).
  virtual IoResult read(void* buf, size_t len) = 0;
  // Writes all len bytes unless an error stops it; n tells how many went out.
  virtual IoResult write(const void* buf, size_t len) = 0;
  virtual Error close() = 0;
  // Ends the sending direction only (a TCP FIN, a TLS close_notify, a stream's FIN): the
  // peer reads the end of the stream while this side may still read what the peer
  // sends. A connection that cannot end one direction closes entirely.
  virtual Error closeWrite() { return close(); }
  // Ends the connection abruptly, for a stream that was abandoned: nothing more is sent
  // (no trailer, no close_notify) and the peer sees a failure (a TCP reset, a stream
  // reset), never an orderly end. A connection that cannot do that closes.
  virtual Error abort() { return close(); }

  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;

  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // Waiting for data without a thread blocked in read: the descriptor to poll, held
  // open; null when reads do not wait on one descriptor (a multiplexed stream, a
  // wrapper that keeps data of its own). With readBuffered() false and the descriptor
  // not readable, a read would wait. Null once closed.
  virtual std::unique_ptr<ReadWait> readWait() { return nullptr; }
  // True when a read returns data without the descriptor turning readable: bytes this
  // connection took in already (a prefix, the rest of a decrypted TLS record). For the
  // reading thread only.
  virtual bool readBuffered() { return false; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Forwards everything to an inner connection; wrappers override what they change.
class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  IoResult read(void* buf, size_t len) override { return inner_->read(buf, len); }
  IoResult write(const void* buf, size_t len) override { return inner_->write(buf, len); }
  Error close() override { return inner_->close(); }
  Error closeWrite() override { return inner_->closeWrite(); }
  Error abort() override { return inner_->abort(); }
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  const ConnPtr& inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

// Reads exactly len bytes or fails.
Error readFull(Conn& c, void* buf, size_t len);
inline Error writeAll(Conn& c, const void* buf, size_t len) { return c.write(buf, len).err; }
inline Error writeAll(Conn& c, const std::string& s) { return c.write(s.data(), s.size()).err; }

}  // namespace net
