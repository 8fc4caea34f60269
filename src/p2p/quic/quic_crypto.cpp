// RFC 9001 packet protection pieces on BoringSSL. Built into libagent_quic.so only.
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/asn1.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hkdf.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <string>

#include "p2p/quic/quic_internal.h"

namespace aq {

// RFC 9001 section 5.2: the QUIC version 1 initial salt.
const uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// TLS 1.3 HKDF-Expand-Label with an empty context (RFC 8446 section 7.1).
bool expandLabel(const EVP_MD* md, uint8_t* out, size_t outLen, const uint8_t* secret,
                 size_t secretLen, const char* label) {
  // Builds the HkdfLabel structure by hand: two length bytes (high first), the label's length, the
  // label, and a zero length for the empty context. For outLen 16 and "quic key", full has 14
  // characters, so info is 00 10 0e, the 14 characters and 00: 18 bytes. The label length is a
  // single byte, so full must not exceed 255.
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

int initialKeys(const uint8_t* dcid, size_t dcidLen, int serverSide, uint8_t secret[32],
                uint8_t key[16], uint8_t iv[12], uint8_t hp[16]) {
  // Two stages: the connection id and the fixed salt give a common initial secret, then a label
  // per direction gives that sender's secret, from which key, iv and hp are expanded. Anyone who
  // sees the connection id can compute these.
  uint8_t initial[EVP_MAX_MD_SIZE];
  size_t initialLen = 0;
  if (HKDF_extract(initial, &initialLen, EVP_sha256(), dcid, dcidLen, kInitialSaltV1,
                   sizeof kInitialSaltV1) != 1)
    return -1;
  const EVP_MD* md = EVP_sha256();
  // serverSide names the sender whose packets the keys protect, so an endpoint needs both values:
  // one to send and one to receive.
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
  // The key size is passed in bits: hpLen 16 gives 128 and 32 gives 256. This BoringSSL call
  // returns 0 on success, unlike most of the others here.
  if (AES_set_encrypt_key(hp, static_cast<unsigned>(hpLen * 8), &k) != 0) return -1;
  uint8_t block[16];
  AES_encrypt(sample, block, &k);
  std::memcpy(mask, block, 5);
  return 0;
}

int aes128gcmSeal(const uint8_t key[16], const uint8_t* nonce, size_t nonceLen, const uint8_t* ad,
                  size_t adLen, const uint8_t* plaintext, size_t plaintextLen, uint8_t* out) {
  // out must have room for plaintextLen + 16 bytes, because the 16-byte tag is written after the
  // ciphertext: 100 bytes in give 116 out.
  EVP_AEAD_CTX ctx;
  if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key, 16, EVP_AEAD_DEFAULT_TAG_LENGTH,
                        nullptr) != 1)
    return -1;
  size_t outLen = 0;
  int ok = EVP_AEAD_CTX_seal(&ctx, out, &outLen, plaintextLen + 16, nonce, nonceLen, plaintext,
                             plaintextLen, ad, adLen);
  // Runs whether sealing succeeded or not, so the context is released on both paths.
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok == 1 ? 0 : -1;
}

int keyUpdateSecret(int sha384, const uint8_t* secret, size_t secretLen, uint8_t* out) {
  // The next secret is as long as the hash output, so out needs 32 bytes for SHA-256 and 48 for
  // SHA-384. Header protection keys are not part of a key update.
  const EVP_MD* md = sha384 ? EVP_sha384() : EVP_sha256();
  return expandLabel(md, out, EVP_MD_size(md), secret, secretLen, "quic ku") ? 0 : -1;
}

int chachaHpMask(const uint8_t key[32], const uint8_t sample[16], uint8_t mask[5]) {
  // The first four sample bytes are the block counter (little-endian), the rest the nonce.
  const uint32_t counter =
      static_cast<uint32_t>(sample[0]) | static_cast<uint32_t>(sample[1]) << 8 |
      static_cast<uint32_t>(sample[2]) << 16 | static_cast<uint32_t>(sample[3]) << 24;
  // Encrypting zeros yields the raw keystream, whose first five bytes are the mask. A sample
  // starting 00 01 00 00 gives block counter 256.
  const uint8_t zeros[5] = {0, 0, 0, 0, 0};
  CRYPTO_chacha_20(mask, zeros, sizeof zeros, key, sample + 4, counter);
  return 0;
}

namespace {

// A new ECDSA P-256 key and its self-signed certificate.
Identity makeIdentity() {
  // Each early return leaves ok unset even if id.key already holds a key, so callers must test ok
  // and not the pointers.
  Identity id;
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || EC_KEY_generate_key(ec) != 1) {
    EC_KEY_free(ec);
    return id;
  }
  id.key = EVP_PKEY_new();
  // On success the EVP_PKEY takes ownership of ec; only on failure does it still have to be freed
  // here.
  if (!id.key || EVP_PKEY_assign_EC_KEY(id.key, ec) != 1) {
    EC_KEY_free(ec);
    return id;
  }
  X509* x = X509_new();
  X509_NAME* empty = X509_NAME_new();
  ASN1_GENERALIZEDTIME* t = ASN1_GENERALIZEDTIME_new();
  bool ok = x && empty && t && X509_set_version(x, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_set_subject_name(x, empty) == 1 && X509_set_issuer_name(x, empty) == 1 &&
            ASN1_GENERALIZEDTIME_set_string(t, "00010101000000Z") == 1 &&
            X509_set1_notBefore(x, t) == 1 && X509_set1_notAfter(x, t) == 1 &&
            X509_set_pubkey(x, id.key) == 1 && X509_sign(x, id.key, EVP_sha256()) > 0;
  // The certificate holds its own copies of the time and the name, so both temporaries are freed
  // on success and on failure.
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
  // Built on the first call, with C++ guaranteeing a single initialisation across threads. Later
  // calls return the same key and certificate, and a failed attempt is kept too, not retried.
  static Identity id = makeIdentity();
  return id;
}

// Lets a caller force the identity to be made now and learn whether that worked.
int tlsIdentityInit() { return identity().ok ? 0 : -1; }

int tlsCertificateDer(uint8_t* der, size_t cap, size_t* derLen) {
  Identity& id = identity();
  if (!id.ok) return -1;
  // The call with a null output only measures the encoding, so a buffer that is too small is
  // refused before anything is written.
  int n = i2d_X509(id.cert, nullptr);
  if (n <= 0 || static_cast<size_t>(n) > cap) return -1;
  // i2d_X509 advances the pointer it is given, so it gets a copy. derLen is set only on success.
  uint8_t* p = der;
  if (i2d_X509(id.cert, &p) != n) return -1;
  *derLen = static_cast<size_t>(n);
  return 0;
}

}  // namespace aq
