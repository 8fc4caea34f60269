// The compressed connection over real loopback TCP: round trips both ways, the wire
// form checked against independent decoders (the brotli tool, Python's zlib), corrupt
// input, and closing under load.
#include "core/compress.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/box_compress.h"

namespace {

namespace fs = std::filesystem;

struct TcpPair {
  std::shared_ptr<net::TcpConn> a, b;
};

TcpPair makePair() {
  net::Error err;
  auto l = net::TcpListener::listen("127.0.0.1:0", err);
  EXPECT_FALSE(err) << err.str();
  if (!l) return {};
  // The kernel completes the handshake before accept, so dialling first is fine.
  net::DialResult d = net::dialTcp(l->addr(), net::deadlineAfter(std::chrono::seconds(10)));
  EXPECT_FALSE(d.err) << d.err.str();
  net::DialResult acc = l->accept();
  EXPECT_FALSE(acc.err) << acc.err.str();
  return {d.conn, acc.conn};
}

// Deterministic bytes: runs of noise, repeated rows and text, so that both the literal
// and the match paths of the encoders are used.
std::string makeData(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(n);
  static const std::string kText = "%!PS-Adobe-3.0 newpath 72 72 moveto (Page) show stroke\n";
  std::string row;
  while (out.size() < n) {
    size_t run = 1 + rng() % 3000;
    switch (rng() % 3) {
      case 0:
        for (size_t i = 0; i < run; ++i) out.push_back(static_cast<char>(rng()));
        break;
      case 1:
        if (row.empty() || rng() % 4 == 0) {
          row.resize(1 + rng() % 600);
          for (char& c : row) c = static_cast<char>(rng() % 4 == 0 ? rng() : 0);
        }
        for (size_t i = 0; i < run / row.size() + 1; ++i) out += row;
        break;
      default:
        for (size_t i = 0; i < run / kText.size() + 1; ++i) out += kText;
        break;
    }
  }
  out.resize(n);
  return out;
}

// Write sizes: 0 means one write of everything, otherwise random sizes in [1, maxWrite].
void writeInPieces(net::Conn& c, const std::string& data, size_t maxWrite, uint64_t seed,
                   net::Error& err) {
  std::mt19937_64 rng(seed);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = maxWrite == 0 ? data.size() : 1 + rng() % maxWrite;
    n = std::min(n, data.size() - off);
    net::IoResult r = c.write(data.data() + off, n);
    if (r.err) {
      err = r.err;
      return;
    }
    if (r.n != n) {
      err = {net::ErrKind::Other, "short write"};
      return;
    }
    off += n;
  }
}

// No read of these helpers waits longer than this, so that a stream that stops short
// fails its test with a message instead of hanging until the test's time-out.
constexpr auto kReadLimit = std::chrono::seconds(60);

net::Error explained(net::Error e) {
  if (e.is(net::ErrKind::Timeout)) e.text = "no bytes within 60 s (" + e.text + ")";
  return e;
}

// Reads exactly want bytes (with odd buffer sizes to vary the read path).
std::string readBytes(net::Conn& c, size_t want, net::Error& err) {
  std::string out;
  out.reserve(want);
  std::vector<char> buf(20011);
  size_t sizes[] = {1, 3, 512, 4096, 16384, 20011};
  size_t i = 0;
  while (out.size() < want) {
    size_t ask = std::min({sizes[i++ % 6], buf.size(), want - out.size()});
    c.setReadDeadline(net::deadlineAfter(kReadLimit));
    net::IoResult r = c.read(buf.data(), ask);
    if (r.err) {
      err = explained(r.err);
      return out;
    }
    out.append(buf.data(), r.n);
  }
  c.setReadDeadline(net::kNoDeadline);
  return out;
}

