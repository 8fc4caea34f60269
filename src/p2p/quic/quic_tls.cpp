// The TLS side of the QUIC module on BoringSSL: RFC 9001 packet protection (written from
// the RFC; ngtcp2's crypto helper library is not used), the TLS identity and the TLS
// contexts. Built into libagent_quic.so (and the in-memory core tests) only.
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/asn1.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/nid.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string>

#include "p2p/quic/quic_tls.h"

namespace aq {

// RFC 9001 section 5.2: the QUIC version 1 initial salt.
const uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// TLS 1.3 HKDF-Expand-Label with an empty context (RFC 8446 section 7.1).
bool expandLabel(const EVP_MD* md, uint8_t* out, size_t outLen, const uint8_t* secret,
                 size_t secretLen, const char* label) {
  // The info string is the output length in two bytes, the label length in one, the label, and a
  // zero byte for the empty context. For "quic key" with outLen 16 the full label has 14 bytes,
  // giving 00 10 0e, the label and 00: 18 bytes in all.
  const std::string full = std::string("tls13 ") + label;
  std::string info;
  info += static_cast<char>(outLen >> 8);
  info += static_cast<char>(outLen & 0xff);
  info += static_cast<char>(full.size());
  info += full;
  info += '\0';
  return HKDF_expand(out, outLen, md, secret, secretLen,
                     reinterpret_cast<const uint8_t*>(info.data()), info.size()) == 1;
}

// Extracts a common secret from the connection id and the fixed salt, expands it to the secret of
// one side, and that to key, IV and header protection key. Both endpoints see the same id, so each
// can compute both sides' keys before any TLS message. Returns -1 if a step fails; the outputs may
// then be partly written.
int initialKeys(const uint8_t* dcid, size_t dcidLen, int serverSide, uint8_t secret[32],
                uint8_t key[16], uint8_t iv[12], uint8_t hp[16]) {
  uint8_t initial[EVP_MAX_MD_SIZE];
  size_t initialLen = 0;
  // BoringSSL takes the input secret, here the connection id, before the salt.
  if (HKDF_extract(initial, &initialLen, EVP_sha256(), dcid, dcidLen, kInitialSaltV1,
                   sizeof kInitialSaltV1) != 1)
    return -1;
  const EVP_MD* md = EVP_sha256();
  if (!expandLabel(md, secret, 32, initial, initialLen, serverSide ? "server in" : "client in"))
    return -1;
  if (!expandLabel(md, key, 16, secret, 32, "quic key") ||
      !expandLabel(md, iv, 12, secret, 32, "quic iv") ||
      !expandLabel(md, hp, 16, secret, 32, "quic hp"))
    return -1;
  return 0;
}

int aesHpMask(const uint8_t* hp, size_t hpLen, const uint8_t sample[16], uint8_t mask[5]) {
  AES_KEY k;
  // The key size is given in bits (16 bytes become 128), and this call reports success with 0,
  // unlike the EVP and HKDF calls, which use 1.
  if (AES_set_encrypt_key(hp, static_cast<unsigned>(hpLen * 8), &k) != 0) return -1;
  uint8_t block[16];
  AES_encrypt(sample, block, &k);
  std::memcpy(mask, block, 5);
  return 0;
}

// One-shot seal with a context that lives on the stack and is cleaned up whether or not the seal
// worked. The tag follows the ciphertext, so out needs 16 bytes more than the plaintext, even for
// an empty one.
int aes128gcmSeal(const uint8_t key[16], const uint8_t* nonce, size_t nonceLen, const uint8_t* ad,
                  size_t adLen, const uint8_t* plaintext, size_t plaintextLen, uint8_t* out) {
  EVP_AEAD_CTX ctx;
  if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key, 16, EVP_AEAD_DEFAULT_TAG_LENGTH,
                        nullptr) != 1)
    return -1;
  size_t outLen = 0;
  int ok = EVP_AEAD_CTX_seal(&ctx, out, &outLen, plaintextLen + 16, nonce, nonceLen, plaintext,
                             plaintextLen, ad, adLen);
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok == 1 ? 0 : -1;
}

