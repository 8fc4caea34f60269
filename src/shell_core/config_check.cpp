#include "shell_core/config_check.h"

#include "config/agent_config.h"
#include "support/file_read.h"

namespace shell {

ConfigCheck checkConfigFile(const std::string& path) {
  ConfigCheck c;
  std::string bytes;
  net::Error err;
  switch (support::readWholeFile(path, bytes, err)) {
    case support::ReadResult::Missing:
      c.text = path + ": no such file";
      return c;
    case support::ReadResult::Failed:
      c.text = path + ": cannot be read: " + err.text;
      return c;
    case support::ReadResult::Ok:
      break;
  }
  config::AgentConfigT cfg;
  std::string why;
  if (!config::decodeConfig(bytes, cfg, why)) {
    c.text = path + ": " + why;
    return c;
  }
  if (std::string faults = config::checkEntries(cfg); !faults.empty()) {
    size_t at = 0;
    while (at <= faults.size()) {
      size_t nl = faults.find('\n', at);
      c.text += (c.text.empty() ? "" : "\n") + path + ": " +
                faults.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? faults.size() + 1 : nl + 1;
    }
    return c;
  }
  size_t n = cfg.ProxyList ? cfg.ProxyList->size() : 0;
  c.ok = true;
  c.text = path + ": ok, " + std::to_string(n) + (n == 1 ? " device" : " devices");
  return c;
}

}  // namespace shell
