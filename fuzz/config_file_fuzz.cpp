// The configuration file: what loads must save and load again to the same record.
#include "fuzz/fuzz_conn.h"
#include "support/agent_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  support::AgentConfigT cfg;
  if (!support::decodeConfig(fuzzing::text(data, size), cfg)) return 0;
  std::string saved = support::encodeConfig(cfg);
  support::AgentConfigT back;
  FUZZ_CHECK(support::decodeConfig(saved, back));
  FUZZ_CHECK(back == cfg);
  FUZZ_CHECK(support::encodeConfig(back) == saved);
  return 0;
}
