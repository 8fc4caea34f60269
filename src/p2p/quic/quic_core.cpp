// The connection core: one QUIC v1 connection on ngtcp2 0.12 with BoringSSL's QUIC API
// for TLS 1.3, driven from outside (feed, onTimer, drain) and reading neither a socket
// nor the clock. The ngtcp2 and BoringSSL callbacks are in quic_core_callbacks.cpp.
#include "p2p/quic/quic_core.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "p2p/quic/quic_core_callbacks.h"

namespace aq {
namespace {

// Counted from the last acknowledged byte, not the last sent one, so data in flight still fills
// it. The value is 4,194,304 bytes.
constexpr uint64_t kSendBufMax = 4 << 20;  // queued, unacknowledged bytes per stream

// Matches the signature of ngtcp2's log_printf. The newline is added here because ngtcp2's
// messages come without one.
void debugLog(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The environment is read once, on the first call. Setting the variable later in the process has
// no effect.
bool debugOn() {
  static const bool on = std::getenv("AGENT_QUIC_DEBUG") != nullptr;
  return on;
}

void fillSettings(ngtcp2_settings& s, const agent_quic_config& cfg, uint64_t now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  // The default estimate (333 ms) delays the first flights on fast paths.
  s.initial_rtt = 50 * NGTCP2_MILLISECONDS;
  s.handshake_timeout = cfg.handshake_timeout_ms * NGTCP2_MILLISECONDS;
  s.max_stream_window = cfg.max_stream_window;
  s.max_window = cfg.max_conn_window;
  s.max_tx_udp_payload_size = kMaxPacket;
  // BBR, as the kernel's TCP of the broker path runs here: random loss is not taken for
  // congestion. With ngtcp2's default CUBIC one 50 MB job over a path with 5% loss took
  // 8.3 s against 1.9 s with BBR (10%: 23 s against 4.7 s; TCP 0.8 s), bench/lossy_bench.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  // AGENT_QUIC_CC=reno|cubic|bbr|bbr2 picks another controller, for measurements.
  if (const char* cc = std::getenv("AGENT_QUIC_CC")) {
    const std::string v = cc;
    if (v == "reno") s.cc_algo = NGTCP2_CC_ALGO_RENO;
    if (v == "cubic") s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    if (v == "bbr") s.cc_algo = NGTCP2_CC_ALGO_BBR;
    if (v == "bbr2") s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  }
  if (debugOn()) s.log_printf = debugLog;
}

// These are the limits announced to the peer, so they bound what it may send us and not what we
// send. In the names, "local" means streams this side opens and "remote" those the peer opens.
void fillParams(ngtcp2_transport_params& p, const agent_quic_config& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_window;
  p.initial_max_stream_data_uni = cfg.stream_window;
  p.initial_max_data = cfg.conn_window;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = cfg.max_streams_uni;
  // In QUIC an announced idle timeout of 0 means that this side sets none.
  p.max_idle_timeout = cfg.idle_timeout_ms * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
}

// The path only borrows both addresses, so the two Addr objects must outlive its use. The
// const_cast is there because ngtcp2's address struct has a non-const pointer even for input.
ngtcp2_path pathOf(Addr& local, const Addr& remote) {
  return ngtcp2_path{{local.ptr(), local.len},
                     {const_cast<sockaddr*>(remote.ptr()), remote.len},
                     nullptr};
}

}  // namespace

// Callers may pass a null e when they don't want the details. Text longer than the field is cut
// and still terminated.
void setErr(agent_quic_error* e, int kind, const std::string& text) {
  if (!e) return;
  e->kind = kind;
  std::snprintf(e->text, sizeof e->text, "%s", text.c_str());
}

// The upper limit of 255 comes from the TLS form of the name, which has a one-byte length in front
// (built in client()). Neither client() nor server() repeats this check.
bool configOk(const agent_quic_config* cfg, agent_quic_error* err) {
  if (!cfg || !cfg->alpn || cfg->alpn_len == 0 || cfg->alpn_len > 255) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC application protocol must be 1 to 255 bytes");
    return false;
  }
  return true;
}

bool Addr::set(const sockaddr* a, socklen_t n) {
  if (static_cast<size_t>(n) > sizeof sa) return false;  // socklen_t is signed on Windows
  std::memcpy(&sa, a, n);
  len = n;
  return true;
}

// Compares family, port and address field by field, so padding bytes don't matter. An IPv4 address
// never equals its IPv4-mapped IPv6 form, and any other family compares unequal, even to itself.
bool sameAddr(const Addr& a, const Addr& b) {
  if (a.sa.ss_family != b.sa.ss_family) return false;
  if (a.sa.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a.sa);
    auto& y = reinterpret_cast<const sockaddr_in&>(b.sa);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.sa.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a.sa);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b.sa);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Relies on the app data that client() and server() set right after SSL_new, before any handshake
