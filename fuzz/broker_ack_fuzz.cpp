// The broker's acknowledgement line (the JSON answer to the connect line).
#include "core/broker.h"
#include "fuzz/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::WrapperConnAck ack;
  if (!core::parseConnAck(fuzzing::text(data, size), ack)) {
    (void)core::classifyRefusal(ack.code, ack.msg);
  }
  return 0;
}
