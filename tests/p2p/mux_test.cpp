// Multiplexer: frames byte for byte against a hand-driven peer on an in-memory pipe,
// both roles against each other, and the time-outs on a fake clock.
#include "p2p/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/testsupport/fixtures.h"
#include "tests/testsupport/mem_pipe.h"

using namespace std::chrono_literals;
using p2p::mux::FrameType;
using p2p::mux::Header;
using p2p::mux::makeHeader;

namespace {

using testsupport::hex;

// Plays the other end of the session frame by frame.
class RawPeer {
 public:
  explicit RawPeer(net::ConnPtr c) : c_(std::move(c)) {}

  void send(const Header& h, const std::string& payload = "") {
    auto b = p2p::mux::encodeHeader(h);
    std::string out(reinterpret_cast<const char*>(b.data()), b.size());
    out += payload;
    ASSERT_FALSE(net::writeAll(*c_, out));
  }
  void sendRaw(const std::string& bytes) { ASSERT_FALSE(net::writeAll(*c_, bytes)); }

  // The next frame (payload of Data frames in *payload); false at the end of the
  // connection or after 20 s.
  bool next(Header& h, std::string* payload = nullptr) {
    c_->setReadDeadline(net::deadlineAfter(20s));
    uint8_t b[12];
    if (net::readFull(*c_, b, 12)) return false;
    h = p2p::mux::decodeHeader(b);
    if (h.type == uint8_t(FrameType::Data)) {
      std::string p(h.length, '\0');
      if (h.length && net::readFull(*c_, p.data(), p.size())) return false;
      if (payload) *payload = std::move(p);
    }
    return true;
  }
  // Skips frames until one of type t arrives.
  bool nextOf(FrameType t, Header& h, std::string* payload = nullptr) {
    while (next(h, payload))
      if (h.type == uint8_t(t)) return true;
    return false;
  }
  // True when the session closed the connection (EOF), with no frame before it.
  bool endsWithoutFrame() {
    c_->setReadDeadline(net::deadlineAfter(20s));
    char b;
    net::IoResult r = c_->read(&b, 1);
    return r.err.is(net::ErrKind::Eof);
  }
  net::Conn& conn() { return *c_; }

 private:
  net::ConnPtr c_;
};

struct RawFixture {
  p2p::FakeTimerClock clock;
  std::unique_ptr<p2p::mux::Session> session;
  std::unique_ptr<RawPeer> peer;

  explicit RawFixture(p2p::mux::Config cfg = {}, p2p::mux::Role role = p2p::mux::Role::Server) {
    auto [a, b] = testsupport::memPipe();
    session = std::make_unique<p2p::mux::Session>(a, role, cfg, clock);
    peer = std::make_unique<RawPeer>(b);
  }
  // Moves the fake time and waits until the timer thread has looked at it.
  void advance(net::Duration d) {
    clock.advance(d);
    testsupport::waitUntil(
        [&] { return session->isClosed() || session->timersCheckedAt() == clock.steadyNow(); }, 20s);
  }
};

p2p::mux::Config noKeepAlive() {
  p2p::mux::Config c;
  c.enableKeepAlive = false;
  return c;
}

std::string readAll(net::Conn& c) {
  net::Error end;
  return testsupport::readToEnd(c, end);
}

}  // namespace

TEST(MuxFrame, HeaderBytes) {
  struct Case {
    Header h;
    const char* bytes;
  } cases[] = {
      {makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 2, 0), "000100010000000200000000"},
      {makeHeader(FrameType::Data, 0, 0x01020304, 0x0a0b0c0d), "00000000010203040a0b0c0d"},
      {makeHeader(FrameType::Ping, p2p::mux::kAck, 0, 0xfffffffe), "0002000200000000fffffffe"},
      {makeHeader(FrameType::GoAway, 0, 0, 1), "000300000000000000000001"},
      {makeHeader(FrameType::WindowUpdate, p2p::mux::kFin | p2p::mux::kRst, 7, 131072),
       "0001000c0000000700020000"},
  };
  for (auto& c : cases) {
    auto b = p2p::mux::encodeHeader(c.h);
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(hex(s), c.bytes);
    Header back = p2p::mux::decodeHeader(b.data());
    EXPECT_EQ(back.type, c.h.type);
    EXPECT_EQ(back.flags, c.h.flags);
    EXPECT_EQ(back.streamId, c.h.streamId);
    EXPECT_EQ(back.length, c.h.length);
  }
}

