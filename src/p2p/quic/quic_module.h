#pragma once
/* The C interface of the QUIC module (libagent_quic.so). The module holds everything
 * that touches BoringSSL; the agent loads it with local symbol binding so that
 * BoringSSL's unversioned symbols never meet OpenSSL 3, which libcurl brings in.
 * Return values: 0 on success, -1 on failure. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AGENT_QUIC_API_VERSION 1

struct agent_quic_api {
  int version;
  /* QUIC v1 Initial keys (RFC 9001 section 5.2) for the client or the server side,
   * derived from the client's first destination connection id. */
  int (*initial_keys)(const uint8_t* dcid, size_t dcid_len, int server_side, uint8_t secret[32],
                      uint8_t key[16], uint8_t iv[12], uint8_t hp[16]);
  /* Header protection mask for AES-based suites: the first 5 bytes of AES-ECB(hp, sample). */
  int (*aes_hp_mask)(const uint8_t* hp, size_t hp_len, const uint8_t sample[16], uint8_t mask[5]);
  /* AEAD_AES_128_GCM seal: out receives plaintext_len + 16 bytes. */
  int (*aes128gcm_seal)(const uint8_t key[16], const uint8_t* nonce, size_t nonce_len,
                        const uint8_t* ad, size_t ad_len, const uint8_t* plaintext,
                        size_t plaintext_len, uint8_t* out);
  /* Makes the process's TLS identity once: a new ECDSA P-256 key and a self-signed
   * certificate (serial 1, empty subject and issuer, both validity times 0001-01-01
   * 00:00:00 UTC, no extensions, ECDSA with SHA-256). Later calls do nothing. */
  int (*tls_identity_init)(void);
  /* The certificate in DER; *der_len receives its length (fails when cap is too small). */
  int (*tls_certificate_der)(uint8_t* der, size_t cap, size_t* der_len);
};

typedef const struct agent_quic_api* (*agent_quic_get_api_fn)(void);
const struct agent_quic_api* agent_quic_get_api(void);

#ifdef __cplusplus
}
#endif
