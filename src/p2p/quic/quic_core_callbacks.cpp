// The connection core's callbacks from ngtcp2 and from BoringSSL's QUIC API.
#include "p2p/quic/quic_core_callbacks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "p2p/quic/quic_core.h"

namespace aq {
namespace {

// The casts check nothing, so the user data and the app data must each hold exactly a ConnCore
// pointer.
ConnCore* core(void* ud) { return static_cast<ConnCore*>(ud); }
ConnCore* core(SSL* ssl) { return static_cast<ConnCore*>(SSL_get_app_data(ssl)); }

// ngtcp2's decrypt callback has no user data: the connection that feeds a datagram
// names, for this thread, the key whose first successful use it waits for.
thread_local const void* tWatchedKey = nullptr;
thread_local bool tWatchedKeyOpened = false;

}  // namespace

// One key is watched per thread, so a second call replaces the first. The flag is cleared too, or
// an old success would count for the new key.
void CoreCallbacks::watchKey(const void* key) {
  tWatchedKey = key;
  tWatchedKeyOpened = false;
}

bool CoreCallbacks::watchedKeyOpened() {
  const bool opened = tWatchedKeyOpened;
  tWatchedKey = nullptr;
  tWatchedKeyOpened = false;
  return opened;
}

int CoreCallbacks::decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                           const ngtcp2_crypto_aead_ctx* ctx, const uint8_t* ciphertext,
                           size_t ciphertextLen, const uint8_t* nonce, size_t nonceLen,
                           const uint8_t* aad, size_t aadLen) {
  const int rv =
      cbDecrypt(dest, aead, ctx, ciphertext, ciphertextLen, nonce, nonceLen, aad, aadLen);
  // Only a successful decryption counts, so a damaged packet cannot pass for the peer's first one
  // under the new key. The match is on the handle's address, the one updateKey() stored, not on
  // key bytes.
  if (rv == 0 && tWatchedKey && ctx->native_handle == tWatchedKey) tWatchedKeyOpened = true;
  return rv;
}

// ---- BoringSSL -------------------------------------------------------------------------

int CoreCallbacks::setReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                                 const uint8_t* secret, size_t len) {
  return core(ssl)->setSecret(level, cipher, secret, len, false);
}
int CoreCallbacks::setWriteSecret(SSL* ssl, ssl_encryption_level_t level,
                                  const SSL_CIPHER* cipher, const uint8_t* secret, size_t len) {
  return core(ssl)->setSecret(level, cipher, secret, len, true);
}
int CoreCallbacks::addHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data,
                                    size_t len) {
  return ngtcp2_conn_submit_crypto_data(core(ssl)->conn_, toNgLevel(level), data, len) == 0 ? 1
                                                                                            : 0;
}
// Nothing is held back here: addHandshakeData() has already given the bytes to ngtcp2, and they
// leave with the next drain().
int CoreCallbacks::flushFlight(SSL*) { return 1; }
int CoreCallbacks::sendAlert(SSL* ssl, ssl_encryption_level_t, uint8_t alert) {
  ngtcp2_conn_set_tls_alert(core(ssl)->conn_, alert);
  return 1;
}

// The entries are positional and the two secret hooks have the same signature, so swapping them
// would compile and install each key in the wrong direction.
const SSL_QUIC_METHOD CoreCallbacks::kQuicMethod = {setReadSecret, setWriteSecret,
                                                    addHandshakeData, flushFlight, sendAlert};

// ---- ngtcp2 ----------------------------------------------------------------------------

