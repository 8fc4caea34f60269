#include "core/outbound_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "net/inet.h"
#include "support/base64.h"

namespace core {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool percentDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

std::string OutboundProxy::masked() const {
  std::string s = scheme + "://";
  if (!user.empty() || !password.empty()) s += user + (password.empty() ? "" : ":******") + "@";
  return s + net::joinHostPort(host, port);
}

net::Error parseProxyUrl(const std::string& url, OutboundProxy& out) {
  // The error texts never repeat the URL: it may hold the password.
  auto bad = [](const std::string& why) {
    return net::Error{net::ErrKind::Invalid, "proxy URL: " + why};
  };
  OutboundProxy p;
  std::string rest = url;
  auto sep = rest.find("://");
  p.scheme = "http";
  if (sep != std::string::npos) {
    p.scheme = lower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  }
  if (p.scheme == "http")
    p.kind = OutboundProxy::Kind::HttpConnect;
  else if (p.scheme == "socks5" || p.scheme == "socks5h")
    p.kind = OutboundProxy::Kind::Socks5;
  else
    return bad("unsupported scheme \"" + p.scheme + "\" (http, socks5 or socks5h)");
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    if (rest.find_first_not_of('/', slash) != std::string::npos) return bad("a path is not allowed");
    rest.resize(slash);
  }
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = cred.find(':');
    std::string u = cred.substr(0, colon);
    std::string pw = colon == std::string::npos ? "" : cred.substr(colon + 1);
    if (!percentDecode(u, p.user) || !percentDecode(pw, p.password))
      return bad("bad percent escape in the credentials");
    if (p.user.size() > 255 || p.password.size() > 255)
      return bad("user and password are limited to 255 bytes");
  }
  std::string host = rest;
  p.port = 1080;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return bad("unclosed '['");
    std::string after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the address");
      rest = after.substr(1);
    } else {
      rest.clear();
    }
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    rest = host.substr(colon + 1);
    host = host.substr(0, colon);
  } else {
    rest.clear();
  }
  if (!rest.empty()) {
    if (rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos)
      return bad("bad port");
    p.port = std::stoi(rest);
    if (p.port < 1 || p.port > 65535) return bad("bad port");
  }
  if (host.empty()) return bad("no host");
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
        c != '_')
      return bad("bad host");
  p.host = host;
  out = std::move(p);
  return {};
}

ProxyChoice chooseProxy(const std::string& setting, const EnvLookup& env) {
  ProxyChoice c;
  auto get = [&](const char* name) -> std::string {
    const char* v = env ? env(name) : nullptr;
    return v ? v : "";
  };
  c.noProxy = get("no_proxy");
  if (c.noProxy.empty()) c.noProxy = get("NO_PROXY");
  std::string url;
  if (!setting.empty()) {
    url = setting;
    c.source = "setting proxyUrl";
  } else {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      url = get(name);
      if (!url.empty()) {
        c.source = std::string("environment ") + name;
        break;
      }
    }
  }
  if (url.empty()) return c;
  c.err = parseProxyUrl(url, c.proxy);
  if (c.err) c.err.text += " (" + c.source + ")";
  return c;
}

bool noProxyMatches(const std::string& noProxy, const std::string& host) {
  std::string h = lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  size_t i = 0;
  while (i <= noProxy.size()) {
    size_t end = noProxy.find_first_of(", ", i);
    if (end == std::string::npos) end = noProxy.size();
    std::string e = lower(noProxy.substr(i, end - i));
    i = end + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.front() == '.') e = e.substr(1);
    if (h == e) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

namespace {

// The proxy's addresses, in resolver order ("ip:port" texts).
std::vector<std::string> proxyAddresses(const OutboundProxy& p, net::Error& err) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(p.port);
  int rc = ::getaddrinfo(p.host.c_str(), port.c_str(), &hints, &res);
  std::vector<std::string> out;
  if (rc != 0) {
    err = {net::ErrKind::Dns, std::string("lookup ") + p.host + ": " + net::lookupErrorText(rc)};
    return out;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof(buf)))
      out.push_back(net::joinHostPort(buf, p.port));
  }
  ::freeaddrinfo(res);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

net::Error writeWithin(net::Conn& c, const std::string& bytes, net::TimePoint deadline) {
  c.setWriteDeadline(deadline);
  net::Error e = net::writeAll(c, bytes);
  c.setWriteDeadline(net::kNoDeadline);
  return e;
}

net::Error readWithin(net::Conn& c, void* buf, size_t n, net::TimePoint deadline) {
  c.setReadDeadline(deadline);
  net::Error e = net::readFull(c, buf, n);
  c.setReadDeadline(net::kNoDeadline);
  return e;
}

net::Error failure(const std::string& what, const net::Error& cause = {}) {
  net::ErrKind kind = cause ? cause.kind : net::ErrKind::Refused;
  if (kind == net::ErrKind::Eof) kind = net::ErrKind::Reset;
  return {kind, what + (cause ? ": " + cause.text : "")};
}

