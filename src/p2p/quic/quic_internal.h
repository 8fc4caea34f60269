#pragma once
// Pieces shared by the files of the QUIC module (never seen outside it).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "p2p/quic/quic_module.h"

namespace aq {

// TLS 1.3 HKDF-Expand-Label with an empty context (RFC 8446 section 7.1).
bool expandLabel(const EVP_MD* md, uint8_t* out, size_t outLen, const uint8_t* secret,
                 size_t secretLen, const char* label);

int initialKeys(const uint8_t* dcid, size_t dcidLen, int serverSide, uint8_t secret[32],
                uint8_t key[16], uint8_t iv[12], uint8_t hp[16]);
int aesHpMask(const uint8_t* hp, size_t hpLen, const uint8_t sample[16], uint8_t mask[5]);
int aes128gcmSeal(const uint8_t key[16], const uint8_t* nonce, size_t nonceLen, const uint8_t* ad,
                  size_t adLen, const uint8_t* plaintext, size_t plaintextLen, uint8_t* out);
int keyUpdateSecret(int sha384, const uint8_t* secret, size_t secretLen, uint8_t* out);
int chachaHpMask(const uint8_t key[32], const uint8_t sample[16], uint8_t mask[5]);

// The process's TLS identity (key and certificate), made once and kept for the life of
// the process.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  bool ok = false;
};
Identity& identity();
int tlsIdentityInit();
int tlsCertificateDer(uint8_t* der, size_t cap, size_t* derLen);

// Connections, listeners and streams (quic_conn.cpp).
void fillConnApi(agent_quic_api& api);

}  // namespace aq