// Reads until an error; returns the data and leaves the error in err.
std::string readToEnd(net::Conn& c, net::Error& err) {
  std::string out = testsupport::readToEnd(c, err, kReadLimit);
  err = explained(err);
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

int runShell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "compress_test.XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Decodes a raw Deflate stream with Python's zlib. Exit code 3 marks a stream that
// reached its final block, 0 one that did not.
int pythonInflate(const fs::path& in, const fs::path& out) {
  const char* script =
      "import zlib,sys\n"
      "d=zlib.decompressobj(-15)\n"
      "data=d.decompress(open(sys.argv[1],'rb').read())\n"
      "open(sys.argv[2],'wb').write(data)\n"
      "sys.exit(3 if d.eof and not d.unused_data else 0)\n";
  return runShell("python3 -c \"" + std::string(script) + "\" '" + in.string() + "' '" +
                  out.string() + "'");
}

// Captures exactly what one write of the wrapper put on the wire, read from the raw
// peer by the wrapper's own compressed counter.
std::string captureWrite(core::AutoCompressConn& w, net::Conn& raw, const std::string& data) {
  uint64_t before = w.txCompressedCnt();
  net::IoResult r = w.write(data.data(), data.size());
  EXPECT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.n, data.size());
  net::Error err;
  std::string wire = readBytes(raw, w.txCompressedCnt() - before, err);
  EXPECT_FALSE(err) << err.str();
  return wire;
}

// Counts the writes that reach the connection.
class CountingConn : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  net::IoResult write(const void* buf, size_t len) override {
    writes.fetch_add(1);
    return inner_->write(buf, len);
  }
  std::atomic<int> writes{0};
};

// ---------------------------------------------------------------------------
// Round trips in both directions at once

struct RoundTripCase {
  const char* name;
  const char* aToB;  // method of the A side's sending (the B side receives it)
  const char* bToA;
  size_t size;
  size_t maxWrite;  // 0: one write
};

class CompressRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CompressRoundTrip, BothDirectionsAtOnce) {
  const RoundTripCase& tc = GetParam();
  TcpPair p = makePair();
  ASSERT_TRUE(p.a && p.b);
  auto a = core::NewAutoCompress(p.a, tc.aToB, tc.bToA);
  ASSERT_FALSE(a.err);
  auto b = std::string(tc.aToB) == "br" && std::string(tc.bToA) == "flate"
               ? peers::NewBoxCompress(p.b)
               : core::NewAutoCompress(p.b, tc.bToA, tc.aToB);
  ASSERT_FALSE(b.err);

  const std::string up = makeData(tc.size, 1);
  const std::string down = makeData(tc.size, 2);
  net::Error upWriteErr, downWriteErr, upReadErr, downReadErr;
  std::string gotUp, gotDown;
  std::atomic<bool> done{false};
  std::atomic<bool> counterWentBack{false};

  std::thread upWriter([&] { writeInPieces(*a.conn, up, tc.maxWrite, 11, upWriteErr); });
  std::thread downWriter([&] { writeInPieces(*b.conn, down, tc.maxWrite, 12, downWriteErr); });
  std::thread upReader([&] { gotUp = readBytes(*b.conn, up.size(), upReadErr); });
  // The receive counters are read by another thread while the reader runs.
  std::thread watcher([&] {
    uint64_t last = 0;
    while (!done.load()) {
      uint64_t now = a.conn->rxRawCnt() + a.conn->rxCompressedCnt();
      if (now < last) counterWentBack = true;
      last = now;
      std::this_thread::yield();
    }
  });
  gotDown = readBytes(*a.conn, down.size(), downReadErr);
  upWriter.join();
  downWriter.join();
  upReader.join();
  done = true;
  watcher.join();

  EXPECT_FALSE(upWriteErr) << upWriteErr.str();
  EXPECT_FALSE(downWriteErr) << downWriteErr.str();
  EXPECT_FALSE(upReadErr) << upReadErr.str();
  EXPECT_FALSE(downReadErr) << downReadErr.str();
  EXPECT_TRUE(gotUp == up) << "A to B data differs";
  EXPECT_TRUE(gotDown == down) << "B to A data differs";
  EXPECT_FALSE(counterWentBack.load());