// HTTP CONNECT. The answer's head is read byte by byte so that nothing of the tunnel's
// stream is taken with it.
net::Error httpConnect(net::Conn& c, const OutboundProxy& p, const std::string& target,
                       net::TimePoint deadline) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!p.user.empty() || !p.password.empty())
    req += "Proxy-Authorization: Basic " + support::base64Encode(p.user + ":" + p.password) + "\r\n";
  req += "User-Agent: nordwick-agent\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  if (net::Error e = writeWithin(c, req, deadline)) return failure("sending CONNECT", e);
  std::string head;
  constexpr size_t kMaxHead = 16384;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxHead) return {net::ErrKind::Invalid, "answer head longer than 16 KiB"};
    char ch;
    if (net::Error e = readWithin(c, &ch, 1, deadline))
      return failure(head.empty() ? "no answer to CONNECT" : "answer to CONNECT cut off", e);
    head += ch;
  }
  std::string status = head.substr(0, head.find("\r\n"));
  // "HTTP/1.x NNN reason"
  auto sp = status.find(' ');
  int code = 0;
  if (status.rfind("HTTP/1.", 0) == 0 && sp != std::string::npos && sp + 4 <= status.size())
    code = std::atoi(status.substr(sp + 1, 3).c_str());
  std::string shown = status;
  shown.erase(std::remove_if(shown.begin(), shown.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
              shown.end());
  if (shown.size() > 120) shown.resize(120);
  if (code == 0) return {net::ErrKind::Invalid, "not an HTTP answer to CONNECT: \"" + shown + "\""};
  if (code == 200) return {};
  // tinyproxy answers wrong credentials with 401 rather than 407.
  if (code == 407 || (code == 401 && !(p.user.empty() && p.password.empty())))
    return {net::ErrKind::Refused, p.user.empty() && p.password.empty()
                                       ? "the proxy asks for credentials (" + shown + ")"
                                       : "the proxy refused the credentials (" + shown + ")"};
  return {net::ErrKind::Refused, "the proxy refused the tunnel (" + shown + ")"};
}

const char* socksReplyText(unsigned char rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown failure";
  }
}

net::Error socks5Connect(net::Conn& c, const OutboundProxy& p, const std::string& target,
                         net::TimePoint deadline) {
  std::string host;
  int port = 0;
  if (!net::splitHostPort(target, host, port)) return {net::ErrKind::Invalid, "bad target"};
  const bool withAuth = !p.user.empty() || !p.password.empty();
  // Greeting: offer "no authentication" only without credentials, user/password with.
  std::string hello = withAuth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (net::Error e = writeWithin(c, hello, deadline)) return failure("sending SOCKS greeting", e);
  unsigned char choice[2];
  if (net::Error e = readWithin(c, choice, 2, deadline)) return failure("no SOCKS greeting answer", e);
  if (choice[0] != 5) return {net::ErrKind::Invalid, "not a SOCKS5 proxy"};
  if (choice[1] == 0xff)
    return {net::ErrKind::Refused, withAuth ? "the proxy accepts no user/password authentication"
                                            : "the proxy asks for credentials"};
  if (choice[1] == 2) {
    if (!withAuth) return {net::ErrKind::Refused, "the proxy asks for credentials"};
    std::string auth("\x01", 1);
    auth += static_cast<char>(p.user.size());
    auth += p.user;
    auth += static_cast<char>(p.password.size());
    auth += p.password;
    if (net::Error e = writeWithin(c, auth, deadline)) return failure("sending SOCKS credentials", e);
    unsigned char st[2];
    if (net::Error e = readWithin(c, st, 2, deadline))
      return failure("the proxy refused the credentials (no answer)", e);
    if (st[1] != 0) return {net::ErrKind::Refused, "the proxy refused the credentials"};
  } else if (choice[1] != 0) {
    return {net::ErrKind::Invalid, "the proxy chose an authentication it was not offered"};
  }
  std::string req("\x05\x01\x00", 3);
  unsigned char a[16];
  if (::inet_pton(AF_INET, host.c_str(), a) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(a), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), a) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(a), 16);
  } else {
    if (host.size() > 255) return {net::ErrKind::Invalid, "target name too long"};
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (net::Error e = writeWithin(c, req, deadline)) return failure("sending SOCKS CONNECT", e);
  unsigned char rep[4];
  if (net::Error e = readWithin(c, rep, 4, deadline)) return failure("no SOCKS CONNECT answer", e);
  if (rep[0] != 5) return {net::ErrKind::Invalid, "bad SOCKS answer"};
  if (rep[1] != 0)
    return {net::ErrKind::Refused,
            std::string("the proxy refused the tunnel (") + socksReplyText(rep[1]) + ")"};
  // The bound address, of a length by its type, and the port: read and dropped.
  size_t left = 0;
  if (rep[3] == 1) {
    left = 4 + 2;
  } else if (rep[3] == 4) {
    left = 16 + 2;
  } else if (rep[3] == 3) {
    unsigned char n;
    if (net::Error e = readWithin(c, &n, 1, deadline)) return failure("SOCKS answer cut off", e);
    left = n + 2u;
  } else {
    return {net::ErrKind::Invalid, "bad SOCKS address type"};
  }
  unsigned char skip[260];
  if (net::Error e = readWithin(c, skip, left, deadline)) return failure("SOCKS answer cut off", e);
  return {};
}

}  // namespace

net::DialResult dialThroughProxy(const OutboundProxy& p, const std::string& target,
                                 net::TimePoint deadline) {
  const std::string name = "proxy " + p.masked();
  net::Error err;
  std::vector<std::string> addrs = proxyAddresses(p, err);
  if (addrs.empty()) return {nullptr, {net::ErrKind::Dns, name + ": " + err.text}};
  net::DialResult tcp;
  for (const std::string& a : addrs) {
    tcp = net::dialTcp(a, deadline);
    if (!tcp.err) break;
  }
  if (tcp.err) return {nullptr, {tcp.err.kind, name + ": " + tcp.err.text}};
  net::Error e = p.kind == OutboundProxy::Kind::Socks5 ? socks5Connect(*tcp.conn, p, target, deadline)
                                                       : httpConnect(*tcp.conn, p, target, deadline);
  if (e) {
    tcp.conn->close();
    return {nullptr, {e.kind, name + ": tunnel to " + target + ": " + e.text}};
  }
  return tcp;
}

}  // namespace core
