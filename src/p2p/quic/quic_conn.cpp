// QUIC v1 connections on ngtcp2 0.12 with BoringSSL's QUIC API for TLS 1.3. The glue
// between the two (packet protection, header protection, key update, Retry) is our own,
// written from RFC 9001; ngtcp2's crypto helper library is not used.
//
// Threads: every connection has one loop thread that owns the socket reads (for a
// client) or its share of a listener's datagrams (for a server), the timers and all
// packet writes. Application threads call into ngtcp2 only under the connection's
// mutex and wake the loop through an eventfd; the loop holds the same mutex while it
// runs ngtcp2, so the library is never entered by two threads at once.
#include <fcntl.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/quic/quic_internal.h"

namespace aq {
namespace {

// The listener also passes this length when it parses short-header packets, which carry our id
// without its length. Ids of another size would no longer be found in byCid.
constexpr size_t kScidLen = 16;            // our connection ids
constexpr size_t kMaxPacket = 1452;        // the largest datagram we send
constexpr size_t kChunk = 64 * 1024;       // send buffer pieces
// A writer waits once this much is unacknowledged, which bounds the memory a slow peer can tie up:
// 4194304 bytes, or 64 full pieces of kChunk.
constexpr uint64_t kSendBufMax = 4 << 20;  // queued, unacknowledged bytes per stream
// "PUNCH", the longest punch message, has 5 bytes and so falls well below this.
constexpr size_t kMinPacket = 21;          // shorter datagrams are not QUIC (punch messages)

// Has to stay on the monotonic clock: ngtcp2's expiry times and the callers' deadlines are
// compared with it, and waitUntil hands the same numbers to steady_clock.
ngtcp2_tstamp nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * 1000000000ull +
         static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

// A null target is accepted and ignored. Text longer than the field is cut, with its terminating
// zero kept.
void setErr(agent_quic_error* e, int kind, const std::string& text) {
  if (!e) return;
  e->kind = kind;
  std::snprintf(e->text, sizeof e->text, "%s", text.c_str());
}

void debugLog(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

bool debugOn() {
  // The environment is looked at once, on the first call; later changes have no effect.
  static const bool on = std::getenv("AGENT_QUIC_DEBUG") != nullptr;
  return on;
}

// Same family, address and port.
bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  // An IPv4 address and its IPv6-mapped form count as different because their families differ.
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// ---- Packet protection glue ---------------------------------------------------------

enum class HpKind { Aes, ChaCha };
// Our own description of a header protection cipher. ngtcp2 carries a pointer to it as an opaque
// handle; newHp reads it to choose the algorithm and key size.
struct CipherInfo {
  HpKind kind;
  size_t keyLen;
};
const CipherInfo kHpAes128{HpKind::Aes, 16};
const CipherInfo kHpAes256{HpKind::Aes, 32};
const CipherInfo kHpChaCha{HpKind::ChaCha, 32};

// For AES the expanded schedule in aes is used; for ChaCha the mask is computed from the raw key,
// so both forms have a place here.
struct HpCtx {
  HpKind kind;
  AES_KEY aes;
  uint8_t key[32];
};

// One cipher suite as ngtcp2 sees it.
struct Suite {
  // The part handed to ngtcp2. The fields after it are typed views of the same algorithms, for our
  // own key derivation.
  ngtcp2_crypto_ctx ctx{};
  const EVP_AEAD* aead = nullptr;
  const EVP_MD* md = nullptr;
  const CipherInfo* hp = nullptr;
  size_t keyLen = 0;
};

// ngtcp2's handles are plain void pointers, hence the const_casts; the objects behind them are
// shared constants and must not be changed. The tag overhead set here is what cbEncrypt later adds
// to the output size.
void fillSuite(Suite& s, const EVP_AEAD* aead, const EVP_MD* md, const CipherInfo* hp,
               uint64_t maxEnc, uint64_t maxDecFail) {
  s.aead = aead;
  s.md = md;
  s.hp = hp;
  s.keyLen = EVP_AEAD_key_length(aead);
  s.ctx.aead.native_handle = const_cast<EVP_AEAD*>(aead);
  s.ctx.aead.max_overhead = EVP_AEAD_max_overhead(aead);
  s.ctx.md.native_handle = const_cast<EVP_MD*>(md);
  s.ctx.hp.native_handle = const_cast<CipherInfo*>(hp);
  s.ctx.max_encryption = maxEnc;
  s.ctx.max_decryption_failure = maxDecFail;
}

// RFC 9001 section 6.6: confidentiality and integrity limits.
bool suiteFor(uint16_t id, Suite& s) {
  // An unknown suite leaves s as it was and returns false, which makes setSecret refuse the secret
  // and so fails the handshake.
  switch (id) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      fillSuite(s, EVP_aead_aes_128_gcm(), EVP_sha256(), &kHpAes128, 1ull << 23, 1ull << 52);
      return true;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
      fillSuite(s, EVP_aead_aes_256_gcm(), EVP_sha384(), &kHpAes256, 1ull << 23, 1ull << 52);
      return true;
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      fillSuite(s, EVP_aead_chacha20_poly1305(), EVP_sha256(), &kHpChaCha, 1ull << 62, 1ull << 36);
      return true;
    default:
      return false;
  }
}

// Initial packets use AES-128-GCM with SHA-256 whatever suite TLS negotiates later, so this one is
// needed before any suite is known.
Suite initialSuite() {
  Suite s;
  suiteFor(0x1301, s);
  return s;
}

// Returns null on failure. The caller owns the context until a successful ngtcp2 install call
// takes it over; after that cbDeleteAead frees it.
EVP_AEAD_CTX* newAead(const EVP_AEAD* aead, const uint8_t* key, size_t keyLen) {
  return EVP_AEAD_CTX_new(aead, key, keyLen, EVP_AEAD_DEFAULT_TAG_LENGTH);
}

// Returns null when the AES key schedule cannot be made. Ownership moves to ngtcp2 as with
// newAead, and cbDeleteCipher is the matching release.
HpCtx* newHp(const CipherInfo* info, const uint8_t* key) {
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

// Sized for the largest suite. With AES-128-GCM the first 16 bytes of key and hp are filled and
// the rest stays unused.
struct Keys {
  uint8_t key[32];
  uint8_t iv[12];
  uint8_t hp[32];
};

// Expands one traffic secret into packet key, IV and header protection key, each under its own
// label. The lengths come from the suite, so s must already have been filled by suiteFor.
bool deriveKeys(const Suite& s, const uint8_t* secret, size_t secretLen, Keys& k) {
  return expandLabel(s.md, k.key, s.keyLen, secret, secretLen, "quic key") &&
         expandLabel(s.md, k.iv, sizeof k.iv, secret, secretLen, "quic iv") &&
         expandLabel(s.md, k.hp, s.hp->keyLen, secret, secretLen, "quic hp");
}

// The output is the ciphertext followed by the tag, so dest must have room for both: 1200 bytes of
// plaintext with a 16-byte tag give 1216. A failure here is reported as a callback failure, which
// ends the connection.
int cbEncrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
              const uint8_t* plaintext, size_t plaintextLen, const uint8_t* nonce, size_t nonceLen,
              const uint8_t* aad, size_t aadLen) {
  size_t outLen = 0;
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
    // Says that this packet did not authenticate, which ngtcp2 treats differently from a failed
    // callback: a damaged or forged packet must not end the connection.
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int cbHpMask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* ctx,
             const uint8_t* sample) {
  // The AES mask is one block encryption of the packet sample; the ChaCha mask is made by
  // chachaHpMask, whose non-zero result is turned into ngtcp2's error code.
  auto* h = static_cast<HpCtx*>(ctx->native_handle);
  if (h->kind == HpKind::Aes) {
    AES_encrypt(sample, dest, &h->aes);
    return 0;
  }
  return chachaHpMask(h->key, sample, dest) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Also called directly by our failure paths on contexts that may be only half made: freeing a null
// handle does nothing, and clearing the handle prevents a second free.
void cbDeleteAead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

void cbDeleteCipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
  delete static_cast<HpCtx*>(ctx->native_handle);
  ctx->native_handle = nullptr;
}

void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, len); }

