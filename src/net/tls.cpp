#include "net/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace net {

namespace {

const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// Clients also name (EC)DHE-PSK, so that a TLS 1.3 resumption offers only the key
// exchange mode with a fresh (EC)DHE share: without it GnuTLS offers plain PSK as well,
// which would give up forward secrecy if a server picked it.
const char* kClientPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-PSK:+DHE-PSK";
// How long sending close_notify at the end of a stream may take.
constexpr auto kCloseNotifyLimit = std::chrono::seconds(10);

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

// Certificate credentials, freed when the last session that uses them is gone.
struct Creds {
  gnutls_certificate_credentials_t c = nullptr;
  ~Creds() {
    if (c) gnutls_certificate_free_credentials(c);
  }
};

Error tlsError(const std::string& op, int rc) {
  return {ErrKind::Tls, op + ": " + gnutls_strerror(rc)};
}

// The trust anchors of client sessions, loaded once per distinct bundle and shared by
// all connections: loading them per connection cost a parse of every certificate at
// each dial and a copy per open connection (the system store: tens of milliseconds and
// megabytes). GnuTLS allows read-only use of credentials from many threads. A bundle
// file is keyed by its bytes, so a file replaced on disk is loaded afresh; the system
// store is loaded once per process.
std::shared_ptr<Creds> clientCreds(const std::string& caFile, Error& err) {
  std::string key = "system";
  std::string pem;
  if (!caFile.empty()) {
    std::ifstream in(caFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      err = tlsError("load trust anchors " + caFile, GNUTLS_E_FILE_ERROR);
      return nullptr;
    }
    pem = bytes.str();
    key = "file:" + pem;
  }
  static std::mutex mu;
  // Never destroyed: sessions of threads still running at exit may use an entry.
  static auto* cache = new std::map<std::string, std::shared_ptr<Creds>>;
  std::lock_guard<std::mutex> lk(mu);
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto creds = std::make_shared<Creds>();
  int rc = gnutls_certificate_allocate_credentials(&creds->c);
  if (rc >= 0) {
    if (caFile.empty()) {
      rc = gnutls_certificate_set_x509_system_trust(creds->c);
    } else {
      gnutls_datum_t data{reinterpret_cast<unsigned char*>(pem.data()),
                          static_cast<unsigned>(pem.size())};
      rc = gnutls_certificate_set_x509_trust_mem(creds->c, &data, GNUTLS_X509_FMT_PEM);
      if (rc == 0) rc = GNUTLS_E_FILE_ERROR;  // bundle without certificates
    }
  }
  if (rc < 0) {
    err = tlsError("load trust anchors " + (caFile.empty() ? "(system)" : caFile), rc);
    return nullptr;
  }
  cache->emplace(key, creds);
  return creds;
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [k, v] : entries_) gnutls_memset(v.data(), 0, v.size());
}

std::string TlsSessionCache::get(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::string() : it->second;
}

bool TlsSessionCache::has(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.count(key) != 0;
}

void TlsSessionCache::put(const std::string& key, std::string data) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_) {
      auto victim = entries_.begin();
      gnutls_memset(victim->second.data(), 0, victim->second.size());
      entries_.erase(victim);
    }
    entries_.emplace(key, std::move(data));
    return;
  }
  gnutls_memset(it->second.data(), 0, it->second.size());
  it->second = std::move(data);
}

void TlsSessionCache::drop(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  gnutls_memset(it->second.data(), 0, it->second.size());
  entries_.erase(it);
}

size_t TlsSessionCache::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return entries_.size();
}

struct TlsTicketKey {
  gnutls_datum_t key{};
  ~TlsTicketKey() {
    if (key.data) {
      gnutls_memset(key.data, 0, key.size);
      gnutls_free(key.data);
    }
  }
};

std::shared_ptr<TlsTicketKey> newTicketKey() {
  globalInit();
  auto k = std::make_shared<TlsTicketKey>();
  if (gnutls_session_ticket_key_generate(&k->key) < 0) return nullptr;
  return k;
}

struct TlsConn::Impl {
  gnutls_session_t session = nullptr;
  std::shared_ptr<Creds> creds;
  std::shared_ptr<TlsTicketKey> tickets;  // server: keeps the ticket key alive
  std::shared_ptr<TlsSessionCache> sessions;
  std::string sessionKey;
  // The last transport error of each direction, so that the caller sees "closed",
  // "timeout" or "reset" rather than a generic TLS error. Each is touched by one thread.
  Error pullErr;
  Error pushErr;
  // The first transport error of either direction: once the socket failed, GnuTLS
  // invalidates the session and the other direction only learns "invalidated".
  std::mutex brokenMu;
  Error broken;
  bool handshakeDone = false;

