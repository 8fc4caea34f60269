// The older edition's settings table, imported once from a file the user may have edited.
#include "config/agent_config.h"
#include "config/legacy_config_reader.h"
#include "fuzz/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzing::text(data, size);
  config::AgentConfigT cfg = config::parseLegacyTable(text);
  // Whatever the import yields is saved as the configuration file and must load again.
  config::AgentConfigT back;
  FUZZ_CHECK(config::decodeConfig(config::encodeConfig(cfg), back));
  if (cfg.ProxyList) {
    for (const auto& p : *cfg.ProxyList) {
      if (!p.PortMap) continue;
      for (const auto& [local, remote] : *p.PortMap) FUZZ_CHECK(local >= 0 && local <= 65535);
    }
  }
  (void)config::legacy_table::unquoteLiteral(text);
  (void)config::legacy_table::getValueStrByKey(text, "warnOffine");
  return 0;
}