// The output is as long as the digest, so out must hold 32 bytes, or 48 when sha384 is set.
int keyUpdateSecret(int sha384, const uint8_t* secret, size_t secretLen, uint8_t* out) {
  const EVP_MD* md = sha384 ? EVP_sha384() : EVP_sha256();
  return expandLabel(md, out, EVP_MD_size(md), secret, secretLen, "quic ku") ? 0 : -1;
}

int chachaHpMask(const uint8_t key[32], const uint8_t sample[16], uint8_t mask[5]) {
  // The first four sample bytes are the block counter (little-endian), the rest the nonce.
  const uint32_t counter =
      static_cast<uint32_t>(sample[0]) | static_cast<uint32_t>(sample[1]) << 8 |
      static_cast<uint32_t>(sample[2]) << 16 | static_cast<uint32_t>(sample[3]) << 24;
  const uint8_t zeros[5] = {0, 0, 0, 0, 0};
  // Encrypting zeros yields the bare keystream, whose first five bytes are the mask. A sample
  // starting 01 00 00 00 gives counter 1, and its other 12 bytes are the nonce.
  CRYPTO_chacha_20(mask, zeros, sizeof zeros, key, sample + 4, counter);
  return 0;
}

namespace {

// A new ECDSA P-256 key and its self-signed certificate.
Identity makeIdentity() {
  // ok stays false until the certificate is signed, so an early return gives an identity that
  // callers recognise as unusable.
  Identity id;
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || EC_KEY_generate_key(ec) != 1) {
    EC_KEY_free(ec);
    return id;
  }
  id.key = EVP_PKEY_new();
  // On success the EVP_PKEY owns ec, which must then not be freed separately; on failure it is
  // still ours to free.
  if (!id.key || EVP_PKEY_assign_EC_KEY(id.key, ec) != 1) {
    EC_KEY_free(ec);
    return id;
  }
  X509* x = X509_new();
  X509_NAME* empty = X509_NAME_new();
  ASN1_GENERALIZEDTIME* t = ASN1_GENERALIZEDTIME_new();
  // The chain stops at the first failure. Signing comes last because the signature covers all
  // fields set before it, and X509_sign returns the signature's length, hence the test for more
  // than 0.
  bool ok = x && empty && t && X509_set_version(x, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_set_subject_name(x, empty) == 1 && X509_set_issuer_name(x, empty) == 1 &&
            ASN1_GENERALIZEDTIME_set_string(t, "00010101000000Z") == 1 &&
            X509_set1_notBefore(x, t) == 1 && X509_set1_notAfter(x, t) == 1 &&
            X509_set_pubkey(x, id.key) == 1 && X509_sign(x, id.key, EVP_sha256()) > 0;
  // The certificate took copies of the name and the time, so both temporaries are freed on success
  // and failure alike.
  ASN1_GENERALIZEDTIME_free(t);
  X509_NAME_free(empty);
  if (!ok) {
    X509_free(x);
    return id;
  }
  id.cert = x;
  id.ok = true;
  return id;
}

}  // namespace

Identity& identity() {
  // C++ runs this initialiser once even when several threads arrive together. A failed result is
  // kept as well, so later calls don't try again.
  static Identity id = makeIdentity();
  return id;
}

int tlsIdentityInit() { return identity().ok ? 0 : -1; }

int tlsCertificateDer(uint8_t* der, size_t cap, size_t* derLen) {
  Identity& id = identity();
  if (!id.ok) return -1;
  // The first call, without a buffer, only measures; nothing is written to der when cap is too
  // small. The second call advances the pointer it is given, so it works on p.
  int n = i2d_X509(id.cert, nullptr);
  if (n <= 0 || static_cast<size_t>(n) > cap) return -1;
  uint8_t* p = der;
  if (i2d_X509(id.cert, &p) != n) return -1;
  *derLen = static_cast<size_t>(n);
  return 0;
}

// ---- Packet protection glue for ngtcp2 ------------------------------------------------

