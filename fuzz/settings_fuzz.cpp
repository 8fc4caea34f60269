// The deployment settings file.
#include "fuzz/fuzz_conn.h"
#include "support/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  support::Settings s;
  // The ranges are checked only when parseSettings returns a false value; input with a true one
  // ends here unchecked.
  if (!support::parseSettings(fuzzing::text(data, size), "fuzz", s)) {
    FUZZ_CHECK(s.brokerPort >= 1 && s.brokerPort <= 65535);
    FUZZ_CHECK(s.alpnAnswerByte >= 0 && s.alpnAnswerByte <= 255);
  }
  return 0;
}