int cbPathChallenge(ngtcp2_conn*, uint8_t* data, void*) {
  RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

// BoringSSL numbers its levels initial=0, early=1, handshake=2, application=3; ngtcp2
// initial=0, handshake=1, application=2, early=3.
ngtcp2_crypto_level toNgLevel(ssl_encryption_level_t l) {
  // A plain cast would mix the levels up: BoringSSL's handshake level, 2, is ngtcp2's application
  // level.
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

// Takes the oldest queued error, usually the cause, and clears the rest so that it is not blamed
// on a later TLS call. An empty queue gives the general text.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "TLS handshake failed";
  char buf[200];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("TLS handshake failed: ") + buf;
}

// ---- Streams and connections ---------------------------------------------------------

struct Chunk {
  std::unique_ptr<uint8_t[]> data;  // never moves: ngtcp2 keeps pointers until acknowledged
  // Bytes filled so far, at most kChunk. The offset after it is the stream position of the piece's
  // first byte.
  size_t len = 0;
  uint64_t offset = 0;
};

// State of one stream, shared by the connection's map and the application's handle and guarded by
// ConnCore::mu. For sending, ackedOff <= sentOff <= writeOff holds: after writing 100000 bytes,
// with 70000 sent and 65536 acknowledged, 30000 still wait to go out and 34464 count against
// kSendBufMax.
struct StreamCore {
  int64_t id = -1;
  // Receiving.
  std::string rbuf;
  // The start of the unread part of rbuf. Reading moves it forward instead of shifting the buffer
  // each time.
  size_t roff = 0;
  bool finRecv = false;
  bool resetRecv = false;
  // Sending: bytes [ackedOff, writeOff) are held in chunks; [sentOff, writeOff) wait.
  std::deque<Chunk> chunks;
  uint64_t writeOff = 0, sentOff = 0, ackedOff = 0;
  // finQueued is set when the application closes the stream, finSent once ngtcp2 has taken the end
  // mark into a packet.
  bool finQueued = false, finSent = false;
  // The application has closed its handle: reads and writes fail, and data that still arrives is
  // dropped with its credit returned.
  bool localClosed = false;
  bool gone = false;  // ngtcp2 closed the stream

  // A queued end mark counts even without data, otherwise closing an idle stream would never reach
  // the peer. A stream that ngtcp2 has closed must not be offered to it again.
  bool wantsSend() const { return !gone && (sentOff < writeOff || (finQueued && !finSent)); }
};

class ListenerCore;

// One connection, client or server. mu guards ngtcp2, TLS and stream state, and cv is notified
// whenever a waiting call might go on. Callbacks run with mu held and may then take the listener's
// mutex, so code that holds the listener's mutex must not lock mu.
class ConnCore {
 public:
  ~ConnCore();

  std::mutex mu;
  std::condition_variable cv;
  ngtcp2_conn* conn = nullptr;
  SSL* ssl = nullptr;
  bool server = false;
  // Belongs to whoever passed it in and is not closed here; server connections share the
  // listener's socket. wakeFd is the connection's own.
  int fd = -1;
  int wakeFd = -1;
  sockaddr_storage localSa{}, remoteSa{};
  socklen_t localLen = 0, remoteLen = 0;
  std::string alpn;
  uint64_t keepAliveNs = 0;

  // Streams known to ngtcp2. An entry goes when ngtcp2 closes the stream, while handles keep the
  // StreamCore alive for data not yet read.
  std::map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> acceptQ;
  Suite suite;
  bool suiteSet = false;
  // The parameters are asked for with more than one secret but must be decoded once.
  bool peerParamsDone = false;
  bool tlsDone = false;
  bool handshakeDone = false;
  bool afterRetry = false;
  std::string tlsError;
  uint64_t keyUpdates = 0;

  bool ended = false;
  // A copy of ended that the listener can test without mu; locking mu there would reverse the lock
  // order and could deadlock with a callback.
  std::atomic<bool> endedFlag{false};
  int endKind = 0;
  std::string endText;
  bool peerClosed = false, peerApp = false;
  uint64_t peerCode = 0;
  std::string peerReason;

  // Server side: datagrams handed over by the listener.
  struct Datagram {
    std::vector<uint8_t> data;
    sockaddr_storage from;
    socklen_t fromLen;
  };
  std::deque<Datagram> inbox;
  // Weak, because an accepted connection may outlive its listener.
  std::weak_ptr<ListenerCore> listener;
  std::vector<std::string> cids;
  // Guarded by the listener's mutex, not by mu. It keeps the listener from discarding a connection
  // that is waiting to be accepted.
  bool inAcceptQueue = false;

  std::thread loop;
  bool stopLoop = false;

  // The eventfd adds the writes up, so several wakes before the loop runs cost it one pass.
  // Callers need not hold mu.
  void wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
  }
  void startLoop() {
    loop = std::thread([this] { run(); });
  }
  // The flag is set under mu and the wake follows, so the loop sees it after its current pass. Do
  // not call this with mu held: the loop needs it to finish. A call from the loop itself skips the
  // join, as a thread cannot join itself.
  void stopThread() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopLoop = true;
    }
    wake();
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
  }

  // The first reason wins and later ones are ignored, so a close by the application after a reset
  // by the peer still reports the reset. It sends nothing; a close packet has to go out before
  // this call. The loop leaves once it sees ended.
  void endLocked(int kind, const std::string& text) {
    if (ended) return;
    ended = true;
    endedFlag = true;
    endKind = kind;
    endText = text;
    cv.notify_all();
  }
  // The error later calls report.
  void endError(agent_quic_error* err) const { setErr(err, endKind, endText); }

  bool installInitial(const ngtcp2_cid* dcid);
  int onCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len);
  bool decodePeerParams();
  int setSecret(ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                size_t len, bool write);
  void closeLocked(const ngtcp2_connection_close_error& ccerr);
  void closeWithLibError(int liberr);
  void readPacketLocked(const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromLen);
  void flushLocked();
  void sendPacket(const uint8_t* data, size_t len);
  std::shared_ptr<StreamCore> remoteStream(int64_t id);
  void run();
};

// The user pointer is the one given to ngtcp2 when the connection was made; the overload below
// finds the same object through the TLS session.
ConnCore* core(void* ud) { return static_cast<ConnCore*>(ud); }
ConnCore* core(SSL* ssl) { return static_cast<ConnCore*>(SSL_get_app_data(ssl)); }

// Reads the shared socket on one thread and sorts datagrams to connections by destination id; each
// connection then runs its own loop. A new connection sits in pending, is added to ready when its
// handshake completes, and leaves both when accepted.
class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
 public:
  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;
  int wakeFd = -1;
  agent_quic_config cfg{};
  std::string alpn;
  sockaddr_storage localSa{};
  socklen_t localLen = 0;
  // One connection has several entries: the id the client first chose, our own first id and those
  // issued later. The pointers are weak, so entries do not keep a connection alive and stale ones
  // are swept by run.
  std::map<std::string, std::weak_ptr<ConnCore>> byCid;
  // Holds the owning reference until the connection is accepted or found dead. Connections in
  // ready are still in here too.
  std::set<std::shared_ptr<ConnCore>> pending;
  std::deque<std::shared_ptr<ConnCore>> ready;
  bool closed = false;
  bool stop = false;
  std::thread thread;

  void addCid(const std::string& cid, const std::shared_ptr<ConnCore>& c) {
    std::lock_guard<std::mutex> lk(mu);
    byCid[cid] = c;
  }
  // A callback has only the raw pointer, so the owning reference is searched for: among pending
  // before the accept, and through another id of the same connection after it. If neither finds
  // it, the id is not registered.
  void addCid(const std::string& cid, ConnCore* c) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& p : pending)
      if (p.get() == c) {
        byCid[cid] = p;
        return;
      }
    for (auto& [k, w] : byCid)
      if (auto s = w.lock(); s && s.get() == c) {
        byCid[cid] = s;
        return;
      }
  }
  // Called when the handshake completes. The connection stays in pending so that listenerClose can
  // still find it; after a close it is not offered for acceptance any more.
  void onReady(ConnCore* c) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (it->get() == c) {
        if (!closed) {
          ready.push_back(*it);
          c->inAcceptQueue = true;
        }
        cv.notify_all();
        return;
      }
  }
  void run();
  void newConnection(const uint8_t* data, size_t len, const sockaddr_storage& from,
                     socklen_t fromLen, const ngtcp2_pkt_hd& hd);
};

// ---- TLS -----------------------------------------------------------------------------

int quicSetReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                      const uint8_t* secret, size_t len) {
  return core(ssl)->setSecret(level, cipher, secret, len, false);
}
int quicSetWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                       const uint8_t* secret, size_t len) {
  return core(ssl)->setSecret(level, cipher, secret, len, true);
}
// The two libraries disagree on results: ngtcp2 returns 0 for success, BoringSSL expects 1.
int quicAddHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t len) {
  return ngtcp2_conn_submit_crypto_data(core(ssl)->conn, toNgLevel(level), data, len) == 0 ? 1 : 0;
}
// Nothing to do: the handshake bytes already lie with ngtcp2, and flushLocked puts them into
// packets after the callback has returned.
int quicFlushFlight(SSL*) { return 1; }
// The alert is only stored; closeWithLibError later puts it into the close packet.
int quicSendAlert(SSL* ssl, ssl_encryption_level_t, uint8_t alert) {
  ngtcp2_conn_set_tls_alert(core(ssl)->conn, alert);
  return 1;
}