  EXPECT_EQ(a.conn->txRawCnt(), tc.size);
  EXPECT_EQ(b.conn->rxRawCnt(), tc.size);
  EXPECT_EQ(b.conn->txRawCnt(), tc.size);
  EXPECT_EQ(a.conn->rxRawCnt(), tc.size);
  // The receiver may not yet have read the flush marker that ends the last write.
  EXPECT_LE(b.conn->rxCompressedCnt(), a.conn->txCompressedCnt());
  EXPECT_LE(a.conn->rxCompressedCnt(), b.conn->txCompressedCnt());
  if (std::string(tc.aToB).empty()) {
    EXPECT_EQ(a.conn->txCompressedCnt(), 0u);
  }
  if (std::string(tc.bToA).empty()) {
    EXPECT_EQ(a.conn->rxCompressedCnt(), 0u);
  }
  if (!std::string(tc.aToB).empty() && tc.size >= 1000000) {
    EXPECT_LT(a.conn->txCompressedCnt(), tc.size);  // the data is partly compressible
  }
  EXPECT_FALSE(a.conn->close());
  b.conn->close();
}

constexpr size_t kMB = 1000 * 1000;

INSTANTIATE_TEST_SUITE_P(
    Sizes, CompressRoundTrip,
    ::testing::Values(RoundTripCase{"OneByte", "br", "flate", 1, 0},
                      RoundTripCase{"Bytes4095SmallWrites", "br", "flate", 4095, 300},
                      RoundTripCase{"Bytes16384OneWrite", "br", "flate", 16384, 0},
                      RoundTripCase{"OneMBOneWrite", "br", "flate", kMB, 0},
                      RoundTripCase{"OneMBVariedWrites", "br", "flate", kMB, 70000},
                      RoundTripCase{"TwentyMBCopySizedWrites", "br", "flate", 20 * kMB, 16384},
                      RoundTripCase{"TwentyMBLargeWrites", "br", "flate", 20 * kMB, 300000},
                      RoundTripCase{"SwappedMethods", "flate", "br", kMB, 20000},
                      RoundTripCase{"PassThrough", "", "", kMB, 20000},
                      RoundTripCase{"OneWayOnly", "br", "", kMB, 20000}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------
// End of stream

TEST(CompressConn, CloseEndsTheStreamCleanlyForEachMethod) {
  for (const char* method : {"br", "flate", ""}) {
    SCOPED_TRACE(method);
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto a = core::NewAutoCompress(p.a, method, "");
    auto b = core::NewAutoCompress(p.b, "", method);
    const std::string data = makeData(300000, 5);
    net::Error err;
    writeInPieces(*a.conn, data, 40000, 6, err);
    ASSERT_FALSE(err) << err.str();
    EXPECT_FALSE(a.conn->close());

    net::Error end;
    std::string got = readToEnd(*b.conn, end);
    EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.str();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(b.conn->rxRawCnt(), data.size());
    // Everything sent, trailer included, was read.
    EXPECT_EQ(b.conn->rxCompressedCnt(), a.conn->txCompressedCnt());
    // The end is sticky.
    char c;
    EXPECT_TRUE(b.conn->read(&c, 1).err.is(net::ErrKind::Eof));
    b.conn->close();
  }
}

TEST(CompressConn, HeldOutputGoesOutInBatchesOnFlushAndOnClose) {
  for (const char* method : {"br", "flate"}) {
    SCOPED_TRACE(method);
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto counted = std::make_shared<CountingConn>(p.a);
    auto a = core::NewAutoCompress(counted, method, "");
    auto b = core::NewAutoCompress(p.b, "", method);
    ASSERT_TRUE(a.conn->compressesWrites());

    // A small piece stays here (the counter only counts what the connection took) ...
    const std::string small = "PJL small request";
    ASSERT_FALSE(a.conn->writeHeld(small.data(), small.size()).err);
    EXPECT_EQ(a.conn->txCompressedCnt(), 0u);
    // ... until flush, after which the peer decodes it without waiting for more.
    ASSERT_FALSE(a.conn->flush());
    const uint64_t afterFlush = a.conn->txCompressedCnt();
    EXPECT_GT(afterFlush, 0u);
    net::Error err;
    EXPECT_EQ(readBytes(*b.conn, small.size(), err), small);
    ASSERT_FALSE(err) << err.str();
    // A flush with nothing held sends nothing.
    ASSERT_FALSE(a.conn->flush());
    EXPECT_EQ(a.conn->txCompressedCnt(), afterFlush);

    // Bulk data goes out by itself once a batch has collected, in far fewer sends than
    // writes; the last held piece goes out with the close.
    std::string bulk;
    std::mt19937_64 rng(31);
    for (int row = 0; bulk.size() < 800000; ++row) {
      bulk += "\x1b*b600W0 0 moveto (Invoice " + std::to_string(row) + ") show\n";
      for (int i = 0; i < 12; ++i) bulk.push_back(static_cast<char>(rng()));
    }
    const int sendsBefore = counted->writes.load();
    std::thread reader([&] {
      net::Error rerr, end;
      std::string got = readBytes(*b.conn, bulk.size(), rerr);
      EXPECT_FALSE(rerr) << rerr.str();
      EXPECT_TRUE(got == bulk);
      got = readToEnd(*b.conn, end);
      EXPECT_TRUE(end.is(net::ErrKind::Eof)) << end.str();
      EXPECT_EQ(got, "tail");
    });
    for (size_t off = 0; off < bulk.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, bulk.size() - off);
      ASSERT_FALSE(a.conn->writeHeld(bulk.data() + off, n).err);
    }
    EXPECT_GT(a.conn->txCompressedCnt(), afterFlush);
    const int bulkWrites = static_cast<int>((bulk.size() + 16383) / 16384);
    EXPECT_LE(counted->writes.load() - sendsBefore, bulkWrites / 4)
        << "held output was sent per write";
    ASSERT_FALSE(a.conn->writeHeld("tail", 4).err);
    EXPECT_FALSE(a.conn->close());
    reader.join();
    EXPECT_EQ(b.conn->rxCompressedCnt(), a.conn->txCompressedCnt());
    EXPECT_EQ(a.conn->txRawCnt(), small.size() + bulk.size() + 4);
    b.conn->close();
  }
}

TEST(CompressConn, PassThroughLeavesBytesUnchangedAndCountsThem) {
  // Unknown method names count as none.
  for (const char* method : {"", "gzip"}) {
    SCOPED_TRACE(method);
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto a = core::NewAutoCompress(p.a, method, method);
    ASSERT_FALSE(a.err);
    const std::string out = makeData(100000, 7), in = makeData(50000, 8);
    net::Error err;
    writeInPieces(*a.conn, out, 9000, 9, err);
    ASSERT_FALSE(err);
    EXPECT_TRUE(readBytes(*p.b, out.size(), err) == out);
    ASSERT_FALSE(p.b->write(in.data(), in.size()).err);
    EXPECT_TRUE(readBytes(*a.conn, in.size(), err) == in);
    ASSERT_FALSE(err);
    EXPECT_EQ(a.conn->txRawCnt(), out.size());
    EXPECT_EQ(a.conn->rxRawCnt(), in.size());
    EXPECT_EQ(a.conn->txCompressedCnt(), 0u);
    EXPECT_EQ(a.conn->rxCompressedCnt(), 0u);
    a.conn->close();
  }
}

// ---------------------------------------------------------------------------
// The wire form against independent decoders

TEST(CompressWire, OneByteBrotliWriteIsDecodableBeforeClose) {
  TcpPair p = makePair();
  ASSERT_TRUE(p.a && p.b);
  auto a = core::NewAutoCompress(p.a, "br", "");
  const std::string wire = captureWrite(*a.conn, *p.b, "Z");
  ASSERT_FALSE(wire.empty());

  // A streaming decoder fed only these bytes hands the byte out and waits for more.
  BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t inAvail = wire.size();
  const auto* in = reinterpret_cast<const uint8_t*>(wire.data());
  uint8_t out[16];
  size_t outAvail = sizeof(out);
  uint8_t* outNext = out;
  BrotliDecoderResult res =
      BrotliDecoderDecompressStream(d, &inAvail, &in, &outAvail, &outNext, nullptr);
  BrotliDecoderDestroyInstance(d);
  EXPECT_EQ(res, BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT);
  ASSERT_EQ(sizeof(out) - outAvail, 1u);
  EXPECT_EQ(out[0], 'Z');

  // The brotli tool only writes out complete streams. A flushed stream ends on a byte
  // boundary, so one hand-made byte (an empty last meta-block: ISLAST=1, ISEMPTY=1)
  // completes it without adding data.
  ASSERT_TRUE(haveTool("brotli")) << "brotli tool missing (scripts/setup.sh installs it)";
  TempDir tmp;
  writeFile(tmp.path() / "w.br", wire + '\x03');
  ASSERT_EQ(runShell("brotli -d -c '" + (tmp.path() / "w.br").string() + "' > '" +
                     (tmp.path() / "w.out").string() + "'"),
            0);
  EXPECT_EQ(readFile(tmp.path() / "w.out"), "Z");
  a.conn->close();
}

TEST(CompressWire, EachFlateWriteDecodesOnItsOwn) {
  ASSERT_TRUE(haveTool("python3")) << "python3 missing (scripts/setup.sh installs it)";
  TcpPair p = makePair();
  ASSERT_TRUE(p.a && p.b);
  auto a = core::NewAutoCompress(p.a, "flate", "");
  TempDir tmp;
  // The second write repeats the first: an encoder that kept history would refer back
  // to it, and the second write's bytes alone would not decode.
  const std::string payload = makeData(50000, 21);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string wire = captureWrite(*a.conn, *p.b, payload);
    ASSERT_GE(wire.size(), 4u);
    // Non-final blocks, then an empty non-final stored block aligning the output.
    EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\x00\x00\xff\xff", 4));
    EXPECT_EQ(static_cast<uint8_t>(wire[0]) & 1, 0) << "first block marked final";
    fs::path in = tmp.path() / ("w" + std::to_string(i)), out = in.string() + ".out";
    writeFile(in, wire);
    EXPECT_EQ(pythonInflate(in, out), 0) << "write decoded as a finished stream";
    EXPECT_TRUE(readFile(out) == payload);
  }
  // Closing sends a final empty stored block.
  uint64_t before = a.conn->txCompressedCnt();
  EXPECT_FALSE(a.conn->close());
  EXPECT_EQ(a.conn->txCompressedCnt() - before, 5u);
  net::Error err;
  EXPECT_EQ(readBytes(*p.b, 5, err), std::string("\x01\x00\x00\xff\xff", 5));
}

