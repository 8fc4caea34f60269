// The QUIC module on Windows. There it is to be linked into the program (no loading
// from memory; DLL imports resolve per module, so BoringSSL's names meet no other
// library's); until its UDP loop has a Windows side, a Windows build has none, and the
// direct path says so when it is asked for.
#include "p2p/quic_loader.h"
#include "p2p/quic_module_image.h"

namespace p2p {

void registerQuicModuleImage(const unsigned char* /*begin*/, const unsigned char* /*end*/) {}

const agent_quic_api* quicModule(net::Error& err) {
  err = {net::ErrKind::Other,
         "cannot load the QUIC module: this Windows build has none yet, so it has no direct path"};
  return nullptr;
}

std::string quicModuleOrigin() { return ""; }

net::Error getTLSConfig() {
  net::Error err;
  quicModule(err);
  return err;
}

}  // namespace p2p
