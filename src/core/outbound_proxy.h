#pragma once
// The outbound proxy of the broker link: offices that let traffic out only through an
// HTTP proxy (CONNECT, Basic authentication) or a SOCKS5 proxy (user and password,
// RFC 1928/1929). The broker's TLS runs through the tunnel unchanged.
#include <functional>
#include <string>

#include "net/deadline.h"
#include "net/error.h"
#include "net/socket.h"

namespace core {

struct OutboundProxy {
  enum class Kind { None, HttpConnect, Socks5 };
  Kind kind = Kind::None;
  std::string scheme;  // "http", "socks5" or "socks5h" as written
  std::string host;    // name or address, without brackets
  int port = 0;
  std::string user, password;  // percent-decoded

  explicit operator bool() const { return kind != Kind::None; }
  // "scheme://user:******@host:port" (the password never appears; no user: no "@").
  std::string masked() const;
};

// "http://[user[:pass]@]host[:port][/]", "socks5://..." or "socks5h://...". A URL
// without a scheme is an HTTP proxy and a URL without a port uses 1080, as with curl
// (the libcurl requests get the same URL).
net::Error parseProxyUrl(const std::string& url, OutboundProxy& out);

// Which proxy the broker link uses: the setting (proxyUrl) when it is not empty, else
// the environment's https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY (the first set).
// no_proxy/NO_PROXY (from the environment) still exempts hosts.
struct ProxyChoice {
  OutboundProxy proxy;  // none when nothing is set
  std::string source;   // "setting proxyUrl", "environment https_proxy", ...
  std::string noProxy;  // the no_proxy list
  net::Error err;       // a set but unusable URL (the link then dials nothing: see use)
};
using EnvLookup = std::function<const char*(const char*)>;
ProxyChoice chooseProxy(const std::string& setting, const EnvLookup& env);

// no_proxy matching: "*" matches all; entries are host names (a leading "." optional;
// matching the name or any name below it), or IP addresses matched exactly.
bool noProxyMatches(const std::string& noProxy, const std::string& host);

// Connects to the proxy and has it open a tunnel to target ("ip:port" or
// "name:port"). The result's connection carries the target's stream; errors name the
// proxy (masked) and what it answered.
net::DialResult dialThroughProxy(const OutboundProxy& p, const std::string& target,
                                 net::TimePoint deadline);

}  // namespace core