  void noteBroken(const Error& e) {
    std::lock_guard<std::mutex> lk(brokenMu);
    if (!broken) broken = e;
  }

  ~Impl() {
    if (session) gnutls_deinit(session);
  }
};

static ssize_t pullFn(gnutls_transport_ptr_t ptr, void* buf, size_t len) {
  auto* self = static_cast<std::pair<Conn*, TlsConn::Impl*>*>(ptr);
  IoResult r = self->first->read(buf, len);
  if (r.n > 0) return static_cast<ssize_t>(r.n);
  if (r.err.is(ErrKind::Eof)) return 0;
  // EAGAIN reaches the caller as GNUTLS_E_AGAIN: only a passed deadline may say so.
  self->second->pullErr = r.err;
  bool timedOut = r.err.is(ErrKind::Timeout);
  if (!timedOut) self->second->noteBroken(r.err);
  gnutls_transport_set_errno(self->second->session, timedOut ? EAGAIN : ECONNRESET);
  return -1;
}

static ssize_t pushFn(gnutls_transport_ptr_t ptr, const giovec_t* iov, int iovcnt) {
  auto* self = static_cast<std::pair<Conn*, TlsConn::Impl*>*>(ptr);
  ssize_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    IoResult r = self->first->write(iov[i].iov_base, iov[i].iov_len);
    total += static_cast<ssize_t>(r.n);
    if (r.err) {
      // A failed write fails the push, even after part of it went out: a partial count
      // makes GnuTLS report GNUTLS_E_AGAIN, which would read as a time-out, and the
      // session cannot go on after a lost socket anyway.
      self->second->pushErr = r.err;
      bool timedOut = r.err.is(ErrKind::Timeout);
      if (!timedOut) self->second->noteBroken(r.err);
      gnutls_transport_set_errno(self->second->session, timedOut ? EAGAIN : EPIPE);
      return -1;
    }
  }
  return total;
}

TlsConn::TlsConn(ConnPtr inner) : inner_(std::move(inner)), impl_(std::make_unique<Impl>()) {}

TlsConn::~TlsConn() {
  inner_->close();
  delete static_cast<std::pair<Conn*, Impl*>*>(
      impl_->session ? gnutls_transport_get_ptr(impl_->session) : nullptr);
}

static void attachTransport(TlsConn::Impl& impl, Conn* inner) {
  auto* pair = new std::pair<Conn*, TlsConn::Impl*>(inner, &impl);
  gnutls_transport_set_ptr(impl.session, pair);
  gnutls_transport_set_pull_function(impl.session, pullFn);
  gnutls_transport_set_vec_push_function(impl.session, pushFn);
}

std::shared_ptr<TlsConn> TlsConn::client(ConnPtr inner, const TlsClientConfig& cfg,
                                         TimePoint deadline, Error& err) {
  globalInit();
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(inner)));
  Impl& impl = *c->impl_;
  impl.creds = clientCreds(cfg.caFile, err);
  if (!impl.creds) {
    c->inner_->close();
    return nullptr;
  }
  if (gnutls_init(&impl.session, GNUTLS_CLIENT) < 0) {
    err = {ErrKind::Tls, "tls: init failed"};
    c->inner_->close();
    return nullptr;
  }
  gnutls_priority_set_direct(impl.session, kClientPriority, nullptr);
  gnutls_credentials_set(impl.session, GNUTLS_CRD_CERTIFICATE, impl.creds->c);
  if (cfg.sessions) {
    // Sessions are remembered per trust configuration and name as well as per key, so
    // that a session is never offered where its handshake would not have been accepted.
    impl.sessions = cfg.sessions;
    impl.sessionKey = cfg.sessionKey + "\n" + cfg.serverName + "\n" + cfg.caFile +
                      (cfg.verify ? "" : "\nunverified");
    std::string data = impl.sessions->get(impl.sessionKey);
    if (!data.empty()) gnutls_session_set_data(impl.session, data.data(), data.size());
    gnutls_memset(data.data(), 0, data.size());
  }
  if (!cfg.serverName.empty())
    gnutls_server_name_set(impl.session, GNUTLS_NAME_DNS, cfg.serverName.data(),
                           cfg.serverName.size());
  if (cfg.verify)
    gnutls_session_set_verify_cert(impl.session,
                                   cfg.serverName.empty() ? nullptr : cfg.serverName.c_str(), 0);
  attachTransport(impl, c->inner_.get());
  err = c->handshake(deadline);
  if (err) {
    // A remembered session may be what the server chokes on: the next dial starts afresh.
    if (impl.sessions) impl.sessions->drop(impl.sessionKey);
    c->inner_->close();
    return nullptr;
  }
  // TLS 1.2 sessions are resumable right after the handshake; TLS 1.3 ones come with the
  // server's tickets, which arrive with the first reads (see read()).
  if (impl.sessions && gnutls_protocol_get_version(impl.session) != GNUTLS_TLS1_3)
    c->rememberSession();
  return c;
}