// step runs.
const std::string& sessionAlpn(SSL* ssl) {
  return static_cast<ConnCore*>(SSL_get_app_data(ssl))->alpn();
}

// ---- Making connections --------------------------------------------------------------

void ConnCore::setUp(const agent_quic_config& cfg, bool server, const Addr& local,
                     const Addr& remote, CoreEvents ev) {
  server_ = server;
  local_ = local;
  remote_ = remote;
  alpn_.assign(reinterpret_cast<const char*>(cfg.alpn), cfg.alpn_len);
  ev_ = std::move(ev);
  // The threshold for creditWakeDue: at most half of the smaller window, so that new credit is
  // announced before the peer runs dry. With a stream window of 65536 and a connection window of
  // 262144 it is 32768, or kCreditWake if that is less. The inner max keeps it at 1 or more, since
  // 0 would make every check report true.
  creditWake_ = std::min<uint64_t>({kCreditWake, std::max<uint64_t>(cfg.stream_window / 2, 1),
                                    std::max<uint64_t>(cfg.conn_window / 2, 1)});
}

// Builds the ngtcp2 connection first, then the TLS session, and ties them together. Nothing is
// sent here: the first packet leaves with drain. On failure the unique_ptr destroys the half-built
// object, and the destructor copes with whichever half exists.
std::unique_ptr<ConnCore> ConnCore::client(const agent_quic_config& cfg, const Addr& local,
                                           const Addr& remote, uint64_t now, CoreEvents ev,
                                           agent_quic_error* err) {
  std::unique_ptr<ConnCore> c(new ConnCore);
  c->setUp(cfg, false, local, remote, std::move(ev));
  // The client invents the server's first connection ID as well as its own. It has to be
  // unpredictable, and the keys of the Initial packets are derived from it.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  RAND_bytes(dcid.data, dcid.datalen);
  scid.datalen = kScidLen;
  RAND_bytes(scid.data, scid.datalen);
  ngtcp2_path path = pathOf(c->local_, c->remote_);
  ngtcp2_settings s;
  fillSettings(s, cfg, now);
  ngtcp2_transport_params p;
  fillParams(p, cfg);
  ngtcp2_callbacks cb = CoreCallbacks::make(false);
  // The raw c.get() becomes the callbacks' user data, so the object must stay at this address.
  // Moving the unique_ptr is fine, since that doesn't move the object.
  if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                             nullptr, c.get()) != 0) {
    setErr(err, AGENT_QUIC_E_OTHER, "cannot create the QUIC connection");
    return nullptr;
  }
  // Retry packets carry an integrity tag made with a fixed key (RFC 9001 section 5.8).
  ngtcp2_crypto_aead retryAead{const_cast<EVP_AEAD*>(EVP_aead_aes_128_gcm()), 16};
  ngtcp2_crypto_aead_ctx retryCtx{
      newAead(EVP_aead_aes_128_gcm(), reinterpret_cast<const uint8_t*>(NGTCP2_RETRY_KEY_V1), 16)};
  // The connection takes over retryCtx and releases it through its delete callback, so it isn't
  // freed here.
  ngtcp2_conn_set_retry_aead(c->conn_, &retryAead, &retryCtx);

  c->ssl_ = SSL_new(clientCtx());
  if (!c->ssl_) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot make the QUIC client's TLS session");
    return nullptr;
  }
  SSL_set_app_data(c->ssl_, c.get());
  SSL_set_connect_state(c->ssl_);
  SSL_set_quic_method(c->ssl_, &CoreCallbacks::kQuicMethod);
  // Zero selects the transport parameter extension number of the final RFC 9001 and not the one
  // from the drafts. Both ends must use the same number or they don't see each other's parameters.
  SSL_set_quic_use_legacy_codepoint(c->ssl_, 0);
  // TLS wants a length byte before the name: "h3" becomes the bytes 02 68 33.
  std::string wire(1, static_cast<char>(cfg.alpn_len));
  wire += c->alpn_;
  // Unlike most BoringSSL setters, this one returns 0 on success.
  if (SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) !=
      0) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot set the QUIC application protocol");
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->ssl_);
  if (cfg.keep_alive_ms)
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, cfg.keep_alive_ms * NGTCP2_MILLISECONDS);
  return c;
}