// The agent's streams are 2, 4, ...; each open is a Window Update with SYN and
// increment 0; data carries the stream id; the peer's ACK establishes the stream.
TEST(MuxRaw, OpenSendsSynWithEvenIds) {
  RawFixture f(noKeepAlive());
  const char* want[] = {"000100010000000200000000", "000100010000000400000000",
                        "000100010000000600000000"};
  for (uint32_t i = 0; i < 3; ++i) {
    auto r = f.session->open();
    ASSERT_FALSE(r.err) << r.err.text;
    EXPECT_EQ(r.stream->id(), 2 * i + 2);
    std::string raw(12, '\0');
    ASSERT_FALSE(net::readFull(f.peer->conn(), raw.data(), raw.size()));
    EXPECT_EQ(hex(raw), want[i]);
  }
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(net::writeAll(*r.stream, "hello"));
  Header h;
  std::string payload;
  ASSERT_TRUE(f.peer->nextOf(FrameType::Data, h, &payload));
  EXPECT_EQ(h.streamId, 8u);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(payload, "hello");
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck, 8, 0));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return r.stream->state() == p2p::mux::Stream::State::Established; }));
}

TEST(MuxRaw, ClientRoleUsesOddIds) {
  RawFixture f(noKeepAlive(), p2p::mux::Role::Client);
  EXPECT_EQ(f.session->open().stream->id(), 1u);
  EXPECT_EQ(f.session->open().stream->id(), 3u);
}

// A peer's SYN is queued for accept; accepting answers with ACK; the peer's data and
// FIN come out as bytes and then end of stream, while this side can still write.
TEST(MuxRaw, AcceptAnswersAckAndFinEndsReads) {
  RawFixture f(noKeepAlive());
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 1, 0));
  f.peer->send(makeHeader(FrameType::Data, 0, 1, 3), "abc");
  f.peer->send(makeHeader(FrameType::Data, p2p::mux::kFin, 1, 2), "de");
  auto r = f.session->accept();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.stream->id(), 1u);
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::WindowUpdate));
  EXPECT_EQ(h.flags, p2p::mux::kAck);
  EXPECT_EQ(h.streamId, 1u);
  EXPECT_EQ(readAll(*r.stream), "abcde");
  char b;
  EXPECT_TRUE(r.stream->read(&b, 1).err.is(net::ErrKind::Eof));
  ASSERT_FALSE(net::writeAll(*r.stream, "back"));
  std::string payload;
  ASSERT_TRUE(f.peer->nextOf(FrameType::Data, h, &payload));
  EXPECT_EQ(payload, "back");
  // Closing after the peer's FIN sends our FIN and forgets the stream.
  r.stream->close();
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.flags & p2p::mux::kFin, p2p::mux::kFin);
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->numStreams() == 0; }));
}

TEST(MuxRaw, ResetFailsReadsAndWrites) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  net::Error readErr;
  std::thread reader([&] {
    char b[16];
    readErr = r.stream->read(b, sizeof b).err;
  });
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck | p2p::mux::kRst, 2, 0));
  reader.join();
  EXPECT_EQ(readErr.text, "connection reset");
  EXPECT_TRUE(readErr.is(net::ErrKind::Reset));
  net::IoResult w = r.stream->write("x", 1);
  EXPECT_EQ(w.err.text, "connection reset");
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->numStreams() == 0; }));
}

// Local close: FIN on the wire, later local reads and writes fail with "stream closed",
// and a read blocked at the time is woken.
TEST(MuxRaw, LocalCloseSendsFinAndWakesReader) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  net::Error readErr;
  std::thread reader([&] {
    char b[16];
    readErr = r.stream->read(b, sizeof b).err;
  });
  r.stream->close();
  reader.join();
  EXPECT_TRUE(readErr.is(net::ErrKind::Closed)) << readErr.text;
  EXPECT_EQ(r.stream->write("x", 1).err.text, "stream closed");
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::WindowUpdate));
  EXPECT_EQ(h.flags, p2p::mux::kFin);
  EXPECT_EQ(h.streamId, 2u);
  EXPECT_EQ(f.session->numStreams(), 1u);  // until the peer's FIN
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck | p2p::mux::kFin, 2, 0));
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->numStreams() == 0; }));
}

