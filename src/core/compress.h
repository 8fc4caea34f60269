#pragma once
// The compressed connection: a wrapper that compresses what is written, decompresses
// what is read and counts bytes on both sides of each codec.
//
// The agent sends Brotli and receives raw Deflate; the box does the opposite. The same
// wrapper with no methods is a pass-through that still counts bytes, so the forwarding
// code treats compressed and plain streams alike.
//
// Threads: one thread reads and another writes at the same time. The receive-side
// counters may be read from any thread while the reader runs; the send-side counters are
// safe to read once the writer is done (they are atomic anyway). close() may come from
// any thread; it never waits for a write that is blocked on the peer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"

typedef struct BrotliEncoderStateStruct BrotliEncoderState;
typedef struct BrotliDecoderStateStruct BrotliDecoderState;
struct z_stream_s;

namespace core {

// Counts the bytes written to it; never fails. Atomic so that a counter fed by the
// reading thread can be read by another one.
struct WriteCounter {
  std::atomic<uint64_t> Total{0};

  size_t write(const void* /*buf*/, size_t len) {
    Total.fetch_add(len, std::memory_order_relaxed);
    return len;
  }
  uint64_t total() const { return Total.load(std::memory_order_relaxed); }
};

class AutoCompressConn;
struct AutoCompressResult {
  std::shared_ptr<AutoCompressConn> conn;
  net::Error err;  // empty unless a codec could not be created (out of memory)
};

class AutoCompressConn : public net::ForwardingConn {
 public:
  // Use NewAutoCompress; txCompress/rxCompress: "br", "flate", anything else is none.
  AutoCompressConn(net::ConnPtr conn, std::string txCompress, std::string rxCompress);
  ~AutoCompressConn() override;
  AutoCompressConn(const AutoCompressConn&) = delete;
  AutoCompressConn& operator=(const AutoCompressConn&) = delete;

  // Returns decompressed bytes. A corrupt stream is an ErrKind::Invalid error; a
  // stream cut off before its end by an orderly end of the connection is "unexpected
  // EOF" (ErrKind::Truncated); the end of a complete stream is Eof. Connection errors
  // come back unchanged.
  net::IoResult read(void* buf, size_t len) override;
  // Compresses and sends all bytes; they are on the wire and decodable when it returns.
  // n is the count the encoder accepted. After a connection error every later write
  // fails with that error.
  net::IoResult write(const void* buf, size_t len) override;
  // Like write(), and the bytes written so far decode just the same, but the compressed
  // output stays here until a batch's worth has collected or flush() is called. For a
  // writer that knows more input is already waiting: several small sends become one.
  net::IoResult writeHeld(const void* buf, size_t len);
  // Sends whatever is held back, and whatever the Brotli encoder still holds.
  net::Error flush();
  // True when writes are compressed, i.e. when writeHeld() can hold anything back.
  bool compressesWrites() const { return tx_ != Method::None; }
  // Ends the send stream (Brotli's last meta-block, Deflate's final block), then closes
  // the connection and returns that close's error. Trailer errors are not reported.
  // A write blocked on the peer at the time is not waited for: the trailer is skipped
  // and the write fails with the closed-connection error.
  net::Error close() override;
  // Ends the send stream as close() does, then ends the connection's sending direction;
  // reading goes on. Unlike close(), waits for a write in progress and reports errors.
  net::Error closeWrite() override;
  // Ends the connection abruptly: no trailer, and the connection below aborts too.
  net::Error abort() override;
  // Waited on like the connection below while reads are not decompressed (a
  // decompressing read keeps decoded bytes of its own: no descriptor tells of them).
  std::unique_ptr<net::ReadWait> readWait() override {
    return rx_ == Method::None ? inner_->readWait() : nullptr;
  }
  bool readBuffered() override { return rx_ == Method::None && inner_->readBuffered(); }

  uint64_t rxRawCnt() const { return rxRawCnt_.load(std::memory_order_relaxed); }
  uint64_t txRawCnt() const { return txRawCnt_.load(std::memory_order_relaxed); }
  uint64_t rxCompressedCnt() const { return rxCompressedCnt_.total(); }
  uint64_t txCompressedCnt() const { return txCompressedCnt_.total(); }
  const std::string& txCompress() const { return txCompress_; }
  const std::string& rxCompress() const { return rxCompress_; }

 private:
  friend AutoCompressResult NewAutoCompress(net::ConnPtr, const std::string&, const std::string&);
  enum class Method { None, Brotli, Flate };

  net::IoResult writeCompressed(const void* buf, size_t len, bool hold);
  // Send side; called with txMu_ held. They leave the output in outBuf_.
  net::Error writeBrotli(const uint8_t* p, size_t len, size_t& accepted);
  net::Error writeFlate(const uint8_t* p, size_t len, size_t& accepted);
  net::Error brotliRun(int op, const uint8_t*& next, size_t& avail);
  net::Error sendOut();
  net::Error sendTrailer();

  // Receive side; reading thread only.
  net::IoResult readBrotli(uint8_t* out, size_t len);
  net::IoResult readFlate(uint8_t* out, size_t len);
  net::Error fillInput();

  std::atomic<uint64_t> rxRawCnt_{0};
  std::atomic<uint64_t> txRawCnt_{0};
  WriteCounter rxCompressedCnt_;
  WriteCounter txCompressedCnt_;

  BrotliDecoderState* brReader_ = nullptr;
  BrotliEncoderState* brWriter_ = nullptr;
  z_stream_s* flateReader_ = nullptr;
  z_stream_s* flateWriter_ = nullptr;
  std::string txCompress_;
  std::string rxCompress_;
  Method tx_ = Method::None;
  Method rx_ = Method::None;

  // Send side: txMu_ keeps close() from ending the stream in the middle of a write.
  std::mutex txMu_;
  std::unique_ptr<uint8_t[]> outBuf_;
  size_t outUsed_ = 0;  // encoder output collected in outBuf_, not yet sent
  net::Error txErr_;    // sticky: the encoder is not reused after a failed write
  bool txEnded_ = false;  // the trailer went out (or was tried): nothing may follow

  // Receive side: compressed bytes read from the connection and not yet decoded.
  std::unique_ptr<uint8_t[]> inBuf_;
  const uint8_t* inNext_ = nullptr;
  size_t inAvail_ = 0;
  net::Error rxErr_;  // sticky: corrupt, cut off or ended stream

  std::atomic<bool> closed_{false};
};

// Wraps conn (owned by the wrapper from here on). txCompress is the method for sending,
// rxCompress the method for receiving: "br", "flate" or empty for none.
AutoCompressResult NewAutoCompress(net::ConnPtr conn, const std::string& txCompress,
                                   const std::string& rxCompress);

}  // namespace core