std::shared_ptr<TlsConn> TlsConn::server(ConnPtr inner, const TlsServerConfig& cfg,
                                         TimePoint deadline, Error& err) {
  globalInit();
  std::shared_ptr<TlsConn> c(new TlsConn(std::move(inner)));
  Impl& impl = *c->impl_;
  impl.creds = std::make_shared<Creds>();
  gnutls_certificate_allocate_credentials(&impl.creds->c);
  int rc = gnutls_certificate_set_x509_key_file(impl.creds->c, cfg.certFile.c_str(),
                                                cfg.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    err = tlsError("load certificate " + cfg.certFile, rc);
    c->inner_->close();
    return nullptr;
  }
  gnutls_init(&impl.session, GNUTLS_SERVER);
  gnutls_priority_set_direct(impl.session, kPriority, nullptr);
  gnutls_credentials_set(impl.session, GNUTLS_CRD_CERTIFICATE, impl.creds->c);
  gnutls_certificate_server_set_request(impl.session, GNUTLS_CERT_IGNORE);
  if (cfg.tickets) {
    impl.tickets = cfg.tickets;
    gnutls_session_ticket_enable_server(impl.session, &impl.tickets->key);
  }
  attachTransport(impl, c->inner_.get());
  err = c->handshake(deadline);
  if (err) {
    c->inner_->close();
    return nullptr;
  }
  return c;
}

Error TlsConn::handshake(TimePoint deadline) {
  inner_->setDeadline(deadline);
  int rc;
  for (;;) {
    impl_->pullErr = {};
    impl_->pushErr = {};
    rc = gnutls_handshake(impl_->session);
    if (rc >= 0 || gnutls_error_is_fatal(rc)) break;
    // GNUTLS_E_AGAIN is a time-out only when a deadline passed.
    if (rc == GNUTLS_E_AGAIN &&
        (impl_->pullErr.is(ErrKind::Timeout) || impl_->pushErr.is(ErrKind::Timeout)))
      break;
  }
  inner_->setDeadline(kNoDeadline);
  if (rc == 0) {
    impl_->handshakeDone = true;
    return {};
  }
  if (closed_.load()) return closedError();
  if (rc == GNUTLS_E_AGAIN) return {ErrKind::Timeout, "tls handshake: i/o timeout"};
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    unsigned status = gnutls_session_get_verify_cert_status(impl_->session);
    gnutls_datum_t out{};
    std::string text = "tls: certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      text += ": ";
      text.append(reinterpret_cast<char*>(out.data), out.size);
      gnutls_free(out.data);
    }
    return {ErrKind::Tls, text};
  }
  if ((rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR)) {
    Error& e = rc == GNUTLS_E_PULL_ERROR ? impl_->pullErr : impl_->pushErr;
    if (e) return {e.kind, "tls handshake: " + e.text};
  }
  if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH)
    return {ErrKind::Eof, "tls handshake: EOF"};
  return tlsError("tls handshake", rc);
}

IoResult TlsConn::read(void* buf, size_t len) {
  if (closed_.load()) return {0, closedError()};
  if (len == 0) return {0, {}};
  for (;;) {
    impl_->pullErr = {};
    ssize_t n = gnutls_record_recv(impl_->session, buf, len);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, eofError()};
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (closed_.load()) return {0, closedError()};
    if (n == GNUTLS_E_AGAIN) {
      if (impl_->pullErr.is(ErrKind::Timeout)) return {0, timeoutError()};
      // A post-handshake message (a TLS 1.3 session ticket, a key update) was taken in
      // and no data came with it: read on.
      if (impl_->sessions &&
          (gnutls_session_get_flags(impl_->session) & GNUTLS_SFLAGS_SESSION_TICKET))
        rememberSession();
      continue;
    }
    if (n == GNUTLS_E_PULL_ERROR && impl_->pullErr) return {0, impl_->pullErr};
    // The transport ended in order but without close_notify: the peer died, the stream
    // was cut, or a relay closed its socket once its work was done (TLS 1.3 peers must
    // say close_notify before closing). Through a relay this is also how a broker that
    // was killed mid-job shows, so it must not read as the stream's end: it is a
    // truncated stream, which the copy takes as an end only where the job was whole
    // (after the client's end was passed on), like a cut compressed answer.
    // A socket that the writing side already found reset reads as ended: that is the
    // reset, not a cut stream.
    if (n == GNUTLS_E_PREMATURE_TERMINATION || n == GNUTLS_E_UNEXPECTED_PACKET_LENGTH) {
      if (Error e = brokenBy()) return {0, e};
      // GnuTLS invalidates the session here: a write then says why, not "invalidated".
      Error cut{ErrKind::Truncated, "tls: connection ended without close_notify"};
      impl_->noteBroken(cut);
      return {0, {ErrKind::Truncated, "tls read: connection ended without close_notify"}};
    }
    if (n == GNUTLS_E_REHANDSHAKE) continue;
    if (Error e = brokenBy()) return {0, e};
    return {0, tlsError("tls read", static_cast<int>(n))};
  }
}