TEST(CompressWire, WholeStreamsDecodeWithStandardTools) {
  struct Case {
    const char* method;
    const char* tool;
  };
  for (Case c : {Case{"br", "brotli"}, Case{"flate", "python3"}}) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(haveTool(c.tool)) << c.tool << " missing (scripts/setup.sh installs it)";
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto a = core::NewAutoCompress(p.a, c.method, "");
    const std::string data = makeData(3 * kMB, 31);
    std::string wire;
    net::Error readErr;
    std::thread capture([&] { wire = readToEnd(*p.b, readErr); });
    net::Error err;
    writeInPieces(*a.conn, data, 50000, 32, err);
    EXPECT_FALSE(err) << err.str();
    EXPECT_FALSE(a.conn->flush());
    EXPECT_FALSE(a.conn->close());
    capture.join();
    EXPECT_TRUE(readErr.is(net::ErrKind::Eof)) << readErr.str();
    EXPECT_EQ(wire.size(), a.conn->txCompressedCnt());

    TempDir tmp;
    fs::path in = tmp.path() / "stream", out = tmp.path() / "stream.out";
    writeFile(in, wire);
    if (std::string(c.method) == "br") {
      ASSERT_EQ(runShell("brotli -d -c '" + in.string() + "' > '" + out.string() + "'"), 0);
    } else {
      EXPECT_EQ(pythonInflate(in, out), 3) << "stream has no final block";
    }
    EXPECT_TRUE(readFile(out) == data);
  }
}

