// The configuration file: what loads must save and load again to the same record.
#include "config/agent_config.h"
#include "fuzz/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config::AgentConfigT cfg;
  if (!config::decodeConfig(fuzzing::text(data, size), cfg)) return 0;
  std::string saved = config::encodeConfig(cfg);
  config::AgentConfigT back;
  FUZZ_CHECK(config::decodeConfig(saved, back));
  FUZZ_CHECK(back == cfg);
  FUZZ_CHECK(config::encodeConfig(back) == saved);
  return 0;
}
