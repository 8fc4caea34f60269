#pragma once
// "nordwick-agent --check-direct-path": whether this program can use the direct path,
// i.e. load its QUIC module the way a direct-path check does and make the path's TLS
// identity with it. For support and for the package's own tests: a copy of the program
// alone in a folder must pass.
#include <string>

namespace shell {

struct DirectPathCheck {
  bool ok = false;
  // One line: "direct path: QUIC module interface 2 (built in)" or
  // "direct path unavailable: cannot load the QUIC module: ...".
  std::string text;
};

DirectPathCheck checkDirectPath();

}  // namespace shell
