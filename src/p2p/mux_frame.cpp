// The multiplexer's frame codec: the 12-byte header and the errors of mux.h.
#include "p2p/mux.h"

namespace p2p {
namespace mux {

// Multi-byte fields go out most significant byte first: flags at 2-3, stream id at 4-7, length at
// 8-11. Stream id 0x01020304 therefore puts 1, 2, 3, 4 in bytes 4 to 7.
std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = h.type;
  b[2] = static_cast<uint8_t>(h.flags >> 8);
  b[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(h.streamId >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

// What length means depends on the type: payload bytes for Data, a window increment for
// WindowUpdate, the ping's id for Ping, a reason code for GoAway. Only Data frames are followed by
// a body.
Header makeHeader(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  Header h;
  h.type = static_cast<uint8_t>(t);
  h.flags = flags;
  h.streamId = id;
  h.length = length;
  return h;
}

// Reads 12 bytes at p and validates nothing; recvLoop checks version and type. The bytes are
// widened to uint32_t before the shift, since a promoted int would shift into its sign bit.
Header decodeHeader(const uint8_t* p) {
  Header h;
  h.version = p[0];
  h.type = p[1];
  h.flags = static_cast<uint16_t>((p[2] << 8) | p[3]);
  h.streamId = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  h.length = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  return h;
}

net::Error errSessionShutdown() { return {net::ErrKind::Closed, "session shutdown"}; }
net::Error errStreamClosed() { return {net::ErrKind::Closed, "stream closed"}; }
net::Error errConnectionReset() { return {net::ErrKind::Reset, "connection reset"}; }
net::Error errKeepAliveTimeout() { return {net::ErrKind::Timeout, "keepalive timeout"}; }
net::Error errConnectionWriteTimeout() {
  return {net::ErrKind::Timeout, "connection write timeout"};
}
net::Error errTimeout() { return {net::ErrKind::Timeout, "i/o deadline reached"}; }
net::Error errRecvWindowExceeded() { return {net::ErrKind::Invalid, "recv window exceeded"}; }
net::Error errRemoteGoAway() {
  return {net::ErrKind::Refused, "remote end is not accepting connections"};
}

}  // namespace mux
}  // namespace p2p
