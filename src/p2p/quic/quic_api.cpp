// The module's one exported symbol: the table of its C interface.
#include "p2p/quic/quic_interface.h"
#include "p2p/quic/quic_tls.h"

namespace {

// The braces zero the table first, so an entry that nobody fills in is a null pointer.
agent_quic_api makeApi() {
  agent_quic_api api{};
  api.version = AGENT_QUIC_API_VERSION;
  api.initial_keys = aq::initialKeys;
  api.aes_hp_mask = aq::aesHpMask;
  api.aes128gcm_seal = aq::aes128gcmSeal;
  api.tls_identity_init = aq::tlsIdentityInit;
  api.tls_certificate_der = aq::tlsCertificateDer;
  api.key_update_secret = aq::keyUpdateSecret;
  api.chacha_hp_mask = aq::chachaHpMask;
  aq::fillConnApi(api);
  return api;
}

}  // namespace

// Windows links the module into the program (no symbol visibility on PE objects).
#ifdef _WIN32
#define AGENT_QUIC_EXPORT
#else
#define AGENT_QUIC_EXPORT __attribute__((visibility("default")))
#endif

extern "C" AGENT_QUIC_EXPORT const agent_quic_api* agent_quic_get_api(void) {
  static const agent_quic_api api = makeApi();
  return &api;
}
