// The QUIC module on Windows: its code is linked into the program (no loading from
// memory; BoringSSL's OpenSSL-named symbols meet no other library there, as libcurl
// uses Schannel), and the program's start-up registers the module's interface table
// (agent_embed_quic_module in src/p2p/quic/CMakeLists.txt). Programs built without it
// (tests, nordwick-ctl) have no direct path and say so when it is asked for.
#include <string>

#include "p2p/quic_loader.h"
#include "p2p/quic_module_image.h"
#include "support/logger.h"

namespace p2p {

namespace {

// Set before main by the linked-in module (constant initialisation: ready before any
// start-up code runs).
constinit const agent_quic_api* g_api = nullptr;

}  // namespace

void registerQuicModuleImage(const unsigned char* /*begin*/, const unsigned char* /*end*/) {}

void registerQuicModuleApi(const agent_quic_api* api) { g_api = api; }

const agent_quic_api* quicModule(net::Error& err) {
  if (!g_api) {
    err = {net::ErrKind::Other,
           "cannot load the QUIC module: this agent was built without it (BoringSSL or "
           "ngtcp2 was missing), so it has no direct path"};
    return nullptr;
  }
  if (g_api->version != AGENT_QUIC_API_VERSION) {
    err = {net::ErrKind::Other, "cannot load the QUIC module: built in has interface version " +
                                    std::to_string(g_api->version) + ", this agent needs version " +
                                    std::to_string(AGENT_QUIC_API_VERSION)};
    return nullptr;
  }
  err = {};
  return g_api;
}

std::string quicModuleOrigin() { return g_api ? "built in" : ""; }

net::Error getTLSConfig() {
  static const net::Error result = [] {
    net::Error err;
    const agent_quic_api* api = quicModule(err);
    if (!api) return err;
    logx::print("generateTLSConfig...");
    const int rc = api->tls_identity_init();
    logx::print("generateTLSConfig FIN");
    if (rc != 0) return net::Error{net::ErrKind::Tls, "cannot make the direct path's TLS identity"};
    return net::Error{};
  }();
  return result;
}

}  // namespace p2p