const SSL_QUIC_METHOD kQuicMethod = {quicSetReadSecret, quicSetWriteSecret, quicAddHandshakeData,
                                     quicFlushFlight, quicSendAlert};

// The server picks our one protocol identifier or ends the handshake.
int alpnSelect(SSL* ssl, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen,
               void*) {
  // The list is a row of names, each after its length byte. Looking for "c" in 2,a,b,1,c: at i=0
  // the length 2 does not match, i moves to 3, and the length 1 with "c" does. A length that runs
  // past the end stops the walk.
  const std::string& want = core(ssl)->alpn;
  for (unsigned i = 0; i < inLen;) {
    unsigned n = in[i];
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
  // QUIC needs TLS 1.3, so both ends of the version range are pinned to it.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // The direct path authenticates the box by the broker exchange, not by certificates.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Only a server presents a certificate and picks the protocol; a client offers its name per
  // session in connDial.
  if (server) {
    Identity& id = identity();
    if (!id.ok || SSL_CTX_use_certificate(ctx, id.cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, id.key) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, nullptr);
  }
  return ctx;
}

// Made once and shared by the client sessions for the life of the process; the function-local
// static makes the first call thread-safe. serverCtx works the same way.
SSL_CTX* clientCtx() {
  static SSL_CTX* ctx = makeCtx(false);
  return ctx;
}
SSL_CTX* serverCtx() {
  static SSL_CTX* ctx = makeCtx(true);
  return ctx;
}

// ---- ConnCore ------------------------------------------------------------------------

ConnCore::~ConnCore() {
  // The loop thread uses conn and ssl, so it must have stopped before they are freed. The socket
  // fd is left to its owner.
  if (loop.joinable()) {
    stopThread();
  }
  if (conn) ngtcp2_conn_del(conn);
  if (ssl) SSL_free(ssl);
  if (wakeFd >= 0) ::close(wakeFd);
}

// Derives both sides' Initial keys from the destination id of the client's first packet and
// installs them. After a Retry it runs again with the server's new id, since the old keys no
// longer match.
bool ConnCore::installInitial(const ngtcp2_cid* dcid) {
  uint8_t secrets[2][32], keys[2][16], ivs[2][12], hps[2][16];
  for (int side = 0; side < 2; ++side)
    if (initialKeys(dcid->data, dcid->datalen, side, secrets[side], keys[side], ivs[side],
                    hps[side]) != 0)
      return false;
  Suite s = initialSuite();
  ngtcp2_conn_set_initial_crypto_ctx(conn, &s.ctx);
  // Index 0 holds the client's keys and index 1 the server's, so a server receives with 0 and
  // sends with 1, and a client the other way round.
  const int rx = server ? 0 : 1, tx = server ? 1 : 0;
  ngtcp2_crypto_aead_ctx rxA{newAead(s.aead, keys[rx], 16)}, txA{newAead(s.aead, keys[tx], 16)};
  ngtcp2_crypto_cipher_ctx rxH{newHp(s.hp, hps[rx])}, txH{newHp(s.hp, hps[tx])};
  if (!rxA.native_handle || !txA.native_handle || !rxH.native_handle || !txH.native_handle ||
      ngtcp2_conn_install_initial_key(conn, &rxA, ivs[rx], &rxH, &txA, ivs[tx], &txH, 12) != 0) {
    // ngtcp2 takes the contexts over only on success; on this path they are still ours to free.
    cbDeleteAead(nullptr, &rxA, nullptr);
    cbDeleteAead(nullptr, &txA, nullptr);
    cbDeleteCipher(nullptr, &rxH, nullptr);
    cbDeleteCipher(nullptr, &txH, nullptr);
    return false;
  }
  return true;
}

// Hands the peer's parameters from TLS to ngtcp2. Missing or malformed ones leave a text in
// tlsError, which is what the application then sees instead of a general handshake failure.
bool ConnCore::decodePeerParams() {
  if (peerParamsDone) return true;
  const uint8_t* p = nullptr;
  size_t n = 0;
  SSL_get_peer_quic_transport_params(ssl, &p, &n);
  if (n == 0) {
    tlsError = "the peer sent no QUIC transport parameters";
    return false;
  }
  int rv = ngtcp2_conn_decode_remote_transport_params(conn, p, n);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(conn, rv);
    tlsError = std::string("bad QUIC transport parameters: ") + ngtcp2_strerror(rv);
    return false;
  }
  peerParamsDone = true;
  return true;
}

// BoringSSL calls this for each new traffic secret. The first one fixes the suite, then packet, IV
// and header keys are derived and installed for one direction. Returns 1 or 0 as BoringSSL
// expects, and 0 fails the handshake. The peer's parameters have to be decoded before the keys
// that rely on them are used.
int ConnCore::setSecret(ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                        const uint8_t* secret, size_t len, bool write) {
  if (level == ssl_encryption_early_data) return 1;  // no 0-RTT on this path
  if (!suiteSet) {
    if (!suiteFor(SSL_CIPHER_get_protocol_id(cipher), suite)) return 0;
    ngtcp2_conn_set_crypto_ctx(conn, &suite.ctx);
    suiteSet = true;
  }
  Keys k{};
  if (!deriveKeys(suite, secret, len, k)) return 0;
  ngtcp2_crypto_aead_ctx a{newAead(suite.aead, k.key, suite.keyLen)};
  ngtcp2_crypto_cipher_ctx h{newHp(suite.hp, k.hp)};
  // Frees the contexts on paths where ngtcp2 has not taken them.
  auto fail = [&] {
    cbDeleteAead(nullptr, &a, nullptr);
    cbDeleteCipher(nullptr, &h, nullptr);
    return 0;
  };
  if (!a.native_handle || !h.native_handle) return fail();
  int rv;
  if (level == ssl_encryption_handshake) {
    // The server has the client's parameters (ClientHello) by its first handshake secret.
    if (server && !decodePeerParams()) return fail();
    rv = write ? ngtcp2_conn_install_tx_handshake_key(conn, &a, k.iv, sizeof k.iv, &h)
               : ngtcp2_conn_install_rx_handshake_key(conn, &a, k.iv, sizeof k.iv, &h);
    if (rv != 0) return fail();
    if (write && server) {
      // Only now does ngtcp2 fill in initial_source_connection_id: send the parameters
      // again so that EncryptedExtensions carries it.
      uint8_t buf[512];
      // The keys are installed by now and belong to ngtcp2, so a failure returns 0 directly; fail
      // would free them a second time.
      ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof buf);
      if (n < 0 || SSL_set_quic_transport_params(ssl, buf, static_cast<size_t>(n)) != 1) return 0;
    }
    return 1;
  }
  // Application keys. The client has EncryptedExtensions by its first one.
  if (!server && !decodePeerParams()) return fail();
  // Unlike the handshake keys, these calls also pass the secret, which ngtcp2 needs to derive
  // later keys through cbUpdateKey.
  rv = write ? ngtcp2_conn_install_tx_key(conn, secret, len, &a, k.iv, sizeof k.iv, &h)
             : ngtcp2_conn_install_rx_key(conn, secret, len, &a, k.iv, sizeof k.iv, &h);
  if (rv != 0) return fail();
  return 1;
}

// Feeds received handshake bytes to TLS and moves it on. Wanting more input is the normal state
// between flights and counts as success. Once the handshake is done, further bytes such as session
// tickets go to the post-handshake function.
int ConnCore::onCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
  if (SSL_provide_quic_data(ssl, toSslLevel(level), data, len) != 1) {
    tlsError = sslErrorText();
    return NGTCP2_ERR_CRYPTO;
  }
  if (!tlsDone) {
    int rv = SSL_do_handshake(ssl);
    if (rv <= 0) {
      int e = SSL_get_error(ssl, rv);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
      // decodePeerParams may have left a more exact text while TLS was running; it is kept. In the
      // same way an error stored in ngtcp2 is preferred to the general code.
      if (tlsError.empty()) tlsError = sslErrorText();
      if (int liberr = ngtcp2_conn_get_tls_error(conn)) return liberr;
      return NGTCP2_ERR_CRYPTO;
    }
    const uint8_t* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    // A server that ignores the protocol offer leaves protoLen at 0, which fails here because our
    // name has at least 1 byte. Such a peer must not be used.
    if (protoLen != alpn.size() || std::memcmp(proto, alpn.data(), protoLen) != 0) {
      tlsError = "the peer did not agree on the application protocol";
      ngtcp2_conn_set_tls_alert(conn, SSL_AD_NO_APPLICATION_PROTOCOL);
      return NGTCP2_ERR_CRYPTO;
    }
    // The flag sends later data to the post-handshake branch, and the next call tells ngtcp2 that
    // TLS is finished, which it cannot see for itself.
    tlsDone = true;
    ngtcp2_conn_handshake_completed(conn);
    return 0;
  }
  if (SSL_process_quic_post_handshake(ssl) != 1) {
    tlsError = sslErrorText();
    return NGTCP2_ERR_CRYPTO;
  }
  return 0;
}

