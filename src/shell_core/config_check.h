#pragma once
// nordwick-agent --check-config: reads a device list file as the agent would and says
// what is wrong with it: the line and column of a JSON error, the key and the type
// expected of a value of the wrong type, and each entry a device could not start from.
#include <string>

namespace shell {

struct ConfigCheck {
  bool ok = false;
  std::string text;  // one line per finding, each starting with the path
};

ConfigCheck checkConfigFile(const std::string& path);

}  // namespace shell