// The receiving side against an encoder we did not write: Python's zlib makes a raw
// Deflate stream the way a box does (a sync flush per piece, then a final block), at
// levels that use stored, fixed and dynamic blocks; the agent's decoder gives back the
// bytes, then the end of the stream.
TEST(CompressWire, PythonZlibStreamsDecode) {
  ASSERT_TRUE(haveTool("python3")) << "python3 missing (scripts/setup.sh installs it)";
  TempDir tmp;
  const std::string data = makeData(2 * kMB, 61);
  fs::path in = tmp.path() / "plain";
  writeFile(in, data);
  for (int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    fs::path out = tmp.path() / ("deflate" + std::to_string(level));
    const std::string script =
        "import zlib,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "c=zlib.compressobj(" + std::to_string(level) + ",zlib.DEFLATED,-15)\n"
        "o=[]\n"
        "for i in range(0,len(d),70000):\n"
        "  o.append(c.compress(d[i:i+70000]))\n"
        "  o.append(c.flush(zlib.Z_SYNC_FLUSH))\n"
        "o.append(c.flush())\n"
        "open(sys.argv[2],'wb').write(b''.join(o))\n";
    ASSERT_EQ(runShell("python3 -c \"" + script + "\" '" + in.string() + "' '" + out.string() + "'"),
              0);
    const std::string wire = readFile(out);
    ASSERT_FALSE(wire.empty());
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto a = core::NewAutoCompress(p.a, "", "flate");
    std::thread sender([&] {
      EXPECT_FALSE(net::writeAll(*p.b, wire));
      p.b->close();
    });
    net::Error err;
    std::string got = readToEnd(*a.conn, err);
    sender.join();
    EXPECT_TRUE(err.is(net::ErrKind::Eof)) << err.str();
    EXPECT_TRUE(got == data) << "decoded " << got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(a.conn->rxCompressedCnt(), wire.size());
    a.conn->close();
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST(CompressConn, CorruptStreamIsAReadError) {
  struct Case {
    const char* name;
    const char* method;
    std::string bytes;
    bool closePeer;  // false: the error must come without waiting for more data
    net::ErrKind kind = net::ErrKind::Invalid;  // a stream cut off by an orderly end: Truncated
  };
  const Case cases[] = {
      // Window bits, then a metadata block header with its reserved bit set.
      {"brotli reserved bit", "br", std::string("\x1c\x00\x00\x00", 4), false},
      // Block type 3 is reserved.
      {"flate bad block type", "flate", std::string("\x07\x00", 2), false},
      // A stored block whose length check does not match.
      {"flate bad stored length", "flate", std::string("\x01\x05\x00\x00\x00", 5), false},
      {"brotli noise", "br", makeData(5000, 41), true},
      {"flate cut off", "flate",
       std::string("\x00\x05\x00\xfa\xff"
                   "ab",
                   7),
       true, net::ErrKind::Truncated},
      {"brotli cut off", "br", std::string("\x0b", 1), true, net::ErrKind::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto a = core::NewAutoCompress(p.a, "", c.method);
    ASSERT_FALSE(p.b->write(c.bytes.data(), c.bytes.size()).err);
    if (c.closePeer) p.b->close();
    net::Error err;
    std::string got = readToEnd(*a.conn, err);
    EXPECT_TRUE(err.is(c.kind)) << err.str();
    EXPECT_FALSE(err.text.empty());
    // The error stays.
    char buf[8];
    net::IoResult again = a.conn->read(buf, sizeof(buf));
    EXPECT_EQ(again.err.text, err.text);
    EXPECT_EQ(a.conn->rxRawCnt(), got.size());
    a.conn->close();
  }
}

TEST(CompressConn, CloseOnClosedConnectionReturnsItsError) {
  for (const char* method : {"br", "flate", ""}) {
    SCOPED_TRACE(method);
    TcpPair p = makePair();
    ASSERT_TRUE(p.a && p.b);
    auto a = core::NewAutoCompress(p.a, method, method);
    ASSERT_FALSE(p.a->close());
    net::Error err = a.conn->close();
    EXPECT_TRUE(err.is(net::ErrKind::Closed)) << err.str();
    EXPECT_TRUE(a.conn->close().is(net::ErrKind::Closed));
    char c = 'x';
    EXPECT_TRUE(a.conn->write(&c, 1).err);
    EXPECT_TRUE(a.conn->read(&c, 1).err.is(net::ErrKind::Closed));
  }
}

TEST(CompressConn, CloseDoesNotWaitForBlockedWriterOrReader) {
  TcpPair p = makePair();
  ASSERT_TRUE(p.a && p.b);
  auto a = core::NewAutoCompress(p.a, "br", "flate");
  // Incompressible data far beyond the socket buffers; the peer never reads.
  std::string big(64 * kMB, '\0');
  std::mt19937_64 rng(51);
  for (size_t i = 0; i + 8 <= big.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&big[i], &v, 8);
  }
  net::IoResult writeRes, readRes;
  std::atomic<int> writerTid{0}, readerTid{0};
  std::thread writer([&] {
    writerTid = testsupport::currentThreadId();
    writeRes = a.conn->write(big.data(), big.size());
  });
  std::thread reader([&] {
    readerTid = testsupport::currentThreadId();
    char buf[100];
    readRes = a.conn->read(buf, sizeof(buf));
  });
  // Both are inside the connection and asleep in the kernel: the write with output
  // already sent and the socket buffers full, the read waiting for bytes.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return a.conn->txCompressedCnt() > 0 && writerTid && readerTid &&
               testsupport::threadBlockedInIo(writerTid) &&
               testsupport::threadBlockedInIo(readerTid);
      },
      std::chrono::seconds(30)))
      << "writer or reader never blocked";
  EXPECT_FALSE(a.conn->close());
  writer.join();
  reader.join();
  EXPECT_TRUE(writeRes.err.is(net::ErrKind::Closed)) << writeRes.err.str();
  EXPECT_TRUE(readRes.err.is(net::ErrKind::Closed)) << readRes.err.str();
}

TEST(CompressConn, ReadDeadlinePassesThroughAndIsNotFatal) {
  TcpPair p = makePair();
  ASSERT_TRUE(p.a && p.b);
  auto a = core::NewAutoCompress(p.a, "", "flate");
  auto b = peers::NewBoxCompress(p.b);
  char buf[64];
  a.conn->setReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(a.conn->read(buf, sizeof(buf)).err.is(net::ErrKind::Timeout));
  a.conn->setReadDeadline(net::kNoDeadline);
  ASSERT_FALSE(b.conn->write("hello", 5).err);
  net::Error err;
  EXPECT_EQ(readBytes(*a.conn, 5, err), "hello");
  EXPECT_FALSE(err) << err.str();
  EXPECT_EQ(a.conn->localAddr(), p.a->localAddr());
  EXPECT_EQ(a.conn->remoteAddr(), p.a->remoteAddr());
  a.conn->close();
  b.conn->close();
}

}  // namespace
