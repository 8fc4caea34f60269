#pragma once
// TLS over any Conn, on GnuTLS. The client verifies the server's chain against the
// system trust store or a configured CA bundle and checks the server name. The server
// side exists for the test peers. TLS 1.2 is the lowest version either side accepts.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace net {

// Resumable sessions of verified handshakes, kept in memory only (never on disk): the
// latest one per key (e.g. a broker address). Shared by the connections of one client.
class TlsSessionCache {
 public:
  explicit TlsSessionCache(size_t maxEntries = 256) : max_(maxEntries) {}
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  std::string get(const std::string& key) const;
  bool has(const std::string& key) const;  // without copying the session
  void put(const std::string& key, std::string data);
  void drop(const std::string& key);
  size_t size() const;

 private:
  size_t max_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

struct TlsClientConfig {
  std::string serverName;  // SNI and the name the certificate must be valid for
  std::string caFile;      // PEM bundle; empty: the system trust store
  bool verify = true;      // only tests of the failure path turn this off
  // Resumption: offer the session remembered under sessionKey and remember the ones the
  // server hands out. Null: every handshake is a full one.
  std::shared_ptr<TlsSessionCache> sessions;
  std::string sessionKey;
};

// A server's session-ticket key: random, in memory only.
struct TlsTicketKey;
std::shared_ptr<TlsTicketKey> newTicketKey();

struct TlsServerConfig {
  std::string certFile;  // PEM chain
  std::string keyFile;   // PEM key
  // TLS 1.3 session tickets, as servers built on OpenSSL or Go send them. Connections
  // that share the same key accept each other's tickets.
  std::shared_ptr<TlsTicketKey> tickets;
};

class TlsConn : public Conn {
 public:
  ~TlsConn() override;

  // Wraps inner and runs the handshake, bounded by the deadline. The returned
  // connection owns inner; on failure inner is closed.
  static std::shared_ptr<TlsConn> client(ConnPtr inner, const TlsClientConfig& cfg,
                                         TimePoint deadline, Error& err);
  static std::shared_ptr<TlsConn> server(ConnPtr inner, const TlsServerConfig& cfg,
                                         TimePoint deadline, Error& err);

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* buf, size_t len) override;
  Error close() override;
  // Sends close_notify (bounded in time), then ends the transport's sending direction.
  Error closeWrite() override;
  // No close_notify: the transport ends abruptly (a reset over TCP).
  Error abort() override;
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }
  // Polls the transport's descriptor; a record read in part keeps its rest here, which
  // readBuffered() tells.
  std::unique_ptr<ReadWait> readWait() override;
  bool readBuffered() override;

  // Negotiated protocol version text, e.g. "TLS1.3".
  std::string protocolVersion() const;
  // Whether the handshake resumed an earlier session, and the key exchange it used
  // (e.g. "ECDHE-PSK" for a TLS 1.3 resumption with forward secrecy).
  bool resumed() const;
  std::string keyExchange() const;

  struct Impl;

 private:
  explicit TlsConn(ConnPtr inner);
  Error handshake(TimePoint deadline);
  void rememberSession();
  // The transport error that broke the session, once one has.
  Error brokenBy();

  ConnPtr inner_;
  std::unique_ptr<Impl> impl_;
  std::mutex writeMu_;
  bool writeEnded_ = false;  // close_notify sent; under writeMu_
  std::atomic<bool> closed_{false};
};

}  // namespace net