// Half-close: FIN on the wire, later writes fail, and reads go on until the peer's FIN.
TEST(MuxRaw, CloseWriteSendsFinAndKeepsReading) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));  // SYN
  ASSERT_FALSE(net::writeAll(*r.stream, "job"));
  ASSERT_FALSE(r.stream->closeWrite());
  std::string payload;
  ASSERT_TRUE(f.peer->nextOf(FrameType::Data, h, &payload));
  EXPECT_EQ(payload, "job");
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::WindowUpdate));
  EXPECT_EQ(h.flags, p2p::mux::kFin);
  EXPECT_EQ(r.stream->write("x", 1).err.text, "stream closed");
  f.peer->send(makeHeader(FrameType::Data, p2p::mux::kAck, 2, 6), "answer");
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kFin, 2, 0));
  EXPECT_EQ(readAll(*r.stream), "answer");
  char b;
  EXPECT_TRUE(r.stream->read(&b, 1).err.is(net::ErrKind::Eof));
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->numStreams() == 0; }));
  r.stream->close();
}

// An abandoned stream ends with RST, never FIN: the peer must not take it as finished.
TEST(MuxRaw, AbortSendsRstAndForgetsTheStream) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));  // SYN
  ASSERT_FALSE(net::writeAll(*r.stream, "half a job"));
  ASSERT_TRUE(f.peer->nextOf(FrameType::Data, h));
  EXPECT_FALSE(r.stream->abort());
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::WindowUpdate));
  EXPECT_EQ(h.flags, p2p::mux::kRst);
  EXPECT_EQ(h.streamId, 2u);
  EXPECT_TRUE(r.stream->write("x", 1).err);
  EXPECT_EQ(f.session->numStreams(), 0u);
  // Ending it again sends nothing more.
  r.stream->close();
  EXPECT_FALSE(r.stream->abort());
  ASSERT_FALSE(f.session->open().err);
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.flags, p2p::mux::kSyn) << "only the next stream's SYN follows the RST";
}

TEST(MuxRaw, ReadDeadline) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  r.stream->setReadDeadline(net::deadlineAfter(50ms));
  char b;
  net::Error err = r.stream->read(&b, 1).err;
  EXPECT_TRUE(err.is(net::ErrKind::Timeout));
  EXPECT_EQ(err.text, "i/o deadline reached");
}

// A writer may send exactly the 256 KiB window, then waits for the peer's update.
TEST(MuxRaw, SendWindowLimitsWriter) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  const std::string data = testsupport::randomBytes(300 * 1024, 1);
  std::atomic<size_t> written{0};
  std::thread writer([&] { written = r.stream->write(data.data(), data.size()).n; });
  std::string got;
  Header h;
  std::string payload;
  while (got.size() < 256 * 1024) {
    ASSERT_TRUE(f.peer->nextOf(FrameType::Data, h, &payload));
    got += payload;
  }
  EXPECT_EQ(got.size(), 256u * 1024);
  // Nothing more arrives until the window grows.
  f.peer->conn().setReadDeadline(net::deadlineAfter(200ms));
  char b;
  EXPECT_TRUE(f.peer->conn().read(&b, 1).err.is(net::ErrKind::Timeout));
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck, 2, 44 * 1024));
  while (got.size() < data.size()) {
    ASSERT_TRUE(f.peer->nextOf(FrameType::Data, h, &payload));
    got += payload;
  }
  writer.join();
  EXPECT_EQ(written.load(), data.size());
  EXPECT_TRUE(got == data);
}

