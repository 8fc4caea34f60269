#include "p2p/public_ip.h"

#include "support/logger.h"
#include "support/settings.h"

namespace p2p {

StunOptions StunOptions::fromSettings() {
  StunOptions o;
  o.servers = support::settings().stunServers;
  return o;
}

PublicIPResult GetPublicIP(int port, bool classify, const StunOptions& opts) {
  PublicIPResult res;
  net::Error err;
  net::UdpSocketPtr sock = net::UdpSocket::listen(net::joinHostPort("0.0.0.0", port), err, true);
  if (!sock) {
    res.err = err;
    return res;
  }
  stun::Client client = stun::NewClientWithConnection(sock);
  client.resolve = opts.resolve;
  client.waits = opts.waits;
  client.cancel = opts.cancel;

  std::optional<stun::Host> mapped;
  net::Error last{net::ErrKind::Other, "no stun server"};
  int code = NATError;
  for (const std::string& server : opts.servers) res.answers.push_back({server});
  for (StunServerReport& answer : res.answers) {
    const std::string& server = answer.server;
    answer.asked = true;
    logx::print("using stun server:", server);
    client.SetServerAddr(server);
    stun::DiscoverResult d = client.Discover(!classify);
    code = d.natType;
    if (classify) answer.natType = d.natType;
    if (d.mapped) answer.mapped = d.mapped->TransportAddr();
    if (d.err) {
      logx::print("stun error:", d.err);
      last = d.err;
      answer.error = d.err.text;
      if (opts.cancel && opts.cancel->isSet()) break;
      continue;
    }
    if (!d.mapped) {
      last = {net::ErrKind::Other, d.natType == NATBlocked ? "blocked" : "invalid host"};
      answer.error = d.natType == NATBlocked ? "no answer (blocked)" : "invalid host";
      break;
    }
    mapped = d.mapped;
    break;
  }
  if (!mapped) {
    sock->close();
    res.natType = code;
    res.err = last;
    return res;
  }

  res.localAddr = sock->localAddr();
  res.publicAddr = mapped->TransportAddr();
  res.natType = code;

  // Late duplicate answers of the retransmitted requests.
  sock->setReadDeadline(net::deadlineAfter(opts.drain));
  char buf[stun::kReadSize];
  for (;;) {
    std::string from;
    net::IoResult r = sock->readFrom(buf, sizeof(buf), from);
    if (r.err) break;
    logx::print("STUN flushing read:", r.n);
  }
  sock->close();
  logx::print("UDP close");
  return res;
}

}  // namespace p2p