std::unique_ptr<ReadWait> TlsConn::readWait() {
  if (closed_.load()) return nullptr;
  return inner_->readWait();
}

bool TlsConn::readBuffered() {
  // GnuTLS takes a record's bytes from the transport as far as that record goes, and
  // keeps the decrypted part a read did not take.
  return gnutls_record_check_pending(impl_->session) > 0 || inner_->readBuffered();
}

IoResult TlsConn::write(const void* buf, size_t len) {
  std::lock_guard<std::mutex> lk(writeMu_);
  if (closed_.load() || writeEnded_) return {0, closedError()};
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    // Records of at most 16 KiB; GnuTLS splits larger writes itself.
    impl_->pushErr = {};
    ssize_t n = gnutls_record_send(impl_->session, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (closed_.load()) return {done, closedError()};
    if (n == GNUTLS_E_AGAIN && impl_->pushErr.is(ErrKind::Timeout)) {
      // A write timed out mid-record: the session cannot continue.
      closed_.store(true);
      inner_->close();
      return {done, timeoutError()};
    }
    // The socket's own error (reset, broken pipe), also when the reading side met it
    // first and GnuTLS only says the session is invalidated.
    if (impl_->pushErr) return {done, impl_->pushErr};
    if (Error e = brokenBy()) return {done, e};
    return {done, tlsError("tls write", static_cast<int>(n))};
  }
  return {done, {}};
}

Error TlsConn::brokenBy() {
  std::lock_guard<std::mutex> lk(impl_->brokenMu);
  return impl_->broken;
}

void TlsConn::rememberSession() {
  // Packing the session reads state the writing thread may change; skip this copy while
  // a write is in flight (more tickets or the next connection will do).
  std::unique_lock<std::mutex> lk(writeMu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(impl_->session, &data) < 0 || data.size == 0) return;
  impl_->sessions->put(impl_->sessionKey,
                       std::string(reinterpret_cast<char*>(data.data), data.size));
  gnutls_memset(data.data, 0, data.size);
  gnutls_free(data.data);
}

Error TlsConn::close() {
  if (closed_.exchange(true)) return closedError();
  // Say goodbye only when no write is in flight; a blocked writer is woken by the
  // inner close below instead.
  if (impl_->handshakeDone && writeMu_.try_lock()) {
    if (!writeEnded_) {
      inner_->setWriteDeadline(deadlineAfter(std::chrono::milliseconds(200)));
      gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
    }
    writeMu_.unlock();
  }
  return inner_->close();
}

Error TlsConn::abort() {
  // Marked closed first, so that no later close() says goodbye.
  closed_.store(true);
  return inner_->abort();
}

Error TlsConn::closeWrite() {
  std::lock_guard<std::mutex> lk(writeMu_);
  if (closed_.load()) return closedError();
  if (writeEnded_) return {};
  writeEnded_ = true;
  // A peer that takes nothing any more must not hold the caller here for good.
  inner_->setWriteDeadline(deadlineAfter(kCloseNotifyLimit));
  impl_->pushErr = {};
  int rc;
  do {
    rc = gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
  } while (rc == GNUTLS_E_INTERRUPTED);
  inner_->setWriteDeadline(kNoDeadline);
  if (rc != GNUTLS_E_SUCCESS) {
    if (closed_.load()) return closedError();
    if (impl_->pushErr) return impl_->pushErr;
    return tlsError("tls close_notify", rc);
  }
  return inner_->closeWrite();
}

bool TlsConn::resumed() const { return gnutls_session_is_resumed(impl_->session) != 0; }

std::string TlsConn::keyExchange() const {
  // GnuTLS names a resumed TLS 1.3 session after its first handshake's authentication;
  // what counts here is whether a fresh key share joined the resumption secret.
  if (resumed() && gnutls_protocol_get_version(impl_->session) == GNUTLS_TLS1_3) {
    gnutls_group_t group = gnutls_group_get(impl_->session);
    if (group == 0) return "PSK";
    const char* name = gnutls_group_get_name(group);
    return name && std::string(name).rfind("FFDHE", 0) == 0 ? "DHE-PSK" : "ECDHE-PSK";
  }
  const char* name = gnutls_kx_get_name(gnutls_kx_get(impl_->session));
  return name ? name : "";
}

std::string TlsConn::protocolVersion() const {
  const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(impl_->session));
  return name ? name : "";
}

}  // namespace net
