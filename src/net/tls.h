#pragma once
// TLS over any Conn, on GnuTLS. The client verifies the server's chain against the
// system trust store or a configured CA bundle and checks the server name. The server
// side exists for the test peers. TLS 1.2 is the lowest version either side accepts.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace net {

struct TlsClientConfig {
  std::string serverName;  // SNI and the name the certificate must be valid for
  std::string caFile;      // PEM bundle; empty: the system trust store
  bool verify = true;      // only tests of the failure path turn this off
};

struct TlsServerConfig {
  std::string certFile;  // PEM chain
  std::string keyFile;   // PEM key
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
  std::string localAddr() const override { return inner_->localAddr(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  void setReadDeadline(TimePoint t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }

  // Negotiated protocol version text, e.g. "TLS1.3".
  std::string protocolVersion() const;

  struct Impl;

 private:
  explicit TlsConn(ConnPtr inner);
  Error handshake(TimePoint deadline);

  ConnPtr inner_;
  std::unique_ptr<Impl> impl_;
  std::mutex writeMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
