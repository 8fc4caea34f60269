// Multiplexer frames from the box: a session in the agent's role reads the input as its
// peer's byte stream, accepts the streams the peer opens and reads them to their end.
#include <memory>
#include <vector>

#include "fuzz/fuzz_conn.h"
#include "p2p/mux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<fuzzing::BufferConn>(fuzzing::text(data, size));
  p2p::mux::Config cfg;
  cfg.enableKeepAlive = false;
  cfg.acceptBacklog = 8;
  p2p::mux::Session session(conn, p2p::mux::Role::Server, cfg);
  // The input ends (EOF) and the session with it; accept then fails.
  char buf[4096];
  for (;;) {
    p2p::mux::StreamResult r = session.accept();
    if (r.err) break;
    for (;;) {
      net::IoResult got = r.stream->read(buf, sizeof buf);
      if (got.err) break;
    }
    r.stream->close();
  }
  session.close();
  return 0;
}