// Takes the header of the client's first packet. That packet itself isn't processed here and still
// has to go through feed. Failures give only a null pointer, with no error text.
std::unique_ptr<ConnCore> ConnCore::server(const agent_quic_config& cfg, const Addr& local,
                                           const Addr& remote, const ngtcp2_pkt_hd& hd,
                                           uint64_t now, CoreEvents ev, std::string* scidOut) {
  std::unique_ptr<ConnCore> c(new ConnCore);
  c->setUp(cfg, true, local, remote, std::move(ev));
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  RAND_bytes(scid.data, kScidLen);
  ngtcp2_path path = pathOf(c->local_, c->remote_);
  ngtcp2_settings s;
  fillSettings(s, cfg, now);
  ngtcp2_transport_params p;
  fillParams(p, cfg);
  // The client compares this with the destination ID it first used and fails the handshake if they
  // differ.
  p.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = CoreCallbacks::make(true);
  // The client's source ID becomes the destination ID of our packets. Our own new scid is what the
  // client will address from then on, and scidOut hands its raw bytes to the caller.
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr,
                             c.get()) != 0)
    return nullptr;
  c->ssl_ = SSL_new(serverCtx());
  if (!c->ssl_) return nullptr;
  SSL_set_app_data(c->ssl_, c.get());
  SSL_set_accept_state(c->ssl_);
  SSL_set_quic_method(c->ssl_, &CoreCallbacks::kQuicMethod);
  SSL_set_quic_use_legacy_codepoint(c->ssl_, 0);
  {
    uint8_t buf[512];
    // A first version of the parameters, in place before TLS starts. setSecret encodes them again
    // once ngtcp2 knows all the values.
    ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(c->conn_, buf, sizeof buf);
    if (n < 0 || SSL_set_quic_transport_params(c->ssl_, buf, static_cast<size_t>(n)) != 1)
      return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->ssl_);
  if (cfg.keep_alive_ms)
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, cfg.keep_alive_ms * NGTCP2_MILLISECONDS);
  if (scidOut) scidOut->assign(reinterpret_cast<const char*>(scid.data), scid.datalen);
  return c;
}

// Either pointer may be null after a failed client() or server(). conn_ goes first because it
// still refers to ssl_, and its delete callbacks run while this object's members are intact.
ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (ssl_) SSL_free(ssl_);
}

// ---- TLS -----------------------------------------------------------------------------

bool ConnCore::installInitial(const ngtcp2_cid* dcid) {
  return installInitialKeys(conn_, dcid, server_);
}

bool ConnCore::decodePeerParams() {
  if (peerParamsDone_) return true;
  const uint8_t* p = nullptr;
  size_t n = 0;
  SSL_get_peer_quic_transport_params(ssl_, &p, &n);
  if (n == 0) {
    tlsError_ = "the peer sent no QUIC transport parameters";
    return false;
  }
  int rv = 0;
  std::vector<uint8_t> capped;
  if (const char* cap = std::getenv("AGENT_QUIC_PEER_ACK_DELAY_MS")) {
    const ngtcp2_transport_params_type type = server_
                                                  ? NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO
                                                  : NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS;
    ngtcp2_transport_params tp{};
    rv = ngtcp2_decode_transport_params(&tp, type, p, n);
    if (rv == 0) {
      tp.max_ack_delay =
          std::min<uint64_t>(tp.max_ack_delay, std::strtoull(cap, nullptr, 10) * NGTCP2_MILLISECONDS);
      capped.resize(n + 64);
      const ngtcp2_ssize m = ngtcp2_encode_transport_params(capped.data(), capped.size(), type, &tp);
      if (m > 0) {
        p = capped.data();
        n = static_cast<size_t>(m);
      }
    }
  }
  if (rv == 0) rv = ngtcp2_conn_decode_remote_transport_params(conn_, p, n);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(conn_, rv);
    tlsError_ = std::string("bad QUIC transport parameters: ") + ngtcp2_strerror(rv);
    return false;
  }
  peerParamsDone_ = true;
  return true;
}