// Tries twice. A full socket buffer is waited on for up to 20 ms; if that does not help, the
// packet is given up and retransmission makes up for it. The caller holds mu meanwhile, so the
// wait has to stay short.
void ConnCore::sendPacket(const uint8_t* data, size_t len) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n =
        ::sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&remoteSa), remoteLen);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // lost: QUIC recovers
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
}

// Builds and sends one close packet. It does not mark the connection as ended; callers do that
// next with endLocked. The order matters, as this returns at once for an ended connection and the
// peer would then hear nothing.
void ConnCore::closeLocked(const ngtcp2_connection_close_error& ccerr) {
  if (ended || !conn) return;
  // In these periods one side has already closed, so no further close packet is made.
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, nowNs());
  if (n > 0) sendPacket(buf, static_cast<size_t>(n));
}

// Tells the peer about an ngtcp2 failure and then ends the connection locally. TLS failures carry
// the stored alert, or 80 if none was stored. A text in tlsError makes the local error a TLS error
// even when the library's code is a different one.
void ConnCore::closeWithLibError(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert ? alert : 80, nullptr,
                                                                0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  closeLocked(ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO || !tlsError.empty())
    endLocked(AGENT_QUIC_E_TLS, tlsError.empty() ? "TLS handshake failed" : tlsError);
  else
    endLocked(AGENT_QUIC_E_OTHER, std::string("QUIC connection error: ") + ngtcp2_strerror(liberr));
}

// Passes one datagram to ngtcp2, which runs the callbacks from inside this call, and turns its
// result into connection state. Discarded packets and those arriving while closing change nothing.
void ConnCore::readPacketLocked(const uint8_t* data, size_t len, const sockaddr* from,
                                socklen_t fromLen) {
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&localSa), localLen},
                   {const_cast<sockaddr*>(from), fromLen},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, nowNs());
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_CLOSING:
      return;
    // The peer has closed. With code 0 and the reason "listener closed" from an application close,
    // the text becomes "Application error 0x0 (remote): listener closed".
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      peerClosed = true;
      peerApp = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      peerCode = ccerr.error_code;
      peerReason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      char text[200];
      std::snprintf(text, sizeof text, "%s error 0x%llx (remote)%s%s",
                    peerApp ? "Application" : "Transport",
                    static_cast<unsigned long long>(peerCode), peerReason.empty() ? "" : ": ",
                    peerReason.c_str());
      endLocked(AGENT_QUIC_E_RESET, text);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      endLocked(AGENT_QUIC_E_OTHER, "QUIC connection dropped");
      return;
    default:
      closeWithLibError(rv);
      return;
  }
}

// Finds a stream or, for a peer's bidirectional one seen for the first time, creates it and queues
// it for connAcceptStream. Asking again for the same id does not queue it twice. Returns null for
// our own streams that are already gone and for unidirectional ones.
std::shared_ptr<StreamCore> ConnCore::remoteStream(int64_t id) {
  auto it = streams.find(id);
  if (it != streams.end()) return it->second;
  if (ngtcp2_conn_is_local_stream(conn, id) || !ngtcp2_is_bidi_stream(id)) return nullptr;
  auto st = std::make_shared<StreamCore>();
  st->id = id;
  streams[id] = st;
  acceptQ.push_back(st);
  cv.notify_all();
  return st;
}

// Writes what ngtcp2 has to send, such as acknowledgements, handshake data and retransmissions,
// together with waiting stream data. Small writes from several streams can share one packet: the
// MORE flag lets ngtcp2 keep a packet open until it is full or no stream has anything left.
void ConnCore::flushLocked() {
  if (ended) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = nowNs();
  std::set<int64_t> skip;  // streams that cannot send more in this pass
  // Takes the lowest stream id with something to send. Null makes the next write go without stream
  // data, which also finishes a packet that is still open.
  auto nextStream = [&]() -> StreamCore* {
    for (auto& [id, st] : streams)
      if (st->wantsSend() && !skip.count(id)) return st.get();
    return nullptr;
  };
  // Packets are counted, not rounds, and a pass ends after 512 so that the mutex is released now
  // and then for the application.
  for (int packets = 0; packets < 512;) {
    StreamCore* st = nextStream();
    ngtcp2_vec vec[4];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (st) {
      sid = st->id;
      uint64_t off = st->sentOff;
      // Gathers up to four pieces from sentOff on. With sentOff 70000 and full pieces, the first
      // (0 to 65536) is skipped and the second starts 4464 bytes in, leaving 61072 bytes of it.
      for (auto& c : st->chunks) {
        if (nvec == 4) break;
        if (c.offset + c.len <= off) continue;
        size_t from = static_cast<size_t>(off - c.offset);
        vec[nvec].base = c.data.get() + from;
        vec[nvec].len = c.len - from;
        off += vec[nvec].len;
        ++nvec;
      }
      // The end mark may go along only when the gathered pieces reach the last written byte; with
      // more than four pieces waiting it has to wait for a later round.
      if (st->finQueued && off == st->writeOff) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &datalen,
                                               flags, sid, nvec ? vec : nullptr, nvec, ts);
    // Counted before n is checked, because data is also accepted when the call returns WRITE_MORE;
    // otherwise the same bytes would be offered again. A datalen of 0 is valid for a bare end
    // mark, and -1 means nothing was taken.
    if (st && datalen >= 0) {
      st->sentOff += static_cast<uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sentOff == st->writeOff) st->finSent = true;
    }
    if (n < 0) {
      // The packet still has room; the next round adds to the same buffer, which must not be
      // touched in between.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // These errors concern one stream, for instance a used-up flow control window. The stream is
      // left out for this pass so that it does not hold up the others or loop forever.
      if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                 n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        skip.insert(sid);
        continue;
      }
      closeWithLibError(static_cast<int>(n));
      return;
    }
    // Nothing left to send, or congestion control and pacing allow no more now; ngtcp2's expiry
    // time brings the loop back.
    if (n == 0) break;
    sendPacket(buf, static_cast<size_t>(n));
    ++packets;
  }
  // Gives ngtcp2 the time of this burst, from which it paces the next one.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// The connection's thread. Each pass waits for a wake, a datagram or ngtcp2's next timer, reads
// input, handles expired timers and then flushes. mu is held throughout except during the wait,
// which is when application calls get in.
void ConnCore::run() {
  std::unique_lock<std::mutex> lk(mu);
  if (!server) flushLocked();  // the client's first flight; a server waits for the peer's
  std::vector<uint8_t> buf(65536);
  while (!stopLoop && !ended) {
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
    ngtcp2_tstamp now = nowNs();
    timespec wait{};
    timespec* waitp = nullptr;
    if (exp != UINT64_MAX) {
      // A timer already due gives a zero wait. Otherwise the gap is split: 1500000000 ns becomes 1
      // s and 500000000 ns. Without any timer the wait has no limit.
      const ngtcp2_tstamp d = exp <= now ? 0 : exp - now;
      wait.tv_sec = static_cast<time_t>(d / 1000000000ull);
      wait.tv_nsec = static_cast<long>(d % 1000000000ull);
      waitp = &wait;
    }
    // Waiting with the mutex held would shut out the calls that are meant to wake the loop.
    lk.unlock();
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    ::ppoll(fds, server ? 1 : 2, waitp, nullptr);
    lk.lock();
    // The state may have changed during the wait, so it is tested again before ngtcp2 is used.
    if (stopLoop || ended) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wakeFd, &v, sizeof v);
      (void)r;
    }
    if (!server) {
      // At most 64 datagrams per pass, so that timers and acknowledgements are not starved by a
      // steady stream of input.
      for (int i = 0; i < 64 && !ended; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) break;
        // Only the box's address speaks QUIC to us; short datagrams are punch leftovers.
        if (static_cast<size_t>(n) < kMinPacket || !sameAddr(from, remoteSa)) continue;
        readPacketLocked(buf.data(), static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&from),
                         fromLen);
      }
    } else {
      std::deque<Datagram> batch;
      // Takes the whole inbox at once, leaving an empty one for the listener. Datagrams behind one
      // that ends the connection are dropped.
      batch.swap(inbox);
      for (auto& d : batch) {
        if (ended) break;
        readPacketLocked(d.data.data(), d.data.size(), reinterpret_cast<sockaddr*>(&d.from),
                         d.fromLen);
      }
    }
    if (ended) break;
    now = nowNs();
    // Reading may have moved the timer, so it is asked for again. Idle and handshake timeouts end
    // the connection without a close packet.
    if (ngtcp2_conn_get_expiry(conn) <= now) {
      int rv = ngtcp2_conn_handle_expiry(conn, now);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        endLocked(AGENT_QUIC_E_TIMEOUT, "timeout: no recent network activity");
        break;
      }
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        endLocked(AGENT_QUIC_E_TIMEOUT, "timeout: handshake did not complete in time");
        break;
      }
      if (rv != 0) {
        closeWithLibError(rv);
        break;
      }
    }
    // Sends what this pass has caused: acknowledgements, window updates from reads, and data
    // queued by writers that woke the loop.
    flushLocked();
    cv.notify_all();
  }
  cv.notify_all();
}

