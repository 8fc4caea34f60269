// The QUIC module's packet-protection pieces against the worked examples of RFC 9001
// Appendix A, through the module loaded the way the agent loads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "p2p/quic_loader.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

const agent_quic_api* module() {
  const std::string path = std::string(AGENT_BINARY_DIR) + "/src/libagent_quic.so";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  ::setenv("AGENT_QUIC_MODULE", path.c_str(), 1);
  net::Error err;
  const agent_quic_api* api = p2p::quicModule(err);
  EXPECT_FALSE(err) << err.text;
  return api;
}

#define REQUIRE_MODULE(api)                                                             \
  const agent_quic_api* api = module();                                                 \
  if (!api)                                                                             \
  GTEST_SKIP() << "the QUIC module was not built (needs android-libboringssl-dev from " \
                  "scripts/setup.sh)"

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