namespace {

// Suites keep the addresses of these objects, also as ngtcp2's native handle, so they need to live
// as long as the program.
const CipherInfo kHpAes128{HpKind::Aes, 16};
const CipherInfo kHpAes256{HpKind::Aes, 32};
const CipherInfo kHpChaCha{HpKind::ChaCha, 32};

// State behind ngtcp2's header protection handle. The AES suites use the expanded schedule in aes,
// ChaCha uses the raw key; kind tells cbHpMask which.
struct HpCtx {
  HpKind kind;
  AES_KEY aes;
  uint8_t key[32];
};

void fillSuite(Suite& s, const EVP_AEAD* aead, const EVP_MD* md, const CipherInfo* hp,
               uint64_t maxEnc, uint64_t maxDecFail) {
  s.aead = aead;
  s.md = md;
  s.hp = hp;
  s.keyLen = EVP_AEAD_key_length(aead);
  // ngtcp2's handles are plain void pointers, hence the casts. max_overhead is the room for the
  // tag that cbEncrypt adds to the plaintext length.
  s.ctx.aead.native_handle = const_cast<EVP_AEAD*>(aead);
  s.ctx.aead.max_overhead = EVP_AEAD_max_overhead(aead);
  s.ctx.md.native_handle = const_cast<EVP_MD*>(md);
  s.ctx.hp.native_handle = const_cast<CipherInfo*>(hp);
  s.ctx.max_encryption = maxEnc;
  s.ctx.max_decryption_failure = maxDecFail;
}

}  // namespace

// RFC 9001 section 6.6: confidentiality and integrity limits.
bool suiteFor(uint16_t id, Suite& s) {
  // Takes the TLS cipher suite number; for an unknown one it returns false and leaves s untouched.
  switch (id) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      fillSuite(s, EVP_aead_aes_128_gcm(), EVP_sha256(), &kHpAes128, 1ull << 23, 1ull << 52);
      return true;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
      fillSuite(s, EVP_aead_aes_256_gcm(), EVP_sha384(), &kHpAes256, 1ull << 23, 1ull << 52);
      return true;
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      // QUIC packet numbers stay below 2^62, so the encryption limit is never reached with
      // ChaCha20; its limit on failed decryptions, 2^36, is the tighter one.
      fillSuite(s, EVP_aead_chacha20_poly1305(), EVP_sha256(), &kHpChaCha, 1ull << 62, 1ull << 36);
      return true;
    default:
      return false;
  }
}

Suite initialSuite() {
  Suite s;
  // The result can be ignored because 0x1301 is one of the cases suiteFor knows.
  suiteFor(0x1301, s);
  return s;
}

// The context is on the heap and null on failure. Whoever receives it must pass it to ngtcp2 or
// release it with cbDeleteAead.
EVP_AEAD_CTX* newAead(const EVP_AEAD* aead, const uint8_t* key, size_t keyLen) {
  return EVP_AEAD_CTX_new(aead, key, keyLen, EVP_AEAD_DEFAULT_TAG_LENGTH);
}

// Copies the key, so the caller's buffer may go afterwards. Returns null when the AES schedule
// can't be set up; cbDeleteCipher frees the result.
void* newHp(const CipherInfo* info, const uint8_t* key) {
  auto* h = new HpCtx{};
  h->kind = info->kind;
  std::memcpy(h->key, key, info->keyLen);
  if (info->kind == HpKind::Aes &&
      AES_set_encrypt_key(key, static_cast<unsigned>(info->keyLen * 8), &h->aes) != 0) {
    delete h;
    return nullptr;
  }
  return h;
}

// Key sizes follow the suite: 16 bytes for key and hp with AES-128, 32 with the other two, while
// the IV size is fixed. On false, k may be partly filled.
bool deriveKeys(const Suite& s, const uint8_t* secret, size_t secretLen, Keys& k) {
  return expandLabel(s.md, k.key, s.keyLen, secret, secretLen, "quic key") &&
         expandLabel(s.md, k.iv, sizeof k.iv, secret, secretLen, "quic iv") &&
         expandLabel(s.md, k.hp, s.hp->keyLen, secret, secretLen, "quic hp");
}

int cbEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
              const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
              const uint8_t* aad, size_t aadLen) {
  size_t outLen = 0;
  // dest must have room for the plaintext plus max_overhead. A failure here is reported as a
  // callback failure, not as a bad packet.
  if (EVP_AEAD_CTX_seal(static_cast<EVP_AEAD_CTX*>(ctx->native_handle), dest, &outLen,
                        plaintextLen + aead->max_overhead, nonce, nonceLen, plaintext, plaintextLen,
                        aad, aadLen) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int cbDecrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* ctx,
              const uint8_t* ciphertext, size_t ciphertextLen, const uint8_t* nonce,
              size_t nonceLen, const uint8_t* aad, size_t aadLen) {
  size_t outLen = 0;
  if (EVP_AEAD_CTX_open(static_cast<EVP_AEAD_CTX*>(ctx->native_handle), dest, &outLen,
                        ciphertextLen, nonce, nonceLen, ciphertext, ciphertextLen, aad,
                        aadLen) != 1) {
    // A failed open leaves an error on the queue that SSL_get_error would report later.
    ERR_clear_error();
    // This code marks the packet as undecryptable, so ngtcp2 can discard it instead of treating it
    // as a failure of the callback.
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int cbHpMask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
             const uint8_t* sample) {
  auto* h = static_cast<HpCtx*>(ctx->native_handle);
  if (h->kind == HpKind::Aes) {
    // AES writes its whole 16-byte block to dest, for which ngtcp2 provides the room, though it
    // uses just the first 5 bytes. The ChaCha branch writes exactly 5.
    AES_encrypt(sample, dest, &h->aes);
    return 0;
  }
  return chachaHpMask(h->key, sample, dest) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Also called directly on error paths, where the handle may be null; freeing null does nothing,
// and clearing the handle makes a repeated call harmless.
void cbDeleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

void cbDeleteCipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
  delete static_cast<HpCtx*>(ctx->native_handle);
  ctx->native_handle = nullptr;
}

// BoringSSL's RAND_bytes aborts the process rather than return without random data, so there is no
// result to check.
void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, len); }

int cbPathChallenge(ngtcp2_conn*, uint8_t* data, void*) {
  RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

// BoringSSL numbers its levels initial=0, early=1, handshake=2, application=3; ngtcp2
// initial=0, handshake=1, application=2, early=3.
ngtcp2_crypto_level toNgLevel(ssl_encryption_level_t l) {
  // A plain cast would mix up the levels: BoringSSL's handshake (2) would become ngtcp2's
  // application (2).
  switch (l) {
    case ssl_encryption_initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case ssl_encryption_early_data:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case ssl_encryption_handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case ssl_encryption_application:
    default:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
}

// The inverse of toNgLevel; the two must change together, or handshake data would be filed under
// the wrong keys.
ssl_encryption_level_t toSslLevel(ngtcp2_crypto_level l) {
  switch (l) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return ssl_encryption_initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      return ssl_encryption_early_data;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return ssl_encryption_handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
    default:
      return ssl_encryption_application;
  }
}

std::string sslErrorText() {
  // Takes the oldest queued error, then empties the queue so that leftovers aren't blamed on a
  // later TLS call on this thread.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "TLS handshake failed";
  char buf[200];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("TLS handshake failed: ") + buf;
}


// Derives both sides' Initial keys and gives them to ngtcp2, one set for receiving and one for
// sending. A nonzero vnegVersion installs them for that negotiated version and leaves the
// connection's initial crypto context as it is.
bool installInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid* dcid, bool server,
                        uint32_t vnegVersion) {
  uint8_t secrets[2][32], keys[2][16], ivs[2][12], hps[2][16];
  for (int side = 0; side < 2; ++side)
    if (initialKeys(dcid->data, dcid->datalen, side, secrets[side], keys[side], ivs[side],
                    hps[side]) != 0)
      return false;
  Suite s = initialSuite();
  if (!vnegVersion) ngtcp2_conn_set_initial_crypto_ctx(conn, &s.ctx);
  // Index 0 holds the client's keys and 1 the server's. An endpoint opens with the peer's and
  // seals with its own: a client has rx 1 and tx 0, a server rx 0 and tx 1.
  const int rx = server ? 0 : 1, tx = server ? 1 : 0;
  ngtcp2_crypto_aead_ctx rxA{newAead(s.aead, keys[rx], 16)}, txA{newAead(s.aead, keys[tx], 16)};
  ngtcp2_crypto_cipher_ctx rxH{newHp(s.hp, hps[rx])}, txH{newHp(s.hp, hps[tx])};
  const bool made =
      rxA.native_handle && txA.native_handle && rxH.native_handle && txH.native_handle;
  const int rv =
      !made ? -1
      : vnegVersion
          ? ngtcp2_conn_install_vneg_initial_key(conn, vnegVersion, &rxA, ivs[rx], &rxH, &txA,
                                                 ivs[tx], &txH, 12)
          : ngtcp2_conn_install_initial_key(conn, &rxA, ivs[rx], &rxH, &txA, ivs[tx], &txH, 12);
  // After a successful install the connection owns the four contexts and frees them through the
  // delete callbacks. In the other cases they are still ours, and some may be null.
  if (rv != 0) {
    cbDeleteAead(nullptr, &rxA, nullptr);
    cbDeleteAead(nullptr, &txA, nullptr);
    cbDeleteCipher(nullptr, &rxH, nullptr);
    cbDeleteCipher(nullptr, &txH, nullptr);
    return false;
  }
  return true;
}

