// A STUN datagram as the client receives it, and the addresses it reads from it.
#include "fuzz/fuzz_conn.h"
#include "p2p/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::stun::packet p;
  if (p2p::stun::parsePacket(fuzzing::text(data, size), p)) return 0;
  for (const auto& a : p.attributes) {
    FUZZ_CHECK(a.value.size() % 4 == 0);
    (void)p2p::stun::xorAddr(a, p.transID);
    (void)p2p::stun::plainAddr(a);
  }
  // The bound address is not a local one, so no interface list is read.
  (void)p2p::stun::makeResponse(p, "127.0.0.1:3478", "127.0.0.1");
  return 0;
}
