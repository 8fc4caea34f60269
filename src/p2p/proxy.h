#pragma once
// The proxy protocol of the direct path. On the peer-to-peer path every operation
// opens a multiplexer stream, sends one ConnReq, normally reads one ConnResp, and then
// uses the stream for the operation's data. On the LAN path the client dials the box's
// LAN address with TCP; speed tests report 0 and terminate does nothing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/proxy_client.h"
#include "net/conn.h"
#include "net/socket.h"
#include "net/sync.h"
#include "p2p/mux.h"
#include "p2p/quic_transport.h"

namespace p2p {

// Request record: MessagePack map {"act": Action, "addr": Addr}.
struct ConnReq {
  std::string Action;
  std::string Addr;
};

// Response record: MessagePack map {"code": Code, "msg": Msg}; Code 0 is success.
struct ConnResp {
  int64_t Code = 0;
  std::string Msg;
};

std::string encodeConnReq(const ConnReq& r);
std::string encodeConnResp(const ConnResp& r);

// Maps and arrays nested in each other deeper than this are refused (the outermost
// one is level 1).
inline constexpr size_t kMaxMsgpackDepth = 16;

// Reads exactly one MessagePack value from c, byte by byte as its structure demands,
// so that the bytes after it stay on the connection. Values longer than limit bytes or
// nested deeper than kMaxMsgpackDepth levels are refused.
net::Error readMsgpackValue(net::Conn& c, std::string& out, size_t limit = 64 * 1024);

// Decode one record from c (missing keys keep their defaults; other keys are ignored).
net::Error readConnReq(net::Conn& c, ConnReq& r);
net::Error readConnResp(net::Conn& c, ConnResp& r);

// Time limits of the client's requests, so that a box that takes a stream or a
// connection and then says nothing cannot hold a caller (the path check holds the
// device's check lock while it waits).
struct ProxyLimits {
  // One request on the peer-to-peer path: writing the request and reading the box's
  // response ("tcp" and "ping" included), as long as the multiplexer waits for a ping
  // answer.
  net::Duration request = std::chrono::seconds(10);
  // The TCP connect to the box's LAN address.
  net::Duration lanDial = std::chrono::seconds(5);
  // A peer-to-peer path whose data has gone unacknowledged this long takes no new
  // connection: they go over the broker, which the failed open makes the forwarding use.
  net::Duration stall = std::chrono::seconds(3);
};

// A device's client for the direct path (peer-to-peer or LAN).
class ProxyClient : public core::ProxyClient {
 public:
  struct NewResult {
    std::shared_ptr<ProxyClient> client;
    net::Error err;
  };
  // Dials the transport and starts the multiplexer in the server role over its stream.
  static NewResult NewProxyClient(std::shared_ptr<Transport> transport,
                                  const mux::Config& cfg = {});
  // A LAN client: only the box's LAN address, no resources.
  static std::shared_ptr<ProxyClient> NewLanProxyClient(std::string remoteIp);

  ~ProxyClient() override;

  // A stream to target ("127.0.0.1:9100" as the box sees it); a refusal fails with the
  // box's "msg" as the error text.
  net::ConnPtr OpenTCPProxy(const std::string& target, net::Error& err) override;
  // Round trip in milliseconds (see PingDuration).
  int64_t Ping(net::Error& err) override;
  virtual net::Duration PingDuration(net::Error& err);

  // Speeds in MiB/s. Both run at once; the error is empty when both speeds are above
  // 0, otherwise the upload's error.
  virtual net::Error SpeedTest(int64_t count, net::Duration limit, double& up, double& down);
  net::Error SpeedTestDownload(int64_t count, net::Duration limit, double& speed);
  net::Error SpeedTestUpload(int64_t count, net::Duration limit, double& speed);

  net::Error EchoDataCheck();
  net::Error TerminateRemoteProxy();
  // Listens on listenAddr and relays each accepted connection to target until the
  // first failure or until cancel is set.
  net::Error StartTCPProxy(net::Event& cancel, const std::string& listenAddr,
                           const std::string& target);

  net::Error Close() override;
  bool IsClose();

  // Dials host:port within limit and closes at once; the time it took.
  static net::Duration TCPing(const std::string& host, int port, net::Duration limit,
                              net::Error& err);

  // Replaces the limits; only before the client is shared (tests set short ones).
  void setLimits(const ProxyLimits& limits) { limits_ = limits; }

  const std::string& remoteIp() const { return remoteIp_; }
  bool isLan() const { return !muxSession_; }
  // How long the path has had data in flight with nothing acknowledged (Transport).
  net::Duration Stalled() const { return transport_ ? transport_->Stalled() : net::Duration{}; }

 protected:
  // For clients that play a path in tests; the product makes them with the factories.
  ProxyClient() = default;

 private:
  struct Exchange {
    mux::StreamPtr stream;
    ConnResp resp;
    net::Error err;
  };
  // Opens a stream, writes the request, reads one response, all within the request
  // limit. On failure the stream is closed and err set.
  Exchange exchange(const ConnReq& req);
  // A TCP connection to the box's LAN address with the port of target ("host:port").
  net::DialResult dialLan(const std::string& target);

  ProxyLimits limits_;
  std::string remoteIp_;
  std::shared_ptr<Transport> transport_;
  net::ConnPtr stream_;
  std::shared_ptr<MuxSession> muxSession_;
  std::mutex mu_;
  bool closed_ = false;
};

// Copies src to dst in 10240-byte pieces until either side ends. End of stream and
// closed connections end it without error; other failures are logged and returned.
net::Error IoCopy(net::Conn& src, net::Conn& dst);
// Copies both ways (first -> second on a new thread); the first direction to end
// closes both connections; returns when both have ended.
void IoDualCopy(const net::ConnPtr& first, const net::ConnPtr& second);

}  // namespace p2p