// The reader grants the window back once half of it (128 KiB) is free, not before.
TEST(MuxRaw, WindowUpdateAtHalf) {
  RawFixture f(noKeepAlive());
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 1, 0));
  auto r = f.session->accept();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));  // ACK
  const std::string data = testsupport::randomBytes(256 * 1024, 2);
  f.peer->send(makeHeader(FrameType::Data, 0, 1, uint32_t(data.size())), data);
  std::string got(128 * 1024 - 1, '\0');
  ASSERT_FALSE(net::readFull(*r.stream, got.data(), got.size()));
  f.peer->conn().setReadDeadline(net::deadlineAfter(200ms));
  char b;
  EXPECT_TRUE(f.peer->conn().read(&b, 1).err.is(net::ErrKind::Timeout));
  ASSERT_FALSE(net::readFull(*r.stream, &b, 1));
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::WindowUpdate));
  EXPECT_EQ(h.streamId, 1u);
  EXPECT_EQ(h.length, 128u * 1024);
  // The granted bytes may be sent; one byte more than the window is a protocol error.
  std::string more = testsupport::randomBytes(128 * 1024 + 1, 3);
  f.peer->send(makeHeader(FrameType::Data, 0, 1, uint32_t(more.size())), more);
  ASSERT_TRUE(f.peer->nextOf(FrameType::GoAway, h));
  EXPECT_EQ(h.length, 1u);
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->isClosed(); }));
  EXPECT_EQ(f.session->exitError().text, "recv window exceeded");
}

// Every protocol error of the peer ends the session with GOAWAY 1.
TEST(MuxRaw, ProtocolErrorsSendGoAwayOne) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* exit;
  };
  auto bytesOf = [](const Header& h, const std::string& p = "") {
    auto b = p2p::mux::encodeHeader(h);
    return std::string(reinterpret_cast<const char*>(b.data()), 12) + p;
  };
  Header badVersion = makeHeader(FrameType::Ping, p2p::mux::kSyn, 0, 1);
  badVersion.version = 1;
  Header badType = makeHeader(FrameType::Ping, 0, 0, 0);
  badType.type = 4;
  const Case cases[] = {
      {"duplicate SYN",
       bytesOf(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 1, 0)) +
           bytesOf(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 1, 0)),
       "duplicate stream initiated"},
      {"version", bytesOf(badVersion), "invalid protocol version"},
      {"type", bytesOf(badType), "invalid msg type"},
      {"window", bytesOf(makeHeader(FrameType::Data, p2p::mux::kSyn, 3, 256 * 1024 + 1)),
       "recv window exceeded"},
      {"double FIN",
       bytesOf(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 5, 0)) +
           bytesOf(makeHeader(FrameType::WindowUpdate, p2p::mux::kFin, 5, 0)) +
           bytesOf(makeHeader(FrameType::WindowUpdate, p2p::mux::kFin, 5, 0)),
       "unexpected flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawFixture f(noKeepAlive());
    f.peer->sendRaw(c.bytes);
    Header h;
    ASSERT_TRUE(f.peer->nextOf(FrameType::GoAway, h));
    EXPECT_EQ(h.length, uint32_t(p2p::mux::GoAwayCode::ProtocolError));
    EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->isClosed(); }));
    EXPECT_EQ(f.session->exitError().text, c.exit);
    EXPECT_EQ(f.session->open().err.text, "session shutdown");
  }
}

TEST(MuxRaw, GoAwayFromPeer) {
  {
    RawFixture f(noKeepAlive());
    f.peer->send(makeHeader(FrameType::GoAway, 0, 0, 0));
    // Opening fails once the GOAWAY has been read; the session itself lives on.
    EXPECT_TRUE(testsupport::waitUntil([&] {
      auto r = f.session->open();
      return r.err.text == "remote end is not accepting connections";
    }));
    EXPECT_FALSE(f.session->isClosed());
  }
  for (uint32_t code : {1u, 2u}) {
    RawFixture f(noKeepAlive());
    f.peer->send(makeHeader(FrameType::GoAway, 0, 0, code));
    EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->isClosed(); }));
  }
}

TEST(MuxRaw, LocalGoAwayRefusesNewStreams) {
  RawFixture f(noKeepAlive());
  ASSERT_FALSE(f.session->goAway());
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::GoAway));
  EXPECT_EQ(h.length, 0u);
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 1, 0));
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.flags, p2p::mux::kRst);
  EXPECT_EQ(h.streamId, 1u);
}

// Beyond 256 streams waiting for accept, the peer's SYN is refused with RST.
TEST(MuxRaw, AcceptBacklog) {
  RawFixture f(noKeepAlive());
  std::string burst;
  for (uint32_t i = 0; i < 257; ++i) {
    auto b =
        p2p::mux::encodeHeader(makeHeader(FrameType::WindowUpdate, p2p::mux::kSyn, 2 * i + 1, 0));
    burst.append(reinterpret_cast<const char*>(b.data()), 12);
  }
  f.peer->sendRaw(burst);
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.flags, p2p::mux::kRst);
  EXPECT_EQ(h.streamId, 513u);
  auto r = f.session->accept();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.stream->id(), 1u);
}