// ---- Callbacks -----------------------------------------------------------------------

int cbClientInitial(ngtcp2_conn* conn, void* ud) {
  ConnCore* c = core(ud);
  if (!c->installInitial(ngtcp2_conn_get_dcid(conn))) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t buf[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof buf);
  if (n < 0 || SSL_set_quic_transport_params(c->ssl, buf, static_cast<size_t>(n)) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  int rv = SSL_do_handshake(c->ssl);
  if (rv <= 0) {
    int e = SSL_get_error(c->ssl, rv);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      c->tlsError = sslErrorText();
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  return 0;
}

int cbRecvClientInitial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* ud) {
  return core(ud)->installInitial(dcid) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int cbRecvCryptoData(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                     size_t len, void* ud) {
  return core(ud)->onCryptoData(level, data, len);
}

// Releases the caller in connDial on a client; on a server it offers the connection for
// acceptance. This takes the listener's mutex while mu is held, which is the permitted order.
int cbHandshakeCompleted(ngtcp2_conn*, void* ud) {
  ConnCore* c = core(ud);
  c->handshakeDone = true;
  c->cv.notify_all();
  if (c->server)
    if (auto l = c->listener.lock()) l->onReady(c);
  return 0;
}

int cbRecvRetry(ngtcp2_conn*, const ngtcp2_pkt_hd* hd, void* ud) {
  ConnCore* c = core(ud);
  c->afterRetry = true;
  return c->installInitial(&hd->scid) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Installs a second set of Initial keys for a version agreed by negotiation. Version 1 is the only
// one accepted, since the key derivation here is version 1's. Failure leaves the contexts with us,
// as in installInitial.
int cbVersionNegotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* dcid, void* ud) {
  ConnCore* c = core(ud);
  if (version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t secrets[2][32], keys[2][16], ivs[2][12], hps[2][16];
  for (int side = 0; side < 2; ++side)
    if (initialKeys(dcid->data, dcid->datalen, side, secrets[side], keys[side], ivs[side],
                    hps[side]) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
  Suite s = initialSuite();
  const int rx = c->server ? 0 : 1, tx = c->server ? 1 : 0;
  ngtcp2_crypto_aead_ctx rxA{newAead(s.aead, keys[rx], 16)}, txA{newAead(s.aead, keys[tx], 16)};
  ngtcp2_crypto_cipher_ctx rxH{newHp(s.hp, hps[rx])}, txH{newHp(s.hp, hps[tx])};
  if (ngtcp2_conn_install_vneg_initial_key(conn, version, &rxA, ivs[rx], &rxH, &txA, ivs[tx], &txH,
                                           12) != 0) {
    cbDeleteAead(nullptr, &rxA, nullptr);
    cbDeleteAead(nullptr, &txA, nullptr);
    cbDeleteCipher(nullptr, &rxH, nullptr);
    cbDeleteCipher(nullptr, &txH, nullptr);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// Derives the next generation of secrets, packet keys and IVs for both directions. The header
// protection keys are left alone, as a key update does not change them. The counter at the end
// counts successful runs of this callback.
int cbUpdateKey(ngtcp2_conn*, uint8_t* rxSecret, uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxCtx,
                uint8_t* rxIv, ngtcp2_crypto_aead_ctx* txCtx, uint8_t* txIv, const uint8_t* curRx,
                const uint8_t* curTx, size_t secretLen, void* ud) {
  ConnCore* c = core(ud);
  const Suite& s = c->suite;
  const int sha384 = s.md == EVP_sha384();
  if (keyUpdateSecret(sha384, curRx, secretLen, rxSecret) != 0 ||
      keyUpdateSecret(sha384, curTx, secretLen, txSecret) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t rxKey[32], txKey[32];
  if (!expandLabel(s.md, rxKey, s.keyLen, rxSecret, secretLen, "quic key") ||
      !expandLabel(s.md, rxIv, 12, rxSecret, secretLen, "quic iv") ||
      !expandLabel(s.md, txKey, s.keyLen, txSecret, secretLen, "quic key") ||
      !expandLabel(s.md, txIv, 12, txSecret, secretLen, "quic iv"))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  rxCtx->native_handle = newAead(s.aead, rxKey, s.keyLen);
  txCtx->native_handle = newAead(s.aead, txKey, s.keyLen);
  if (!rxCtx->native_handle || !txCtx->native_handle) {
    cbDeleteAead(nullptr, rxCtx, nullptr);
    cbDeleteAead(nullptr, txCtx, nullptr);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ++c->keyUpdates;
  return 0;
}

// Makes a random connection id with its reset token. A server also registers the id with the
// listener before the peer can use it; otherwise packets sent to it would match no connection. A
// client needs no table because its socket serves one connection.
int cbGetNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidLen, void* ud) {
  ConnCore* c = core(ud);
  RAND_bytes(cid->data, cidLen);
  cid->datalen = cidLen;
  RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (c->server)
    if (auto l = c->listener.lock())
      l->addCid(std::string(reinterpret_cast<char*>(cid->data), cidLen), c);
  return 0;
}

int cbRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t len, void* ud, void*) {
  ConnCore* c = core(ud);
  auto st = c->remoteStream(id);
  if (!st || st->localClosed) {
    // Nobody reads this stream: give the credit back so the peer is not held up.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // No credit is returned here: the window opens again when streamRead takes the data, so an
  // application that reads slowly holds the peer back.
  st->rbuf.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->finRecv = true;
  c->cv.notify_all();
  return 0;
}

// Makes the stream acceptable as soon as it opens; the data callback then finds it already in the
// map.
int cbStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  core(ud)->remoteStream(id);
  return 0;
}

// The stream is finished in both directions. Its send pieces can go because ngtcp2 no longer
// refers to them, while rbuf stays, so a handle can still read what has arrived. Writers waiting
// on the stream wake up and see gone.
int cbStreamClose(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  ConnCore* c = core(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    it->second->gone = true;
    it->second->chunks.clear();
    c->streams.erase(it);
  }
  // The peer may open another one in its place.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c->cv.notify_all();
  return 0;
}

// Only the receiving side is marked. A reader gets the reset error even if unread data is still
// buffered, because streamRead tests this flag first.
int cbStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  ConnCore* c = core(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) it->second->resetRecv = true;
  c->cv.notify_all();
  return 0;
}

// Moves ackedOff forward, frees pieces and wakes writers waiting for room. With a full piece and
// one of 10 bytes, an acknowledgement up to 65536 frees the first and keeps the second. A single
// piece that is not full is kept, as streamWrite still appends to it.
int cbAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnCore* c = core(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  StreamCore& st = *it->second;
  st.ackedOff = std::max(st.ackedOff, offset + len);
  // Drop whole pieces that are acknowledged and will not grow any more.
  while (st.chunks.size() > 1 || (!st.chunks.empty() && st.chunks.front().len == kChunk)) {
    Chunk& f = st.chunks.front();
    if (f.offset + f.len > st.ackedOff) break;
    st.chunks.pop_front();
  }
  c->cv.notify_all();
  return 0;
}

// The peer allows more streams, so calls waiting in connOpenStream look again.
int cbExtendMaxStreams(ngtcp2_conn*, uint64_t, void* ud) {
  core(ud)->cv.notify_all();
  return 0;
}

// Those callbacks that use a ConnCore run inside ngtcp2 calls made under mu, so they use its
// fields without locking and must not lock mu themselves. Client and server differ only in which
// initial callback is set.
ngtcp2_callbacks makeCallbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = cbRecvClientInitial;
  else
    cb.client_initial = cbClientInitial;
  cb.recv_crypto_data = cbRecvCryptoData;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.encrypt = cbEncrypt;
  cb.decrypt = cbDecrypt;
  cb.hp_mask = cbHpMask;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAckedStreamData;
  cb.stream_open = cbStreamOpen;
  cb.stream_close = cbStreamClose;
  cb.recv_retry = cbRecvRetry;
  cb.extend_max_local_streams_bidi = cbExtendMaxStreams;
  cb.rand = cbRand;
  cb.get_new_connection_id = cbGetNewCid;
  cb.update_key = cbUpdateKey;
  cb.stream_reset = cbStreamReset;
  cb.delete_crypto_aead_ctx = cbDeleteAead;
  cb.delete_crypto_cipher_ctx = cbDeleteCipher;
  cb.get_path_challenge_data = cbPathChallenge;
  cb.version_negotiation = cbVersionNegotiation;
  return cb;
}

// The configuration gives times in milliseconds, while ngtcp2 counts in nanoseconds. The start
// time has to come from nowNs, like the timestamps passed in later.
void fillSettings(ngtcp2_settings& s, const agent_quic_config& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = nowNs();
  // The default estimate (333 ms) delays the first flights on fast paths.
  s.initial_rtt = 50 * NGTCP2_MILLISECONDS;
  s.handshake_timeout = cfg.handshake_timeout_ms * NGTCP2_MILLISECONDS;
  s.max_stream_window = cfg.max_stream_window;
  s.max_window = cfg.max_conn_window;
  s.max_tx_udp_payload_size = kMaxPacket;
  if (debugOn()) s.log_printf = debugLog;
}

// The limits we announce to the peer, that is, how much it may send and how many streams it may
// open before we grant more. A server must also set original_dcid afterwards, which only it knows.
void fillParams(ngtcp2_transport_params& p, const agent_quic_config& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_window;
  p.initial_max_stream_data_uni = cfg.stream_window;
  p.initial_max_data = cfg.conn_window;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = cfg.max_streams_uni;
  p.max_idle_timeout = cfg.idle_timeout_ms * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
}

// The upper bound of 255 matters: the protocol name is sent after a single length byte.
bool configOk(const agent_quic_config* cfg, agent_quic_error* err) {
  if (!cfg || !cfg->alpn || cfg->alpn_len == 0 || cfg->alpn_len > 255) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC application protocol must be 1 to 255 bytes");
    return false;
  }
  return true;
}

int makeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Asks for 4 MiB each way to absorb bursts. The system may grant less, and the results are ignored
// because the connection works with smaller buffers too.
void growBuffers(int fd) {
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The deadline is an absolute monotonic time in nanoseconds, and 0 means no limit. True means only
// that the wait ended, perhaps by the timeout or without cause, so callers loop and test their
// condition again; the next call then returns false if the time is up.
bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t deadline) {
  if (deadline == 0) {
    cv.wait(lk);
    return true;
  }
  if (nowNs() >= static_cast<ngtcp2_tstamp>(deadline)) return false;
  cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  return true;
}

}  // namespace
}  // namespace aq

// ---- Handles -------------------------------------------------------------------------

struct agent_quic_conn {
  // Handles share ownership, so a stream handle stays usable after connFree: its calls then report
  // the connection's end instead of touching freed memory.
  std::shared_ptr<aq::ConnCore> core;
};
struct agent_quic_stream {
  std::shared_ptr<aq::ConnCore> core;
  std::shared_ptr<aq::StreamCore> st;
};
struct agent_quic_listener {
  // Held by shared_ptr because connections keep a weak reference to the listener, which
  // newConnection obtains through weak_from_this.
  std::shared_ptr<aq::ListenerCore> core;
};

namespace aq {
namespace {

// Sets up a server connection from a client's first Initial packet and starts its loop. A failure
// on the way just returns: nothing has been registered by then, and the destructor releases what
// was made, so the client has to try again.
void ListenerCore::newConnection(const uint8_t* data, size_t len, const sockaddr_storage& from,
                                 socklen_t fromLen, const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnCore>();
  c->server = true;
  c->fd = fd;
  c->wakeFd = makeWakeFd();
  c->localSa = localSa;
  c->localLen = localLen;
  c->remoteSa = from;
  c->remoteLen = fromLen;
  c->alpn = alpn;
  c->listener = weak_from_this();
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  RAND_bytes(scid.data, kScidLen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->localSa), c->localLen},
                   {reinterpret_cast<sockaddr*>(&c->remoteSa), c->remoteLen},
                   nullptr};
  ngtcp2_settings s;
  fillSettings(s, cfg);
  ngtcp2_transport_params p;
  fillParams(p, cfg);
  // The client checks this id in our transport parameters against the one it first used; leaving
  // it out would fail the handshake.
  p.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = makeCallbacks(true);
  if (c->wakeFd < 0 || ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s,
                                              &p, nullptr, c.get()) != 0)
    return;
  c->ssl = SSL_new(serverCtx());
  if (!c->ssl) return;
  SSL_set_app_data(c->ssl, c.get());
  SSL_set_accept_state(c->ssl);
  SSL_set_quic_method(c->ssl, &kQuicMethod);
  SSL_set_quic_use_legacy_codepoint(c->ssl, 0);
  {
    uint8_t buf[512];
    ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn, buf, sizeof buf);
    if (n < 0 || SSL_set_quic_transport_params(c->ssl, buf, static_cast<size_t>(n)) != 1) return;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->ssl);
  if (cfg.keep_alive_ms)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, cfg.keep_alive_ms * NGTCP2_MILLISECONDS);
  {
    std::lock_guard<std::mutex> lk(mu);
    // Registered before the loop starts, because a callback may ask for new ids at once and addCid
    // looks here. The client's own first id is entered as well, since it keeps using that one
    // until our reply arrives.
    pending.insert(c);
    byCid[std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)] = c;
    byCid[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] = c;
  }
  ConnCore::Datagram d{std::vector<uint8_t>(data, data + len), from, fromLen};
  // No lock is needed yet: the loop is not running, and the inbox is filled by this same listener
  // thread.
  c->inbox.push_back(std::move(d));
  c->startLoop();
  c->wake();
}