// Turns one TLS secret into packet keys for one direction and level, and returns 1, or 0 to make
// BoringSSL abort the handshake. The two contexts belong to this function until ngtcp2 accepts
// them, so each earlier failure goes through fail().
int ConnCore::setSecret(ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                        const uint8_t* secret, size_t len, bool write) {
  if (level == ssl_encryption_early_data) return 1;  // no 0-RTT on this path
  // TLS 1.3 settles on a single cipher suite before the first handshake secret, so the first one
  // fixes it for the later secrets too.
  if (!suiteSet_) {
    if (!suiteFor(SSL_CIPHER_get_protocol_id(cipher), suite_)) return 0;
    ngtcp2_conn_set_crypto_ctx(conn_, &suite_.ctx);
    suiteSet_ = true;
  }
  Keys k{};
  if (!deriveKeys(suite_, secret, len, k)) return 0;
  ngtcp2_crypto_aead_ctx a{newAead(suite_.aead, k.key, suite_.keyLen)};
  ngtcp2_crypto_cipher_ctx h{newHp(suite_.hp, k.hp)};
  auto fail = [&] {
    cbDeleteAead(nullptr, &a, nullptr);
    cbDeleteCipher(nullptr, &h, nullptr);
    return 0;
  };
  if (!a.native_handle || !h.native_handle) return fail();
  int rv;
  if (level == ssl_encryption_handshake) {
    // The server has the client's parameters (ClientHello) by its first handshake secret.
    if (server_ && !decodePeerParams()) return fail();
    rv = write ? ngtcp2_conn_install_tx_handshake_key(conn_, &a, k.iv, sizeof k.iv, &h)
               : ngtcp2_conn_install_rx_handshake_key(conn_, &a, k.iv, sizeof k.iv, &h);
    if (rv != 0) return fail();
    if (write && server_) {
      // Only now does ngtcp2 fill in initial_source_connection_id: send the parameters
      // again so that EncryptedExtensions carries it.
      uint8_t buf[512];
      ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, buf, sizeof buf);
      // A plain return, not fail(): the install succeeded, ngtcp2 now owns both contexts, and
      // freeing them here would free them twice.
      if (n < 0 || SSL_set_quic_transport_params(ssl_, buf, static_cast<size_t>(n)) != 1)
        return 0;
    }
    return 1;
  }
  // Application keys. The client has EncryptedExtensions by its first one.
  if (!server_ && !decodePeerParams()) return fail();
  // Unlike the handshake keys, these are installed together with the secret, from which ngtcp2
  // derives the next keys on a key update.
  rv = write ? ngtcp2_conn_install_tx_key(conn_, secret, len, &a, k.iv, sizeof k.iv, &h)
             : ngtcp2_conn_install_rx_key(conn_, secret, len, &a, k.iv, sizeof k.iv, &h);
  if (rv != 0) return fail();
  return 1;
}

// Hands the peer's TLS bytes to BoringSSL and then lets it advance, which calls back into
// setSecret as keys become ready. After the handshake, the same route carries later messages such
// as session tickets. Returns 0 or an ngtcp2 error code.
int ConnCore::onCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
  if (SSL_provide_quic_data(ssl_, toSslLevel(level), data, len) != 1) {
    tlsError_ = sslErrorText();
    return NGTCP2_ERR_CRYPTO;
  }
  if (!tlsDone_) {
    int rv = SSL_do_handshake(ssl_);
    if (rv <= 0) {
      int e = SSL_get_error(ssl_, rv);
      // The normal case while the peer's flight is incomplete: wait for more data.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
      // Keeps a text that decodePeerParams may have set during the handshake call, as it is more
      // precise than BoringSSL's.
      if (tlsError_.empty()) tlsError_ = sslErrorText();
      if (int liberr = ngtcp2_conn_get_tls_error(conn_)) return liberr;
      return NGTCP2_ERR_CRYPTO;
    }
    const uint8_t* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &protoLen);
    // If nothing was agreed, protoLen is 0 and differs from the configured length of at least 1,
    // so memcmp isn't reached with a null pointer.
    if (protoLen != alpn_.size() || std::memcmp(proto, alpn_.data(), protoLen) != 0) {
      tlsError_ = "the peer did not agree on the application protocol";
      // closeWithLibError reads this alert back and puts it into the close packet.
      ngtcp2_conn_set_tls_alert(conn_, SSL_AD_NO_APPLICATION_PROTOCOL);
      return NGTCP2_ERR_CRYPTO;
    }
    tlsDone_ = true;
    ngtcp2_conn_handshake_completed(conn_);
    return 0;
  }
  if (SSL_process_quic_post_handshake(ssl_) != 1) {
    tlsError_ = sslErrorText();
    return NGTCP2_ERR_CRYPTO;
  }
  return 0;
}