// At most 256 opened streams may wait for their ACK; the next open waits for one.
TEST(MuxRaw, OpenBacklogWaitsForAck) {
  RawFixture f(noKeepAlive());
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(f.session->open().err);
  std::atomic<bool> opened{false};
  std::thread t([&] {
    auto r = f.session->open();
    opened = !r.err;
  });
  Header h;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.peer->next(h));
  EXPECT_FALSE(opened.load());
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck, 2, 0));
  t.join();
  EXPECT_TRUE(opened.load());
}

// Data for a stream that does not exist is read and dropped; the session goes on.
TEST(MuxRaw, DataForUnknownStreamIsDropped) {
  RawFixture f(noKeepAlive());
  f.peer->send(makeHeader(FrameType::Data, 0, 99, 5), "xxxxx");
  f.peer->send(makeHeader(FrameType::Ping, p2p::mux::kSyn, 0, 42));
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::Ping));
  EXPECT_EQ(h.flags, p2p::mux::kAck);
  EXPECT_EQ(h.length, 42u);
  EXPECT_FALSE(f.session->isClosed());
}

// Closing the session ends every stream with "session shutdown", closes the
// connection, and sends no GOAWAY.
TEST(MuxRaw, SessionCloseEndsStreams) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  net::Error readErr;
  std::thread reader([&] {
    char b;
    readErr = r.stream->read(&b, 1).err;
  });
  f.session->close();
  reader.join();
  EXPECT_EQ(readErr.text, "session shutdown");
  EXPECT_EQ(r.stream->write("x", 1).err.text, "session shutdown");
  EXPECT_EQ(f.session->accept().err.text, "session shutdown");
  EXPECT_TRUE(f.peer->endsWithoutFrame());
}

// A peer that never acknowledges an open: the session closes 75 s after the open.
TEST(MuxTimers, UnacknowledgedOpenClosesSessionAt75s) {
  testsupport::LogCapture log;
  RawFixture f;  // keep-alive on: its ping shows that the timers ran at 74 s
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  Header h;
  ASSERT_TRUE(f.peer->next(h));
  f.advance(74s);
  EXPECT_FALSE(f.session->isClosed());
  ASSERT_TRUE(f.peer->nextOf(FrameType::Ping, h));
  f.advance(1s);
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->isClosed(); }));
  EXPECT_TRUE(log.contains("aborted stream open"));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return r.stream->write("x", 1).err.text == "session shutdown"; }));
}

TEST(MuxTimers, AcknowledgedOpenDoesNotTimeOut) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck, 2, 0));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return r.stream->state() == p2p::mux::Stream::State::Established; }));
  f.advance(200s);
  EXPECT_FALSE(f.session->isClosed());
}

// Pings every 30 s with new ids, answers within 10 s keep the session; a peer that
// stops answering ends it 40 s after its last answer.
TEST(MuxTimers, KeepAlivePingAndTimeout) {
  RawFixture f;
  Header h;
  for (uint32_t id : {0u, 1u}) {
    f.advance(30s);
    ASSERT_TRUE(f.peer->nextOf(FrameType::Ping, h));
    EXPECT_EQ(h.flags, p2p::mux::kSyn);
    EXPECT_EQ(h.length, id);
    f.advance(9s);
    f.peer->send(makeHeader(FrameType::Ping, p2p::mux::kAck, 0, id));
    // Frames are taken in order: once our own ping is answered, the answer above has
    // been taken in and the next keep-alive falls due 30 s after it.
    f.peer->send(makeHeader(FrameType::Ping, p2p::mux::kSyn, 0, 1000 + id));
    ASSERT_TRUE(f.peer->nextOf(FrameType::Ping, h));
    EXPECT_EQ(h.flags, p2p::mux::kAck);
    EXPECT_EQ(h.length, 1000 + id);
  }
  EXPECT_FALSE(f.session->isClosed());
  f.advance(30s);
  ASSERT_TRUE(f.peer->nextOf(FrameType::Ping, h));
  EXPECT_EQ(h.length, 2u);
  f.advance(9s);
  EXPECT_FALSE(f.session->isClosed());
  f.advance(1s);
  EXPECT_TRUE(testsupport::waitUntil([&] { return f.session->isClosed(); }));
  EXPECT_EQ(f.session->exitError().text, "keepalive timeout");
}

