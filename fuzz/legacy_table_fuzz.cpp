// The older edition's settings table, imported once from a file the user may have edited.
#include "fuzz/fuzz_conn.h"
#include "support/aardio_parser.h"
#include "support/agent_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzing::text(data, size);
  support::AgentConfigT cfg = support::ParseAardioConfig(text);
  // Whatever the import yields is saved as the configuration file and must load again.
  support::AgentConfigT back;
  FUZZ_CHECK(support::decodeConfig(support::encodeConfig(cfg), back));
  if (cfg.ProxyList) {
    for (const auto& p : *cfg.ProxyList) {
      if (!p.PortMap) continue;
      for (const auto& [local, remote] : *p.PortMap) FUZZ_CHECK(local >= 0 && local <= 65535);
    }
  }
  (void)support::aardio::unquoteLiteral(text);
  (void)support::aardio::getValueStrByKey(text, "warnOffine");
  return 0;
}