// ---- Ending --------------------------------------------------------------------------

void ConnCore::endLocked(int kind, const std::string& text) {
  // The first reason wins: later calls change nothing, and the ended event fires at most once. The
  // state is stored before the event, so a handler already sees the final values.
  if (ended_) return;
  ended_ = true;
  endKind_ = kind;
  endText_ = text;
  if (ev_.ended) ev_.ended();
  changed();
}

// Ends the connection on this side without making a close packet, so the peer isn't told.
void ConnCore::end(int kind, const std::string& text) { endLocked(kind, text); }

// Only prepares the close packet; the next drain sends it. Must be called before endLocked,
// because once ended_ is set it does nothing.
void ConnCore::closeLocked(const ngtcp2_connection_close_error& ccerr, uint64_t now) {
  if (ended_ || !conn_) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now);
  if (n > 0) closePacket_.assign(buf, buf + n);
}

void ConnCore::closeWithLibError(int liberr, uint64_t now) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    // A TLS alert travels as 0x100 plus its number, so alert 120 is sent as 0x178. Without a
    // recorded alert, 80 (internal_error) is used and gives 0x150.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert ? alert : 80, nullptr,
                                                                0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  closeLocked(ccerr, now);
  // A recorded TLS text makes this a TLS failure even when the code is another one, as with bad
  // transport parameters.
  if (liberr == NGTCP2_ERR_CRYPTO || !tlsError_.empty())
    endLocked(AGENT_QUIC_E_TLS, tlsError_.empty() ? "TLS handshake failed" : tlsError_);
  else
    endLocked(AGENT_QUIC_E_OTHER, std::string("QUIC connection error: ") + ngtcp2_strerror(liberr));
}

// The reason needs no terminator, since its length bounds both the packet and the text. Code 16
// with "bye" gives "Application error 0x10 (local): bye". The local text is cut to fit its buffer.
void ConnCore::closeApp(uint64_t code, const char* reason, size_t reasonLen, uint64_t now) {
  if (ended_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason), reasonLen);
  closeLocked(ccerr, now);
  char text[300];
  std::snprintf(text, sizeof text, "Application error 0x%llx (local)%s%.*s",
                static_cast<unsigned long long>(code), reasonLen ? ": " : "",
                static_cast<int>(reasonLen), reason ? reason : "");
  endLocked(AGENT_QUIC_E_CLOSED, text);
}

// ---- Driving -------------------------------------------------------------------------

void ConnCore::feed(const uint8_t* data, size_t len, const Addr& from, uint64_t now) {
  if (ended_) return;
  ngtcp2_path path = pathOf(local_, from);
  ngtcp2_pkt_info pi{};
  const void* watched = nextRxKey_;
  CoreCallbacks::watchKey(watched);
  const uint64_t flightBefore = bytesInFlight();
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  // An acknowledgement that takes bytes out of flight is progress.
  if (rv == 0 && bytesInFlight() < flightBefore) progressAt_ = now;
  if (CoreCallbacks::watchedKeyOpened()) {
    ++keyUpdates_;
    if (nextRxKey_ == watched) nextRxKey_ = nullptr;
  }
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      peerClosed_ = true;
      peerApp_ = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      peerCode_ = ccerr.error_code;
      peerReason_.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      char text[200];
      std::snprintf(text, sizeof text, "%s error 0x%llx (remote)%s%s",
                    peerApp_ ? "Application" : "Transport",
                    static_cast<unsigned long long>(peerCode_), peerReason_.empty() ? "" : ": ",
                    peerReason_.c_str());
      endLocked(AGENT_QUIC_E_RESET, text);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      endLocked(AGENT_QUIC_E_OTHER, "QUIC connection dropped");
      return;
    default:
      closeWithLibError(rv, now);
      return;
  }
}

// An absolute time on the caller's clock. Feeding and draining can both move it, so ask again
// after each.
uint64_t ConnCore::expiry() const { return ngtcp2_conn_get_expiry(conn_); }