int CoreCallbacks::clientInitial(ngtcp2_conn* conn, void* ud) {
  ConnCore* c = core(ud);
  if (!c->installInitial(ngtcp2_conn_get_dcid(conn))) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t buf[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof buf);
  // The parameters must be set before SSL_do_handshake(), because the ClientHello carries them. An
  // encoding longer than the 512 bytes comes back negative and fails the callback.
  if (n < 0 || SSL_set_quic_transport_params(c->ssl_, buf, static_cast<size_t>(n)) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  int rv = SSL_do_handshake(c->ssl_);
  if (rv <= 0) {
    int e = SSL_get_error(c->ssl_, rv);
    // WANT_READ is the normal outcome: the ClientHello has gone out through addHandshakeData() and
    // TLS now waits for the server's answer. On a real failure the text is kept in tlsError_,
    // since the return code says only that a callback failed.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      c->tlsError_ = sslErrorText();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int CoreCallbacks::recvClientInitial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* ud) {
  return core(ud)->installInitial(dcid) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int CoreCallbacks::recvCryptoData(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                     size_t len, void* ud) {
  return core(ud)->onCryptoData(level, data, len);
}

int CoreCallbacks::handshakeCompleted(ngtcp2_conn*, void* ud) {
  ConnCore* c = core(ud);
  // The flag is set before the events run, so that a caller woken by changed(), such as
  // connDial(), finds handshakeDone() true.
  c->handshakeDone_ = true;
  c->changed();
  if (c->ev_.handshakeDone) c->ev_.handshakeDone();
  return 0;
}

int CoreCallbacks::recvRetry(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* ud) {
  ConnCore* c = core(ud);
  c->afterRetry_ = true;
  // After a Retry the client addresses the server by the Retry's source id, and Initial keys
  // depend on that id, so the earlier ones no longer fit.
  return c->installInitial(&hd->scid) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int CoreCallbacks::versionNegotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* dcid,
                                      void* ud) {
  if (version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
  return installInitialKeys(conn, dcid, core(ud)->server_, version) ? 0
                                                                    : NGTCP2_ERR_CALLBACK_FAILURE;
}

int CoreCallbacks::updateKey(ngtcp2_conn*, uint8_t* rxSecret, uint8_t* txSecret,
                             ngtcp2_crypto_aead_ctx* rxCtx, uint8_t* rxIv,
                             ngtcp2_crypto_aead_ctx* txCtx, uint8_t* txIv, const uint8_t* curRx,
                             const uint8_t* curTx, size_t secretLen, void* ud) {
  ConnCore* c = core(ud);
  const int rv =
      updateKeys(c->suite_, rxSecret, txSecret, rxCtx, rxIv, txCtx, txIv, curRx, curTx, secretLen);
  // These keys are made ahead of time (at the handshake, then a while after each update);
  // the update is counted when the peer's first packet under them arrives (feed()).
  if (rv == 0) c->nextRxKey_ = rxCtx->native_handle;
  return rv;
}

int CoreCallbacks::getNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidLen, void* ud) {
  ConnCore* c = core(ud);
  RAND_bytes(cid->data, cidLen);
  cid->datalen = cidLen;
  RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // The length is passed explicitly because random bytes may include zeros, which would cut a C
  // string short.
  if (c->ev_.newCid) c->ev_.newCid(std::string(reinterpret_cast<char*>(cid->data), cidLen));
  return 0;
}

int CoreCallbacks::recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* ud, void*) {
  ConnCore* c = core(ud);
  auto st = c->remoteStream(id);
  if (!st || st->localClosed) {
    // Nobody reads this stream: give the credit back so the peer is not held up.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    // The connection's window is shared by all streams, so it needs the credit as well; without
    // it, discarded bytes would in time stall the other streams.
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // No credit is returned here; read() does that as the bytes are taken out, which bounds rbuf by
  // the window the peer was granted.
  st->rbuf.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->finRecv = true;
  c->changed();
  return 0;
}

int CoreCallbacks::streamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  core(ud)->remoteStream(id);
  return 0;
}

// Only bidirectional streams the peer opened return a slot. On a server, closing id 4 (opened by
// the client) returns one; id 5 (the server's own) and id 6 (one-way) do not.
int CoreCallbacks::streamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  ConnCore* c = core(ud);
  auto it = c->streams_.find(id);
  if (it != c->streams_.end()) {
    // Handles may still share this object after the table drops it: gone makes wantsSend() false
    // and streamWrite() fail, while rbuf is kept. The chunks can go because ngtcp2 no longer
    // points into a closed stream's data.
    it->second->gone = true;
    it->second->chunks.clear();
    c->streams_.erase(it);
  }
  // The peer may open another one in its place.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c->changed();
  return 0;
}

int CoreCallbacks::streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  ConnCore* c = core(ud);
  auto it = c->streams_.find(id);
  // The entry stays until streamClose(). Bytes already in rbuf are not delivered after this,
  // because streamRead() tests resetRecv before it reads.
  if (it != c->streams_.end()) it->second->resetRecv = true;
  c->changed();
  return 0;
}

int CoreCallbacks::ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnCore* c = core(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  StreamCore& st = *it->second;
  st.ackedOff = std::max(st.ackedOff, offset + len);
  // Drop whole pieces that are acknowledged and will not grow any more.
  while (st.chunks.size() > 1 || (!st.chunks.empty() && st.chunks.front().len == kChunk)) {
    // With pieces of 65536 and 1000 bytes and ackedOff at 66536, the first is dropped; the second
    // remains although acknowledged, being the last and not yet full.
    Chunk& f = st.chunks.front();
    if (f.offset + f.len > st.ackedOff) break;
    st.chunks.pop_front();
  }
  // Acknowledged bytes make room, which a blocked streamWrite() may be waiting for.
  c->changed();
  return 0;
}

int CoreCallbacks::extendMaxStreams(ngtcp2_conn*, uint64_t, void* ud) {
  // Wakes connOpenStream(), which waits after openStream() returned 0 for want of a slot.
  core(ud)->changed();
  return 0;
}

ngtcp2_callbacks CoreCallbacks::make(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = recvClientInitial;
  else
    cb.client_initial = clientInitial;
  cb.recv_crypto_data = recvCryptoData;
  cb.handshake_completed = handshakeCompleted;
  cb.encrypt = cbEncrypt;
  // The wrapper is installed, not cbDecrypt itself, or use of the watched key would never be
  // noticed.
  cb.decrypt = decrypt;
  cb.hp_mask = cbHpMask;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_open = streamOpen;
  cb.stream_close = streamClose;
  cb.recv_retry = recvRetry;
  cb.extend_max_local_streams_bidi = extendMaxStreams;
  cb.rand = cbRand;
  cb.get_new_connection_id = getNewCid;
  cb.update_key = updateKey;
  cb.stream_reset = streamReset;
  cb.delete_crypto_aead_ctx = cbDeleteAead;
  cb.delete_crypto_cipher_ctx = cbDeleteCipher;
  cb.get_path_challenge_data = cbPathChallenge;
  cb.version_negotiation = versionNegotiation;
  return cb;
}

}  // namespace aq
