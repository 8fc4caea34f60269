#pragma once
// The ngtcp2 and BoringSSL callbacks of the connection core: each finds its ConnCore
// (ngtcp2's user data, the SSL session's app data) and works on it, inside the core call
// that made the library call back.
#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

namespace aq {

struct CoreCallbacks {
  // The ngtcp2 callbacks of a client or a server connection.
  static ngtcp2_callbacks make(bool server);
  // The TLS session's QUIC hooks.
  static const SSL_QUIC_METHOD kQuicMethod;
  // For ConnCore::feed: the key whose first successful use it waits for on this thread
  // (nullptr: none), and whether a packet was opened with it since (the watch ends with
  // the question).
  static void watchKey(const void* key);
  static bool watchedKeyOpened();

 private:
  static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                     const ngtcp2_crypto_aead_ctx* ctx, const uint8_t* ciphertext,
                     size_t ciphertextLen, const uint8_t* nonce, size_t nonceLen,
                     const uint8_t* aad, size_t aadLen);

  static int setReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                           const uint8_t* secret, size_t len);
  static int setWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                            const uint8_t* secret, size_t len);
  static int addHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data,
                              size_t len);
  static int flushFlight(SSL*);
  static int sendAlert(SSL* ssl, ssl_encryption_level_t, uint8_t alert);

  static int clientInitial(ngtcp2_conn* conn, void* ud);
  static int recvClientInitial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* ud);
  static int recvCryptoData(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t,
                            const uint8_t* data, size_t len, void* ud);
  static int handshakeCompleted(ngtcp2_conn*, void* ud);
  static int recvRetry(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* ud);
  static int versionNegotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* dcid,
                                void* ud);
  static int updateKey(ngtcp2_conn*, uint8_t* rxSecret, uint8_t* txSecret,
                       ngtcp2_crypto_aead_ctx* rxCtx, uint8_t* rxIv,
                       ngtcp2_crypto_aead_ctx* txCtx, uint8_t* txIv, const uint8_t* curRx,
                       const uint8_t* curTx, size_t secretLen, void* ud);
  static int getNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidLen, void* ud);
  static int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* ud, void*);
  static int streamOpen(ngtcp2_conn*, int64_t id, void* ud);
  static int streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*);
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*);
  static int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                             void*);
  static int extendMaxStreams(ngtcp2_conn*, uint64_t, void* ud);
};

}  // namespace aq