void ConnCore::onTimer(uint64_t now) {
  // A timer that fires early, or after the end, does no harm. Handling an expiry sends nothing
  // itself: retransmissions and probes go out with the next drain.
  if (ended_ || ngtcp2_conn_get_expiry(conn_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  // An idle timeout closes silently in QUIC, so unlike the last branch this one makes no close
  // packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    endLocked(AGENT_QUIC_E_TIMEOUT, "timeout: no recent network activity");
  else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    endLocked(AGENT_QUIC_E_TIMEOUT, "timeout: handshake did not complete in time");
  else if (rv != 0)
    closeWithLibError(rv, now);
}

size_t ConnCore::drain(uint64_t now, const SendFn& send, size_t maxPackets) {
  size_t packets = 0;
  auto sendClose = [&] {
    if (closePacket_.empty()) return;
    send(closePacket_.data(), closePacket_.size());
    closePacket_.clear();
    ++packets;
  };
  sendClose();
  if (ended_) return packets;
  // Data that goes out after none was in flight starts the count of a stall.
  const bool wasIdle = bytesInFlight() == 0;
  struct IdleMark {
    ConnCore* c;
    bool wasIdle;
    uint64_t now;
    ~IdleMark() {
      if (wasIdle && !c->ended_ && c->bytesInFlight() > 0) c->progressAt_ = now;
    }
  } mark{this, wasIdle, now};
  creditSinceDrain_ = 0;  // what is due goes out now
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::set<int64_t> skip;  // streams that cannot send more in this pass
  auto nextStream = [&]() -> StreamCore* {
    for (auto& [id, st] : streams_)
      if (st->wantsSend() && !skip.count(id)) return st.get();
    return nullptr;
  };
  while (packets < maxPackets) {
    StreamCore* st = nextStream();
    ngtcp2_vec vec[4];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (st) {
      sid = st->id;
      uint64_t off = st->sentOff;
      for (auto& c : st->chunks) {
        if (nvec == 4) break;
        if (c.offset + c.len <= off) continue;
        size_t from = static_cast<size_t>(off - c.offset);
        vec[nvec].base = c.data.get() + from;
        vec[nvec].len = c.len - from;
        off += vec[nvec].len;
        ++nvec;
      }
      if (st->finQueued && off == st->writeOff) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &datalen,
                                               flags, sid, nvec ? vec : nullptr, nvec, now);
    if (st && datalen >= 0) {
      st->sentOff += static_cast<uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sentOff == st->writeOff) st->finSent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                 n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        skip.insert(sid);
        continue;
      }
      closeWithLibError(static_cast<int>(n), now);
      sendClose();
      return packets;
    }
    if (n == 0) break;
    send(buf, static_cast<size_t>(n));
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return packets;
}

// ---- Commands ------------------------------------------------------------------------

bool ConnCore::updateKey(uint64_t now, agent_quic_error* err) {
  if (ended_) {
    endError(err);
    return false;
  }
  // ngtcp2 refuses while the handshake is unconfirmed or an earlier update is still in progress.
  // The new keys show only in packets written afterwards.
  int rv = ngtcp2_conn_initiate_key_update(conn_, now);
  if (rv != 0) {
    setErr(err, AGENT_QUIC_E_OTHER, std::string("key update refused: ") + ngtcp2_strerror(rv));
    return false;
  }
  return true;
}

int ConnCore::openStream(std::shared_ptr<StreamCore>* out, agent_quic_error* err) {
  // Returns 1 with a stream, 0 if none can be opened yet (worth trying again later), or -1 with
  // err filled in.
  if (!handshakeDone_ || ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return 0;
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return 0;
  if (rv != 0) {
    setErr(err, AGENT_QUIC_E_OTHER, std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
    return -1;
  }
  auto st = std::make_shared<StreamCore>();
  st->id = id;
  streams_[id] = st;
  *out = st;
  return 1;
}

std::shared_ptr<StreamCore> ConnCore::acceptStream() {
  if (acceptQ_.empty()) return nullptr;
  auto st = acceptQ_.front();
  acceptQ_.pop_front();
  return st;
}

std::shared_ptr<StreamCore> ConnCore::remoteStream(int64_t id) {
  // Finds the stream or, for a bidirectional one opened by the peer, creates and queues it for
  // acceptStream. On a server, an unknown ID 4 creates a stream, while ID 1 (our own) and ID 2
  // (unidirectional) give null.
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  if (ngtcp2_conn_is_local_stream(conn_, id) || !ngtcp2_is_bidi_stream(id)) return nullptr;
  auto st = std::make_shared<StreamCore>();
  st->id = id;
  streams_[id] = st;
  acceptQ_.push_back(st);
  changed();
  return st;
}

size_t ConnCore::read(StreamCore& st, void* buf, size_t len) {
  const size_t m = std::min(st.rbuf.size() - st.roff, len);
  if (m == 0) return 0;
  std::memcpy(buf, st.rbuf.data() + st.roff, m);
  st.roff += m;
  // Consumed bytes are dropped when the buffer is empty or more than 1 MiB has been read, so small
  // reads don't shift the rest each time. With 3 MiB buffered and 64 KiB reads, the 17th read
  // triggers the erase.
  if (st.roff == st.rbuf.size()) {
    st.rbuf.clear();
    st.roff = 0;
  } else if (st.roff > (1u << 20)) {
    st.rbuf.erase(0, st.roff);
    st.roff = 0;
  }
  // Credit grows as the application consumes (the peer is held to what we read).
  if (!ended_ && !st.gone) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, m);
  // Connection credit is returned even if the stream is gone, since its bytes counted against the
  // shared window. Otherwise that window would shrink for the other streams.
  if (!ended_) ngtcp2_conn_extend_max_offset(conn_, m);
  creditSinceDrain_ += m;
  return m;
}

// New credit reaches the peer only when drain writes it. This tells the reader when enough has
// built up to be worth a drain, then starts counting again.
bool ConnCore::creditWakeDue() {
  if (creditSinceDrain_ < creditWake_) return false;
  creditSinceDrain_ = 0;
  return true;
}

// Copies what fits under the cap and returns that count, which may be less than len or 0. With
// 1000 bytes of room and a len of 5000 it takes 1000. Sending is left to drain.
size_t ConnCore::write(StreamCore& st, const void* buf, size_t len) {
  const uint64_t queued = st.writeOff - st.ackedOff;
  if (queued >= kSendBufMax) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t want = std::min(static_cast<size_t>(kSendBufMax - queued), len);
  size_t taken = 0;
  while (taken < want) {
    // The last chunk is filled before a new one is made. Each new chunk starts at writeOff, so the
    // chunks have no gaps, which the offset arithmetic in drain depends on. Appending never moves
    // bytes already handed to ngtcp2.
    if (st.chunks.empty() || st.chunks.back().len == kChunk) {
      Chunk ch;
      ch.data.reset(new uint8_t[kChunk]);
      ch.offset = st.writeOff;
      st.chunks.push_back(std::move(ch));
    }
    Chunk& b = st.chunks.back();
    size_t m = std::min(want - taken, kChunk - b.len);
    std::memcpy(b.data.get() + b.len, p + taken, m);
    b.len += m;
    st.writeOff += m;
    taken += m;
  }
  return taken;
}

// Closes gracefully: data already written is still sent, followed by FIN. A second call does
// nothing.
void ConnCore::closeStream(StreamCore& st) {
  if (st.localClosed) return;
  st.localClosed = true;
  st.finQueued = true;
  // What is buffered and unread is given back as credit.
  const size_t unread = st.rbuf.size() - st.roff;
  st.rbuf.clear();
  st.roff = 0;
  if (unread && !ended_) {
    if (!st.gone) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, unread);
    ngtcp2_conn_extend_max_offset(conn_, unread);
  }
  changed();
}

uint64_t ConnCore::bytesInFlight() const {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return st.bytes_in_flight;
}

uint64_t ConnCore::stalledFor(uint64_t now) const {
  if (ended_ || !handshakeDone_ || bytesInFlight() == 0 || now <= progressAt_) return 0;
  return now - progressAt_;
}

void ConnCore::info(agent_quic_conn_info* info, uint64_t now) const {
  *info = agent_quic_conn_info{};
  info->stalled_ms = stalledFor(now) / NGTCP2_MILLISECONDS;
  info->handshake_done = handshakeDone_;
  info->key_updates = keyUpdates_;
  info->ended = ended_;
  info->peer_closed = peerClosed_;
  info->peer_app_error = peerApp_;
  info->peer_code = peerCode_;
  std::snprintf(info->peer_reason, sizeof info->peer_reason, "%s", peerReason_.c_str());
  std::snprintf(info->end_text, sizeof info->end_text, "%s", endText_.c_str());
  info->after_retry = afterRetry_;
}

}  // namespace aq