// The listener's thread. It sorts incoming datagrams, starts connections for valid Initial packets
// and clears away dead ones. The wait is limited to 200 ms so that the clearing also happens on a
// quiet socket.
void ListenerCore::run() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(fds, 2, 200);
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stop) break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = ::read(wakeFd, &v, sizeof v);
      (void)r;
    }
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) break;
      if (static_cast<size_t>(n) < kMinPacket) continue;
      ngtcp2_version_cid vc{};
      // Packets that cannot be parsed are dropped without an answer.
      if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), static_cast<size_t>(n), kScidLen) != 0)
        continue;
      std::shared_ptr<ConnCore> c;
      {
        std::lock_guard<std::mutex> lk(mu);
        auto it = byCid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
        if (it != byCid.end()) c = it->second.lock();
      }
      if (c) {
        {
          std::lock_guard<std::mutex> lk(c->mu);
          // The listener's mutex was released before this one was taken; holding both here would
          // reverse the lock order. Datagrams for an ended connection are dropped.
          if (c->ended) continue;
          c->inbox.push_back({std::vector<uint8_t>(buf.data(), buf.data() + n), from, fromLen});
        }
        c->wake();
        continue;
      }
      ngtcp2_pkt_hd hd{};
      // Without a matching connection, only a well-formed Initial packet may start one; late
      // packets of a past connection end here.
      if (ngtcp2_accept(&hd, buf.data(), static_cast<size_t>(n)) != 0 ||
          hd.type != NGTCP2_PKT_INITIAL)
        continue;
      {
        std::lock_guard<std::mutex> lk(mu);
        // After listenerClose the thread goes on serving accepted connections but starts no new
        // ones.
        if (closed) continue;
      }
      newConnection(buf.data(), static_cast<size_t>(n), from, fromLen, hd);
    }
    // Connections that ended before they were accepted are stopped and dropped here.
    std::vector<std::shared_ptr<ConnCore>> dead;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        if ((*it)->endedFlag && !(*it)->inAcceptQueue) {
          dead.push_back(*it);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = byCid.begin(); it != byCid.end();)
        it = it->second.expired() ? byCid.erase(it) : std::next(it);
    }
    // Joined after the listener's mutex is released: the ending loop may still be in a callback
    // that needs it.
    for (auto& d : dead) d->stopThread();
  }
}

// ---- C interface ---------------------------------------------------------------------

