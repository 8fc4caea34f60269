#include "core/compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace core {

namespace {

// Brotli: the smallest window the format allows keeps memory per connection low.
constexpr int kBrotliQuality = 5;
constexpr int kBrotliWindowBits = 10;
// Input is handed to the Brotli encoder in pieces of at most this size; without a size
// hint above 1 MiB the encoder skips its costly static context modelling.
constexpr size_t kBrotliFeedChunk = 64 * 1024;
// Deflate: raw stream (no zlib header), full window, fastest level. Each write is
// compressed on its own, so the level only trades ratio within one write.
constexpr int kFlateWindowBits = -15;
constexpr int kFlateLevel = Z_BEST_SPEED;
constexpr int kFlateMemLevel = 8;
// Compressed bytes read from the connection per call, and the send buffer that
// collects encoder output so one write usually becomes one connection write.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kOutBufSize = 32 * 1024;
// Held-back output goes out once it reaches this size (one TLS record's worth).
constexpr size_t kSendBatch = 16 * 1024;
// The final block is tiny; a peer that does not take it within this time does not
// hold up close().
constexpr auto kTrailerTimeout = std::chrono::seconds(5);
// A final, empty stored Deflate block: BFINAL=1, BTYPE=00, LEN=0, NLEN=0xFFFF.
constexpr uint8_t kFlateFinalBlock[] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
// Largest piece handed to zlib in one call (its counters are 32-bit).
constexpr size_t kZlibMaxPiece = size_t{1} << 30;

net::Error unexpectedEof(const char* method) {
  return {net::ErrKind::Truncated,
          std::string("unexpected EOF: ") + method + " stream ended before its last block"};
}

}  // namespace

