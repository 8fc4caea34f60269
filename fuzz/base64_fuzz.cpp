// Base64 decoding, and encode-decode round trips of arbitrary bytes.
#include "fuzz/fuzz_conn.h"
#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = fuzzing::text(data, size);
  std::string out;
  if (support::base64Decode(in, out)) FUZZ_CHECK(out.size() <= in.size() / 4 * 3 + 3);
  std::string back;
  FUZZ_CHECK(support::base64Decode(support::base64Encode(in), back));
  FUZZ_CHECK(back == in);
  return 0;
}
