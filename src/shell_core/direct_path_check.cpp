#include "shell_core/direct_path_check.h"

#include "p2p/quic_loader.h"

namespace shell {

DirectPathCheck checkDirectPath() {
  net::Error err;
  const agent_quic_api* api = p2p::quicModule(err);
  if (!api) return {false, "direct path unavailable: " + err.text};
  // What the first direct-path check does with the module: BoringSSL makes a key and a
  // certificate.
  if (api->tls_identity_init() != 0)
    return {false, "direct path unavailable: the QUIC module cannot make the path's TLS identity"};
  return {true, "direct path: QUIC module interface " + std::to_string(api->version) + " (" +
                    p2p::quicModuleOrigin() + ")"};
}

}  // namespace shell