int connDial(const agent_quic_config* cfg, int fd, const sockaddr* remote, socklen_t remoteLen,
             int64_t deadline, agent_quic_conn** out, agent_quic_error* err) {
  if (!configOk(cfg, err)) return -1;
  if (!clientCtx()) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot make the QUIC client's TLS context");
    return -1;
  }
  auto c = std::make_shared<ConnCore>();
  c->server = false;
  c->fd = fd;
  c->alpn.assign(reinterpret_cast<const char*>(cfg->alpn), cfg->alpn_len);
  c->wakeFd = makeWakeFd();
  if (c->wakeFd < 0 || remoteLen > sizeof c->remoteSa) {
    setErr(err, AGENT_QUIC_E_OTHER, "cannot set up the QUIC connection");
    return -1;
  }
  std::memcpy(&c->remoteSa, remote, remoteLen);
  c->remoteLen = remoteLen;
  c->localLen = sizeof c->localSa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&c->localSa), &c->localLen) != 0) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC socket is not usable");
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  growBuffers(fd);

  ngtcp2_cid dcid, scid;
  // A random id stands in for the server's until it answers. The Initial keys are derived from it
  // in cbClientInitial.
  dcid.datalen = 18;
  RAND_bytes(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  RAND_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->localSa), c->localLen},
                   {reinterpret_cast<sockaddr*>(&c->remoteSa), c->remoteLen},
                   nullptr};
  ngtcp2_settings s;
  fillSettings(s, *cfg);
  ngtcp2_transport_params p;
  fillParams(p, *cfg);
  ngtcp2_callbacks cb = makeCallbacks(false);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                             nullptr, c.get()) != 0) {
    setErr(err, AGENT_QUIC_E_OTHER, "cannot create the QUIC connection");
    return -1;
  }
  // Retry packets carry an integrity tag made with a fixed key (RFC 9001 section 5.8).
  ngtcp2_crypto_aead retryAead{const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm()), 16};
  ngtcp2_crypto_aead_ctx retryCtx{
      newAead(EVP_aead_aes_128_gcm(), reinterpret_cast<const uint8_t*>(NGTCP2_RETRY_KEY_V1), 16)};
  ngtcp2_conn_set_retry_aead(c->conn, &retryAead, &retryCtx);

  c->ssl = SSL_new(clientCtx());
  if (!c->ssl) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot make the QUIC client's TLS session");
    return -1;
  }
  SSL_set_app_data(c->ssl, c.get());
  SSL_set_connect_state(c->ssl);
  SSL_set_quic_method(c->ssl, &kQuicMethod);
  SSL_set_quic_use_legacy_codepoint(c->ssl, 0);
  // One length byte, then the name; the cast cannot overflow because configOk has limited the
  // length. Note that SSL_set_alpn_protos returns 0 for success, unlike the TLS calls around it.
  std::string wire(1, static_cast<char>(cfg->alpn_len));
  wire += c->alpn;
  if (SSL_set_alpn_protos(c->ssl, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) !=
      0) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot set the QUIC application protocol");
    return -1;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->ssl);
  if (cfg->keep_alive_ms)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, cfg->keep_alive_ms * NGTCP2_MILLISECONDS);

  // From here on conn and ssl are shared with the loop thread and may be used only under mu.
  c->startLoop();
  std::unique_lock<std::mutex> lk(c->mu);
  for (;;) {
    if (c->handshakeDone) break;
    if (c->ended) {
      c->endError(err);
      lk.unlock();
      c->stopThread();
      return -1;
    }
    if (!waitUntil(lk, c->cv, deadline)) {
      // Ending it here makes the loop leave; mu must then be released before the join. The server
      // gets no close packet in this case.
      c->endLocked(AGENT_QUIC_E_TIMEOUT, "timeout: handshake did not complete in time");
      c->endError(err);
      lk.unlock();
      c->stopThread();
      return -1;
    }
  }
  lk.unlock();
  *out = new agent_quic_conn{c};
  return 0;
}

// Waits until the handshake is done and the peer's stream limit leaves room. The peer learns of
// the stream from its first data or end mark, not from this call.
int connOpenStream(agent_quic_conn* h, int64_t deadline, agent_quic_stream** out,
                   agent_quic_error* err) {
  ConnCore& c = *h->core;
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    if (c.ended) {
      c.endError(err);
      return -1;
    }
    if (c.handshakeDone && ngtcp2_conn_get_streams_bidi_left(c.conn) > 0) {
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        auto st = std::make_shared<StreamCore>();
        st->id = id;
        c.streams[id] = st;
        *out = new agent_quic_stream{h->core, st};
        return 0;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
        setErr(err, AGENT_QUIC_E_OTHER,
               std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
        return -1;
      }
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "timeout: no stream could be opened in time");
      return -1;
    }
  }
}

// The queue is looked at before ended, so streams opened before the connection ended are still
// handed out along with the data they received.
int connAcceptStream(agent_quic_conn* h, int64_t deadline, agent_quic_stream** out,
                     agent_quic_error* err) {
  ConnCore& c = *h->core;
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    if (!c.acceptQ.empty()) {
      auto st = c.acceptQ.front();
      c.acceptQ.pop_front();
      *out = new agent_quic_stream{h->core, st};
      return 0;
    }
    if (c.ended) {
      c.endError(err);
      return -1;
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "timeout: no stream was opened in time");
      return -1;
    }
  }
}

// Closes at once: stream data still queued is not sent. A second call, or one after the peer's
// close, does nothing, so the first reason is kept. The wake lets the loop notice the end.
void closeConn(ConnCore& c, uint64_t code, const char* reason, size_t reasonLen) {
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.ended) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(reason), reasonLen);
    c.closeLocked(ccerr);
    char text[300];
    std::snprintf(text, sizeof text, "Application error 0x%llx (local)%s%.*s",
                  static_cast<unsigned long long>(code), reasonLen ? ": " : "",
                  static_cast<int>(reasonLen), reason ? reason : "");
    c.endLocked(AGENT_QUIC_E_CLOSED, text);
  }
  c.wake();
}

void connClose(agent_quic_conn* h, uint64_t code, const char* reason, size_t reasonLen) {
  closeConn(*h->core, code, reason, reasonLen);
}

// Only starts the update. The wake makes the loop send a packet, from which the peer sees the new
// key phase.
int connUpdateKey(agent_quic_conn* h, agent_quic_error* err) {
  ConnCore& c = *h->core;
  int rv;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.ended) {
      c.endError(err);
      return -1;
    }
    rv = ngtcp2_conn_initiate_key_update(c.conn, nowNs());
  }
  if (rv != 0) {
    setErr(err, AGENT_QUIC_E_OTHER, std::string("key update refused: ") + ngtcp2_strerror(rv));
    return -1;
  }
  c.wake();
  return 0;
}

void connInfo(agent_quic_conn* h, agent_quic_conn_info* info) {
  ConnCore& c = *h->core;
  std::lock_guard<std::mutex> lk(c.mu);
  *info = agent_quic_conn_info{};
  info->handshake_done = c.handshakeDone;
  info->key_updates = c.keyUpdates;
  info->ended = c.ended;
  info->peer_closed = c.peerClosed;
  info->peer_app_error = c.peerApp;
  info->peer_code = c.peerCode;
  std::snprintf(info->peer_reason, sizeof info->peer_reason, "%s", c.peerReason.c_str());
  std::snprintf(info->end_text, sizeof info->end_text, "%s", c.endText.c_str());
  info->after_retry = c.afterRetry;
}

// Closes, waits for the loop thread and drops the handle. Open stream handles keep the ConnCore
// alive until they are freed too. Null is accepted.
void connFree(agent_quic_conn* h) {
  if (!h) return;
  closeConn(*h->core, 0, nullptr, 0);
  h->core->stopThread();
  delete h;
}

// Starts the listener thread on the caller's socket, which has to stay open until listenerFree
// returns and accepted connections are done, since these send through it.
int listenerStart(const agent_quic_config* cfg, int fd, agent_quic_listener** out,
                  agent_quic_error* err) {
  if (!configOk(cfg, err)) return -1;
  if (!serverCtx()) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot make the QUIC server's TLS context");
    return -1;
  }
  auto l = std::make_shared<ListenerCore>();
  l->fd = fd;
  l->cfg = *cfg;
  l->alpn.assign(reinterpret_cast<const char*>(cfg->alpn), cfg->alpn_len);
  // The pointer belongs to the caller and may not outlive this call; the name was copied just
  // before.
  l->cfg.alpn = nullptr;
  l->wakeFd = makeWakeFd();
  l->localLen = sizeof l->localSa;
  if (l->wakeFd < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&l->localSa), &l->localLen) != 0) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC socket is not usable");
    // ListenerCore has no destructor to close this, unlike ConnCore.
    if (l->wakeFd >= 0) ::close(l->wakeFd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  growBuffers(fd);
  l->thread = std::thread([raw = l.get()] { raw->run(); });
  *out = new agent_quic_listener{l};
  return 0;
}