// A locally closed stream whose peer never sends FIN is reset after 300 s.
TEST(MuxTimers, CloseTimeoutResetsStream) {
  RawFixture f(noKeepAlive());
  auto r = f.session->open();
  ASSERT_FALSE(r.err);
  f.peer->send(makeHeader(FrameType::WindowUpdate, p2p::mux::kAck, 2, 0));
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return r.stream->state() == p2p::mux::Stream::State::Established; }));
  r.stream->close();
  Header h;
  ASSERT_TRUE(f.peer->next(h));  // SYN
  ASSERT_TRUE(f.peer->next(h));  // FIN
  EXPECT_EQ(h.flags, p2p::mux::kFin);
  f.advance(299s);
  EXPECT_EQ(f.session->numStreams(), 1u);
  f.advance(1s);
  ASSERT_TRUE(f.peer->next(h));
  EXPECT_EQ(h.type, uint8_t(FrameType::WindowUpdate));
  EXPECT_EQ(h.flags, p2p::mux::kRst);
  EXPECT_EQ(h.streamId, 2u);
  EXPECT_EQ(f.session->numStreams(), 0u);
  EXPECT_FALSE(f.session->isClosed());
}

// Both roles of our own multiplexer against each other: many streams in parallel,
// each direction larger than the window, byte-exact.
TEST(MuxPair, ParallelStreamsBothWays) {
  auto [a, b] = testsupport::memPipe(64 * 1024);
  auto server = p2p::newMuxServer(a);
  auto client = p2p::newMuxClient(b);
  ASSERT_FALSE(server.err);
  ASSERT_FALSE(client.err);
  constexpr int kStreams = 8;
  const size_t size = 1024 * 1024 + 17;
  std::thread echo([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < kStreams; ++i) {
      auto r = client.session->Accept();
      if (r.err) break;
      ts.emplace_back([s = r.stream] {
        char buf[10240];
        for (;;) {
          net::IoResult rr = s->read(buf, sizeof buf);
          if (rr.err) break;
          if (net::writeAll(*s, buf, rr.n)) break;
        }
        s->close();
      });
    }
    for (auto& t : ts) t.join();
  });
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto r = server.session->Open();
      if (r.err) return;
      EXPECT_EQ(r.stream->id() % 2, 0u);
      std::string data = testsupport::randomBytes(size, 100 + i);
      std::thread w([&] { net::writeAll(*r.stream, data); });
      std::string got(size, '\0');
      net::Error err = net::readFull(*r.stream, got.data(), got.size());
      w.join();
      r.stream->close();
      if (!err && got == data) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  echo.join();
  EXPECT_EQ(ok.load(), kStreams);
  server.session->Close();
  EXPECT_TRUE(client.session->IsClosed() ||
              testsupport::waitUntil([&] { return client.session->IsClosed(); }));
}

TEST(MuxPair, NetConnAdapterPassesBytesAndIgnoresDeadlines) {
  auto [a, b] = testsupport::memPipe();
  auto server = p2p::newMuxServer(a);
  auto client = p2p::newMuxClient(b);
  auto opened = server.session->Open();
  ASSERT_FALSE(opened.err);
  auto conn = std::make_shared<p2p::netConnAdapter>(opened.stream);
  EXPECT_EQ(conn->localAddr(), "");
  EXPECT_EQ(conn->remoteAddr(), "");
  conn->setReadDeadline(net::deadlineAfter(1ms));
  ASSERT_FALSE(net::writeAll(*conn, "ping"));
  auto acc = client.session->Accept();
  ASSERT_FALSE(acc.err);
  char buf[4];
  ASSERT_FALSE(net::readFull(*acc.stream, buf, 4));
  ASSERT_FALSE(net::writeAll(*acc.stream, "pong"));
  ASSERT_FALSE(net::readFull(*conn, buf, 4));  // the passed deadline has no effect
  EXPECT_EQ(std::string(buf, 4), "pong");
  conn->close();
  EXPECT_TRUE(acc.stream->read(buf, 1).err.is(net::ErrKind::Eof));
}
