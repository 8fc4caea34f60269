#pragma once
// The TLS side of the QUIC module: our RFC 9001 glue on BoringSSL (initial secrets,
// packet and header protection, key update), the process's TLS identity and the client
// and server TLS contexts. Never seen outside the module.
#include <ngtcp2/ngtcp2.h>
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "p2p/quic/quic_module.h"

namespace aq {

// ---- RFC 9001 building blocks (also in the C interface, for the crypto tests) ----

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

// ---- The process's TLS identity ----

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

// ---- Cipher suites as ngtcp2 sees them ----

enum class HpKind { Aes, ChaCha };
struct CipherInfo {
  HpKind kind;
  size_t keyLen;
};

struct Suite {
  ngtcp2_crypto_ctx ctx{};
  const EVP_AEAD* aead = nullptr;
  const EVP_MD* md = nullptr;
  const CipherInfo* hp = nullptr;
  size_t keyLen = 0;
};

// The suite of a TLS 1.3 cipher suite id, with RFC 9001 section 6.6's limits; false for
// an id we do not offer.
bool suiteFor(uint16_t id, Suite& s);
// TLS_AES_128_GCM_SHA256: the suite of Initial packets.
Suite initialSuite();

// Packet and header protection contexts; owned by ngtcp2 once installed, freed by
// cbDeleteAead / cbDeleteCipher.
EVP_AEAD_CTX* newAead(const EVP_AEAD* aead, const uint8_t* key, size_t keyLen);
void* newHp(const CipherInfo* info, const uint8_t* key);

struct Keys {
  uint8_t key[32];
  uint8_t iv[12];
  uint8_t hp[32];
};
// Packet key, IV and header protection key from a traffic secret.
bool deriveKeys(const Suite& s, const uint8_t* secret, size_t secretLen, Keys& k);

// Installs the Initial keys of both directions derived from dcid, for the client or the
// server side; with vnegVersion set, as the keys of that negotiated version.
bool installInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid* dcid, bool server,
                        uint32_t vnegVersion = 0);

// ngtcp2's packet protection callbacks.
int cbEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
              const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
              const uint8_t* aad, size_t aadLen);
int cbDecrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
              const uint8_t* ciphertext, size_t ciphertextLen, const uint8_t* nonce,
              size_t nonceLen, const uint8_t* aad, size_t aadLen);
int cbHpMask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* ctx,
             const uint8_t* sample);
void cbDeleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*);
void cbDeleteCipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*);
void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
int cbPathChallenge(ngtcp2_conn*, uint8_t* data, void*);
// The next 1-RTT packet keys of a key update (RFC 9001 section 6).
int updateKeys(const Suite& s, uint8_t* rxSecret, uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxCtx,
               uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txCtx, uint8_t* txIv, const uint8_t* curRx,
               const uint8_t* curTx, size_t secretLen);

// ---- TLS sessions ----

// BoringSSL numbers its levels initial=0, early=1, handshake=2, application=3; ngtcp2
// initial=0, handshake=1, application=2, early=3.
ngtcp2_crypto_level toNgLevel(ssl_encryption_level_t l);
ssl_encryption_level_t toSslLevel(ngtcp2_crypto_level l);

// The oldest error on BoringSSL's queue as a handshake failure text; clears the queue.
std::string sslErrorText();

// The shared TLS contexts, made at first use (nullptr when that fails). The server's
// uses the process's identity and accepts only the protocol identifier that
// sessionAlpn names for the session.
SSL_CTX* clientCtx();
SSL_CTX* serverCtx();

// The one application protocol a session accepts; defined by the connection core, whose
// sessions carry it.
const std::string& sessionAlpn(SSL* ssl);

}  // namespace aq