// Makes the next key generation for both directions from the current secrets. The new secrets are
// handed back because the following update starts from them. No header protection key is derived,
// since QUIC keeps that one across key updates.
int updateKeys(const Suite& s, uint8_t* rxSecret, uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxCtx,
               uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txCtx, uint8_t* txIv, const uint8_t* curRx,
               const uint8_t* curTx, size_t secretLen) {
  // Comparing pointers works because BoringSSL returns the same static object on each call, and
  // suiteFor stored exactly that pointer.
  const int sha384 = s.md == EVP_sha384();
  if (keyUpdateSecret(sha384, curRx, secretLen, rxSecret) != 0 ||
      keyUpdateSecret(sha384, curTx, secretLen, txSecret) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // 32 bytes fit the longest key of the supported suites; keyLen says how much is used.
  uint8_t rxKey[32], txKey[32];
  if (!expandLabel(s.md, rxKey, s.keyLen, rxSecret, secretLen, "quic key") ||
      !expandLabel(s.md, rxIv, 12, rxSecret, secretLen, "quic iv") ||
      !expandLabel(s.md, txKey, s.keyLen, txSecret, secretLen, "quic key") ||
      !expandLabel(s.md, txIv, 12, txSecret, secretLen, "quic iv"))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  rxCtx->native_handle = newAead(s.aead, rxKey, s.keyLen);
  txCtx->native_handle = newAead(s.aead, txKey, s.keyLen);
  // One of the two may have been made, so both are released and their handles cleared before
  // failing.
  if (!rxCtx->native_handle || !txCtx->native_handle) {
    cbDeleteAead(nullptr, rxCtx, nullptr);
    cbDeleteAead(nullptr, txCtx, nullptr);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// ---- TLS contexts ----------------------------------------------------------------------

// The server picks our one protocol identifier or ends the handshake.
namespace {

// The client's offer is a run of entries, each a length byte and a name. With "ab" wanted and 01
// 78 02 61 62 offered, the entry at 0 has the wrong length, i moves to 2, and the match sets *out
// to offset 3. *out points into the client's list, not to a copy.
int alpnSelect(SSL* ssl, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen,
               void*) {
  const std::string& want = sessionAlpn(ssl);
  for (unsigned i = 0; i < inLen;) {
    unsigned n = in[i];
    // An entry that claims more bytes than are left ends the search, which keeps the comparison
    // inside the list.
    if (i + 1 + n > inLen) break;
    if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
      *out = in + i + 1;
      *outLen = static_cast<uint8_t>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

SSL_CTX* makeCtx(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return nullptr;
  // QUIC requires TLS 1.3, so minimum and maximum are both pinned to it.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // The direct path authenticates the box by the broker exchange, not by certificates.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (server) {
    Identity& id = identity();
    // The context takes its own references to certificate and key, so freeing it on failure leaves
    // the process-wide identity intact.
    if (!id.ok || SSL_CTX_use_certificate(ctx, id.cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
  }
  return ctx;
}

}  // namespace

// Made on the first call and shared by later ones, so callers must not free it. If creation
// failed, the null is kept and returned each time.
SSL_CTX* clientCtx() {
  static SSL_CTX* ctx = makeCtx(false);
  return ctx;
}
SSL_CTX* serverCtx() {
  // The first call also creates the TLS identity if nothing has done so yet; without a usable
  // identity the result stays null.
  static SSL_CTX* ctx = makeCtx(true);
  return ctx;
}

}  // namespace aq
