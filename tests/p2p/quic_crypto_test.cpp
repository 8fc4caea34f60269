// The QUIC module's packet-protection pieces against the worked examples of RFC 9001
// Appendix A, through the module loaded the way the agent loads it.
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "p2p/quic_loader.h"
#include "tests/testsupport/build_paths.h"
#include "tests/testsupport/fixtures.h"

namespace {

using testsupport::unhex;

std::string hex(const uint8_t* p, size_t n) {
  return testsupport::hex(std::string(reinterpret_cast<const char*>(p), n));
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const agent_quic_api* module() {
  const std::string path = testsupport::binaryDir() + "/src/libagent_quic.so";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  ::setenv("AGENT_QUIC_MODULE", path.c_str(), 1);
  net::Error err;
  const agent_quic_api* api = p2p::quicModule(err);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_FALSE(err) << err.text;
#endif
  return api;
}

// Not built (BoringSSL missing), or an AddressSanitizer build, which cannot load it.
#define REQUIRE_MODULE(api)                                                                \
  const agent_quic_api* api = module();                                                    \
  if (!api)                                                                                \
  GTEST_SKIP() << "the QUIC module is not available here: not built (needs "               \
                  "android-libboringssl-dev from scripts/setup.sh) or a sanitizer build, " \
                  "which cannot load it with RTLD_DEEPBIND"

}  // namespace

// RFC 9001 A.1: keys from the client's destination connection id 0x8394c8f03e515708.
TEST(QuicCrypto, InitialKeys) {
  REQUIRE_MODULE(api);
  const std::string dcid = unhex("8394c8f03e515708");
  struct Side {
    int server;
    const char *secret, *key, *iv, *hp;
  } sides[] = {
      {0, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {1, "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& s : sides) {
    uint8_t secret[32], key[16], iv[12], hp[16];
    ASSERT_EQ(api->initial_keys(bytes(dcid), dcid.size(), s.server, secret, key, iv, hp), 0);
    EXPECT_EQ(hex(secret, 32), s.secret);
    EXPECT_EQ(hex(key, 16), s.key);
    EXPECT_EQ(hex(iv, 12), s.iv);
    EXPECT_EQ(hex(hp, 16), s.hp);
  }
}

// RFC 9001 A.2 (client Initial) and A.3 (server Initial): header protection masks.
TEST(QuicCrypto, HeaderProtectionMask) {
  REQUIRE_MODULE(api);
  struct Case {
    const char *hp, *sample, *mask;
  } cases[] = {
      {"9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"c206b8d9b9f0f37644430b490eeaa314", "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
  };
  for (const auto& c : cases) {
    const std::string hp = unhex(c.hp), sample = unhex(c.sample);
    uint8_t mask[5];
    ASSERT_EQ(api->aes_hp_mask(bytes(hp), hp.size(), bytes(sample), mask), 0);
    EXPECT_EQ(hex(mask, 5), c.mask);
  }
}

// RFC 9001 A.4: the Retry integrity tag is AES-128-GCM over the Retry pseudo-packet.
TEST(QuicCrypto, RetryIntegrityTag) {
  REQUIRE_MODULE(api);
  const std::string key = unhex("be0c690b9f66575a1d766b54e368c84e");
  const std::string nonce = unhex("461599d35d632bf2239825bb");
  const std::string pseudo = unhex("088394c8f03e515708ff000000010008f067a5502a4262b5746f6b656e");
  uint8_t tag[16];
  ASSERT_EQ(api->aes128gcm_seal(bytes(key), bytes(nonce), nonce.size(), bytes(pseudo),
                                pseudo.size(), nullptr, 0, tag),
            0);
  EXPECT_EQ(hex(tag, 16), "04a265ba2eff4d829058fb3f0f2496ba");
}

// RFC 9001 A.5 (ChaCha20-Poly1305 short header packet): the next secret of a key
// update and the ChaCha20 header protection mask.
TEST(QuicCrypto, KeyUpdateAndChaChaMask) {
  REQUIRE_MODULE(api);
  const std::string secret =
      unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  uint8_t next[32];
  ASSERT_EQ(api->key_update_secret(0, bytes(secret), secret.size(), next), 0);
  EXPECT_EQ(hex(next, 32), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  const std::string hp = unhex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  const std::string sample = unhex("5e5cd55c41f69080575d7999c25a5bfb");
  uint8_t mask[5];
  ASSERT_EQ(api->chacha_hp_mask(bytes(hp), bytes(sample), mask), 0);
  EXPECT_EQ(hex(mask, 5), "aefefe7d03");
}

// The certificate, read back with GnuTLS: serial 1, empty names, both times 1 January
// of year 1 as GeneralizedTime, no extensions, ECDSA P-256 signed with SHA-256 by its
// own key.
TEST(QuicCrypto, SelfSignedCertificate) {
  REQUIRE_MODULE(api);
  testsupport::LogCapture log;
  ASSERT_FALSE(p2p::getTLSConfig());
  EXPECT_TRUE(log.contains("generateTLSConfig..."));
  EXPECT_TRUE(log.contains("generateTLSConfig FIN"));
  uint8_t der[2048];
  size_t len = 0;
  ASSERT_EQ(api->tls_certificate_der(der, sizeof der, &len), 0);
  const std::string raw(reinterpret_cast<char*>(der), len);
  // GeneralizedTime "00010101000000Z" for notBefore and notAfter, back to back.
  const std::string t = "\x18\x0f" + std::string("00010101000000Z");
  EXPECT_NE(raw.find(t + t), std::string::npos);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t d{der, static_cast<unsigned>(len)};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned char serial[32];
  size_t serialLen = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt, serial, &serialLen), 0);
  EXPECT_EQ(serialLen, 1u);
  EXPECT_EQ(serial[0], 1);
  // An empty name reads back as "no data" (or as an empty text).
  for (auto get : {gnutls_x509_crt_get_dn, gnutls_x509_crt_get_issuer_dn}) {
    char dn[256];
    size_t dnLen = sizeof dn;
    const int rc = get(crt, dn, &dnLen);
    EXPECT_TRUE(rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE || (rc == 0 && dn[0] == '\0')) << rc;
  }
  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  gnutls_free(x.data);
  gnutls_free(y.data);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_ECDSA_SHA256);
  char oid[128];
  size_t oidLen = sizeof oid;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_extension_info(crt, 0, oid, &oidLen, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  unsigned status = 0;
  ASSERT_EQ(
      gnutls_x509_crt_verify(crt, &crt, 1,
                             GNUTLS_VERIFY_DISABLE_CA_SIGN | GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                 GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                             &status),
      0);
  EXPECT_EQ(status & GNUTLS_CERT_SIGNATURE_FAILURE, 0u);
  gnutls_x509_crt_deinit(crt);
}
