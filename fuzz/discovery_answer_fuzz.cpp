// A LAN discovery answer: any host on the network can send one.
#include "box/discovery.h"
#include "box/json_read.h"
#include "fuzz/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw = box::decodeAnswer(fuzzing::text(data, size));
  // Complete four-character groups only: at most three bytes for every four characters.
  FUZZ_CHECK(raw.size() <= size / 4 * 3);
  box::Json j = box::parseOrNull(raw);
  (void)box::readText(j, {"token"});
  (void)box::readText(j, {"username"});
  return 0;
}