// Hands out connections whose handshake is complete. One that ended while waiting is still handed
// out, and its calls then report the reason.
int listenerAccept(agent_quic_listener* h, int64_t deadline, agent_quic_conn** out,
                   agent_quic_error* err) {
  ListenerCore& l = *h->core;
  std::unique_lock<std::mutex> lk(l.mu);
  for (;;) {
    if (l.closed) {
      setErr(err, AGENT_QUIC_E_CLOSED, "use of closed network connection");
      return -1;
    }
    if (!l.ready.empty()) {
      auto c = l.ready.front();
      l.ready.pop_front();
      // The new handle takes over ownership. The ids stay in byCid, so datagrams still find the
      // connection.
      l.pending.erase(c);
      *out = new agent_quic_conn{c};
      return 0;
    }
    if (!waitUntil(lk, l.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "timeout: no connection arrived in time");
      return -1;
    }
  }
}

// Refuses new connections and closes those not yet accepted. Accepted ones go on, and the thread
// keeps delivering their datagrams until listenerFree.
void listenerClose(agent_quic_listener* h) {
  ListenerCore& l = *h->core;
  std::vector<std::shared_ptr<ConnCore>> drop;
  {
    std::lock_guard<std::mutex> lk(l.mu);
    if (l.closed) return;
    l.closed = true;
    drop.assign(l.pending.begin(), l.pending.end());
    l.pending.clear();
    l.ready.clear();
    l.cv.notify_all();
  }
  static const char kReason[] = "listener closed";
  for (auto& c : drop) {
    // Done without the listener's mutex: closeConn takes the connection's mutex, and the loop
    // being joined may need the listener's.
    closeConn(*c, 0, kReason, sizeof kReason - 1);
    c->stopThread();
  }
}

// Stops the thread as well. Accepted connections get no more datagrams after this, because server
// loops do not read the socket themselves, so they should be finished first.
void listenerFree(agent_quic_listener* h) {
  if (!h) return;
  listenerClose(h);
  ListenerCore& l = *h->core;
  {
    std::lock_guard<std::mutex> lk(l.mu);
    l.stop = true;
  }
  uint64_t one = 1;
  ssize_t r = ::write(l.wakeFd, &one, sizeof one);
  (void)r;
  if (l.thread.joinable()) l.thread.join();
  ::close(l.wakeFd);
  l.wakeFd = -1;
  delete h;
}

// Returns as soon as some data is there, so fewer than len bytes are normal. Data already received
// is delivered before the end of stream or the end of the connection is reported, but a local
// close or a reset comes first.
int streamRead(agent_quic_stream* h, void* buf, size_t len, int64_t deadline, size_t* n,
               agent_quic_error* err) {
  ConnCore& c = *h->core;
  StreamCore& st = *h->st;
  *n = 0;
  if (len == 0) return 0;
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    if (st.localClosed) {
      setErr(err, AGENT_QUIC_E_CLOSED, "use of closed network connection");
      return -1;
    }
    if (st.resetRecv) {
      setErr(err, AGENT_QUIC_E_RESET, "stream reset by peer");
      return -1;
    }
    const size_t avail = st.rbuf.size() - st.roff;
    if (avail > 0) {
      const size_t m = std::min(avail, len);
      std::memcpy(buf, st.rbuf.data() + st.roff, m);
      st.roff += m;
      if (st.roff == st.rbuf.size()) {
        st.rbuf.clear();
        st.roff = 0;
      } else if (st.roff > (1u << 20)) {
        // The read prefix is cut off only after more than 1 MiB, so the remaining bytes are not
        // moved on every small read.
        st.rbuf.erase(0, st.roff);
        st.roff = 0;
      }
      // Credit grows as the application consumes (the peer is held to what we read).
      if (!c.ended && !st.gone) ngtcp2_conn_extend_max_stream_offset(c.conn, st.id, m);
      // The connection window is granted even when the stream is gone, because its bytes counted
      // against that window too; without this the connection would slowly run dry.
      if (!c.ended) ngtcp2_conn_extend_max_offset(c.conn, m);
      lk.unlock();
      // The loop has to run to send the new credit to the peer.
      c.wake();
      *n = m;
      return 0;
    }
    if (st.finRecv) {
      setErr(err, AGENT_QUIC_E_EOF, "EOF");
      return -1;
    }
    if (c.ended) {
      c.endError(err);
      return -1;
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "i/o timeout");
      return -1;
    }
  }
}

// Copies into the send pieces and returns once all is queued, not when it is sent or acknowledged.
// On an error n tells how much was queued before it, and those bytes may still go out.
int streamWrite(agent_quic_stream* h, const void* buf, size_t len, int64_t deadline, size_t* n,
                agent_quic_error* err) {
  ConnCore& c = *h->core;
  StreamCore& st = *h->st;
  *n = 0;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  std::unique_lock<std::mutex> lk(c.mu);
  while (*n < len) {
    if (st.localClosed || st.finQueued) {
      setErr(err, AGENT_QUIC_E_CLOSED, "use of closed network connection");
      return -1;
    }
    if (c.ended) {
      c.endError(err);
      return -1;
    }
    if (st.gone) {
      setErr(err, AGENT_QUIC_E_RESET, "stream reset by peer");
      return -1;
    }
    // Counts sent but unacknowledged bytes too, as they must be kept for retransmission. With 100
    // bytes of room and 300 to write, 100 are copied now and the rest waits for acknowledgements.
    const uint64_t queued = st.writeOff - st.ackedOff;
    if (queued < kSendBufMax) {
      size_t room = static_cast<size_t>(kSendBufMax - queued);
      size_t want = std::min(room, len - *n);
      while (want > 0) {
        // A full piece is never extended or moved; a new one starts at the current writeOff, so
        // the pieces cover the stream without gaps.
        if (st.chunks.empty() || st.chunks.back().len == kChunk) {
          Chunk ch;
          ch.data.reset(new uint8_t[kChunk]);
          ch.offset = st.writeOff;
          st.chunks.push_back(std::move(ch));
        }
        Chunk& b = st.chunks.back();
        size_t m = std::min(want, kChunk - b.len);
        std::memcpy(b.data.get() + b.len, p + *n, m);
        b.len += m;
        st.writeOff += m;
        *n += m;
        want -= m;
      }
      // The mutex is released so that the loop can start sending while a long write goes on; the
      // state is tested again afterwards.
      lk.unlock();
      c.wake();
      lk.lock();
      continue;
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "i/o timeout");
      return -1;
    }
  }
  return 0;
}

// Queues the end mark behind data already written, which is still sent, and stops reading. It does
// not wait. Data arriving later is dropped by cbRecvStreamData with its credit returned. A second
// call does nothing.
void streamClose(agent_quic_stream* h) {
  ConnCore& c = *h->core;
  StreamCore& st = *h->st;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (st.localClosed) return;
    st.localClosed = true;
    st.finQueued = true;
    // What is buffered and unread is given back as credit.
    const size_t unread = st.rbuf.size() - st.roff;
    st.rbuf.clear();
    st.roff = 0;
    if (unread && !c.ended) {
      if (!st.gone) ngtcp2_conn_extend_max_stream_offset(c.conn, st.id, unread);
      ngtcp2_conn_extend_max_offset(c.conn, unread);
    }
    c.cv.notify_all();
  }
  c.wake();
}

int64_t streamId(agent_quic_stream* h) { return h->st->id; }

// Releases only the handle. It does not close the stream, so streamClose has to come first if the
// peer is to see its end.
void streamFree(agent_quic_stream* h) { delete h; }

}  // namespace

// Fills in the connection, listener and stream entries; makeApi sets the version and the crypto
// entries itself.
void fillConnApi(agent_quic_api& api) {
  api.conn_dial = connDial;
  api.conn_open_stream = connOpenStream;
  api.conn_accept_stream = connAcceptStream;
  api.conn_close = connClose;
  api.conn_update_key = connUpdateKey;
  api.conn_info = connInfo;
  api.conn_free = connFree;
  api.listener_start = listenerStart;
  api.listener_accept = listenerAccept;
  api.listener_close = listenerClose;
  api.listener_free = listenerFree;
  api.stream_read = streamRead;
  api.stream_write = streamWrite;
  api.stream_close = streamClose;
  api.stream_id = streamId;
  api.stream_free = streamFree;
}

}  // namespace aq