AutoCompressConn::AutoCompressConn(net::ConnPtr conn, std::string txCompress,
                                   std::string rxCompress)
    : ForwardingConn(std::move(conn)),
      txCompress_(std::move(txCompress)),
      rxCompress_(std::move(rxCompress)) {
  if (txCompress_ == "br") {
    brWriter_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (brWriter_) {
      BrotliEncoderSetParameter(brWriter_, BROTLI_PARAM_QUALITY, kBrotliQuality);
      BrotliEncoderSetParameter(brWriter_, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
      tx_ = Method::Brotli;
    }
  } else if (txCompress_ == "flate") {
    flateWriter_ = new z_stream{};
    if (deflateInit2(flateWriter_, kFlateLevel, Z_DEFLATED, kFlateWindowBits, kFlateMemLevel,
                     Z_DEFAULT_STRATEGY) == Z_OK) {
      tx_ = Method::Flate;
    } else {
      delete flateWriter_;
      flateWriter_ = nullptr;
    }
  }
  if (tx_ != Method::None) outBuf_ = std::make_unique_for_overwrite<uint8_t[]>(kOutBufSize);

  if (rxCompress_ == "br") {
    brReader_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (brReader_) rx_ = Method::Brotli;
  } else if (rxCompress_ == "flate") {
    flateReader_ = new z_stream{};
    if (inflateInit2(flateReader_, kFlateWindowBits) == Z_OK) {
      rx_ = Method::Flate;
    } else {
      delete flateReader_;
      flateReader_ = nullptr;
    }
  }
  if (rx_ != Method::None) inBuf_ = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
}

AutoCompressConn::~AutoCompressConn() {
  if (brWriter_) BrotliEncoderDestroyInstance(brWriter_);
  if (brReader_) BrotliDecoderDestroyInstance(brReader_);
  if (flateWriter_) {
    deflateEnd(flateWriter_);
    delete flateWriter_;
  }
  if (flateReader_) {
    inflateEnd(flateReader_);
    delete flateReader_;
  }
}

AutoCompressResult NewAutoCompress(net::ConnPtr conn, const std::string& txCompress,
                                   const std::string& rxCompress) {
  using Method = AutoCompressConn::Method;
  auto c = std::make_shared<AutoCompressConn>(std::move(conn), txCompress, rxCompress);
  // A codec that could not be set up (out of memory) must not silently become a
  // pass-through: the peer would get bytes in the wrong form.
  auto wanted = [](const std::string& m) { return m == "br" || m == "flate"; };
  if ((wanted(txCompress) && c->tx_ == Method::None) ||
      (wanted(rxCompress) && c->rx_ == Method::None))
    return {nullptr, {net::ErrKind::Other, "compress: cannot create codec"}};
  return {std::move(c), {}};
}

// ---------------------------------------------------------------------------
// Send side

net::IoResult AutoCompressConn::write(const void* buf, size_t len) {
  return writeCompressed(buf, len, /*hold=*/false);
}

net::IoResult AutoCompressConn::writeHeld(const void* buf, size_t len) {
  return writeCompressed(buf, len, /*hold=*/true);
}

net::IoResult AutoCompressConn::writeCompressed(const void* buf, size_t len, bool hold) {
  if (tx_ == Method::None) {
    net::IoResult r = inner_->write(buf, len);
    txRawCnt_.fetch_add(r.n, std::memory_order_relaxed);
    return r;
  }
  std::lock_guard<std::mutex> lk(txMu_);
  if (closed_.load() || txEnded_) return {0, net::closedError()};
  if (txErr_) return {0, txErr_};
  size_t accepted = 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  net::Error err =
      tx_ == Method::Brotli ? writeBrotli(p, len, accepted) : writeFlate(p, len, accepted);
  if (!err && (!hold || outUsed_ >= kSendBatch)) err = sendOut();
  if (err) txErr_ = err;
  txRawCnt_.fetch_add(accepted, std::memory_order_relaxed);
  return {accepted, err};
}

net::Error AutoCompressConn::flush() {
  if (tx_ == Method::None) return {};
  std::lock_guard<std::mutex> lk(txMu_);
  if (closed_.load() || txEnded_) return net::closedError();
  if (txErr_) return txErr_;
  net::Error err;
  if (tx_ == Method::Brotli) {
    const uint8_t* next = nullptr;
    size_t avail = 0;
    err = brotliRun(BROTLI_OPERATION_FLUSH, next, avail);
  }
  if (!err) err = sendOut();
  if (err) txErr_ = err;
  return err;
}

net::Error AutoCompressConn::writeBrotli(const uint8_t* p, size_t len, size_t& accepted) {
  while (len > 0) {
    size_t piece = std::min(len, kBrotliFeedChunk);
    const uint8_t* next = p;
    size_t avail = piece;
    net::Error err = brotliRun(BROTLI_OPERATION_PROCESS, next, avail);
    accepted += piece - avail;
    if (err) return err;
    p += piece;
    len -= piece;
  }
  const uint8_t* next = nullptr;
  size_t avail = 0;
  return brotliRun(BROTLI_OPERATION_FLUSH, next, avail);
}

// Runs one encoder operation to its end: all input taken (process), or all output
// produced (flush, finish). Output collects in outBuf_ and goes out whenever it is full;
// the caller sends the rest.
net::Error AutoCompressConn::brotliRun(int op, const uint8_t*& next, size_t& avail) {
  for (;;) {
    size_t used = outUsed_;
    size_t outAvail = kOutBufSize - used;
    uint8_t* outNext = outBuf_.get() + used;
    if (!BrotliEncoderCompressStream(brWriter_, static_cast<BrotliEncoderOperation>(op), &avail,
                                     &next, &outAvail, &outNext, nullptr))
      return {net::ErrKind::Other, "brotli: encoder failed"};
    outUsed_ = kOutBufSize - outAvail;
    if (outAvail == 0) {
      if (net::Error err = sendOut()) return err;
      continue;
    }
    if (avail == 0 && !BrotliEncoderHasMoreOutput(brWriter_)) return {};
  }
}

net::Error AutoCompressConn::writeFlate(const uint8_t* p, size_t len, size_t& accepted) {
  z_stream* z = flateWriter_;
  // An empty write still produces the sync marker, like any other write.
  do {
    size_t piece = std::min(len, kZlibMaxPiece);
    int flushMode = piece == len ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    z->next_in = const_cast<Bytef*>(p);
    z->avail_in = static_cast<uInt>(piece);
    for (;;) {
      z->next_out = outBuf_.get() + outUsed_;
      z->avail_out = static_cast<uInt>(kOutBufSize - outUsed_);
      int rc = deflate(z, flushMode);
      outUsed_ = kOutBufSize - z->avail_out;
      if (rc == Z_STREAM_ERROR) return {net::ErrKind::Other, "flate: encoder failed"};
      if (z->avail_out != 0) break;  // this piece and its flush are done
      if (net::Error err = sendOut()) {
        accepted += piece - z->avail_in;
        return err;
      }
    }
    accepted += piece;
    p += piece;
    len -= piece;
  } while (len > 0);
  // Forget the history: the next write starts from scratch and decodes on its own.
  deflateReset(z);
  return {};
}

// Sends the collected output. Bytes reach txCompressedCnt only after the connection
// took them.
net::Error AutoCompressConn::sendOut() {
  if (outUsed_ == 0) return {};
  net::IoResult r = inner_->write(outBuf_.get(), outUsed_);
  outUsed_ = 0;
  if (r.err) return r.err;
  txCompressedCnt_.write(outBuf_.get(), r.n);
  return {};
}

net::Error AutoCompressConn::sendTrailer() {
  if (tx_ == Method::Brotli) {
    const uint8_t* next = nullptr;
    size_t avail = 0;
    net::Error err = brotliRun(BROTLI_OPERATION_FINISH, next, avail);
    if (!err) err = sendOut();
    // Detach the encoder: nothing may follow the last meta-block.
    BrotliEncoderDestroyInstance(brWriter_);
    brWriter_ = nullptr;
    return err;
  }
  if (tx_ == Method::Flate) {
    net::Error err = sendOut();  // held-back output goes first
    if (!err) {
      net::IoResult r = inner_->write(kFlateFinalBlock, sizeof(kFlateFinalBlock));
      if (!r.err) txCompressedCnt_.write(kFlateFinalBlock, r.n);
      err = r.err;
    }
    deflateEnd(flateWriter_);
    delete flateWriter_;
    flateWriter_ = nullptr;
    return err;
  }
  return {};
}

net::Error AutoCompressConn::close() {
  if (!closed_.exchange(true) && tx_ != Method::None) {
    // A write that holds the lock is blocked on the peer or about to finish; ending the
    // stream would have to wait for it. Closing the connection below wakes it instead.
    std::unique_lock<std::mutex> lk(txMu_, std::try_to_lock);
    if (lk.owns_lock() && !txErr_ && !txEnded_) {
      txEnded_ = true;
      inner_->setWriteDeadline(net::deadlineAfter(kTrailerTimeout));
      (void)sendTrailer();  // the trailer's failure is not the caller's concern
    }
  }
  // The decoders stay until destruction: the reading thread may still be inside one.
  return inner_->close();
}

net::Error AutoCompressConn::abort() {
  // Marked closed first, so that no later close() sends the trailer: a peer must not
  // take a cut stream for a whole one.
  closed_.store(true);
  return inner_->abort();
}

net::Error AutoCompressConn::closeWrite() {
  if (closed_.load()) return net::closedError();
  if (tx_ != Method::None) {
    std::lock_guard<std::mutex> lk(txMu_);
    if (txErr_) return txErr_;
    if (!txEnded_) {
      txEnded_ = true;
      // Held-back output goes like any write; only the trailer has a time limit.
      net::Error err = sendOut();
      if (!err) {
        inner_->setWriteDeadline(net::deadlineAfter(kTrailerTimeout));
        err = sendTrailer();
        inner_->setWriteDeadline(net::kNoDeadline);
      }
      if (err) return txErr_ = err;
    }
  }
  return inner_->closeWrite();
}

// ---------------------------------------------------------------------------
// Receive side

net::IoResult AutoCompressConn::read(void* buf, size_t len) {
  if (closed_.load()) return {0, net::closedError()};
  net::IoResult r;
  switch (rx_) {
    case Method::None:
      r = inner_->read(buf, len);
      break;
    case Method::Brotli:
      r = readBrotli(static_cast<uint8_t*>(buf), len);
      break;
    case Method::Flate:
      r = readFlate(static_cast<uint8_t*>(buf), len);
      break;
  }
  if (r.n) rxRawCnt_.fetch_add(r.n, std::memory_order_relaxed);
  return r;
}

// Reads the next chunk of compressed bytes; only called once the decoder took all
// earlier ones. An end of the connection here means the stream was cut off.
net::Error AutoCompressConn::fillInput() {
  net::IoResult r = inner_->read(inBuf_.get(), kReadChunk);
  if (r.n > 0) {
    rxCompressedCnt_.write(inBuf_.get(), r.n);
    inNext_ = inBuf_.get();
    inAvail_ = r.n;
    return {};
  }
  if (r.err.is(net::ErrKind::Eof)) {
    rxErr_ = unexpectedEof(rx_ == Method::Brotli ? "brotli" : "flate");
    return rxErr_;
  }
  return r.err ? r.err : net::Error{net::ErrKind::Other, "read returned no data"};
}

net::IoResult AutoCompressConn::readBrotli(uint8_t* out, size_t len) {
  if (rxErr_) return {0, rxErr_};
  if (len == 0) return {0, {}};
  for (;;) {
    size_t outAvail = len;
    uint8_t* outNext = out;
    BrotliDecoderResult res =
        BrotliDecoderDecompressStream(brReader_, &inAvail_, &inNext_, &outAvail, &outNext, nullptr);
    size_t produced = len - outAvail;
    if (res == BROTLI_DECODER_RESULT_ERROR) {
      rxErr_ = {net::ErrKind::Invalid,
                std::string("brotli: corrupt stream: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(brReader_))};
    } else if (res == BROTLI_DECODER_RESULT_SUCCESS) {
      rxErr_ = net::eofError();
    }
    if (produced > 0) return {produced, {}};
    if (rxErr_) return {0, rxErr_};
    // Nothing decoded and the decoder holds no output: it has used all input.
    if (net::Error err = fillInput()) return {0, err};
  }
}

net::IoResult AutoCompressConn::readFlate(uint8_t* out, size_t len) {
  if (rxErr_) return {0, rxErr_};
  if (len == 0) return {0, {}};
  z_stream* z = flateReader_;
  size_t cap = std::min<size_t>(len, UINT_MAX);
  for (;;) {
    z->next_in = const_cast<Bytef*>(inNext_);
    z->avail_in = static_cast<uInt>(inAvail_);
    z->next_out = out;
    z->avail_out = static_cast<uInt>(cap);
    int rc = inflate(z, Z_NO_FLUSH);
    size_t consumed = inAvail_ - z->avail_in;
    inNext_ += consumed;
    inAvail_ = z->avail_in;
    size_t produced = cap - z->avail_out;
    if (rc == Z_STREAM_END) {
      rxErr_ = net::eofError();
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR ||
               rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && inAvail_ > 0 && consumed == 0)) {
      rxErr_ = {net::ErrKind::Invalid,
                std::string("flate: corrupt stream: ") + (z->msg ? z->msg : "inflate failed")};
    }
    if (produced > 0) return {produced, {}};
    if (rxErr_) return {0, rxErr_};
    if (inAvail_ == 0) {
      if (net::Error err = fillInput()) return {0, err};
    }
  }
}

}  // namespace core
