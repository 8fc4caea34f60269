// Name lookups through one given DNS server with c-ares. c-ares has no thread of its
// own: the caller's thread drives it with poll() until the answer or the time limit.
#include <ares.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "net/inet.h"
#include "net/socket.h"
#include "support/netutil.h"

namespace support {

namespace {

std::once_flag g_aresInit;
// Written once inside call_once, so later callers read the stored result without a lock and a
// failed start is reported to each of them.
int g_aresInitStatus = ARES_SUCCESS;

// Lives on the stack of lookupHostVia while c-ares holds a pointer to it, so the channel must be
// destroyed before that function returns.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// c-ares may call this from ares_getaddrinfo itself, from ares_process_fd or from ares_destroy. It
// sets done on failure too, since the poll loop waits for that flag alone, and it owns res and
// must free it.
void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* st = static_cast<LookupState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (n->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof(buf));
      } else if (n->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf,
                  sizeof(buf));
      } else {
        continue;
      }
      std::string a = buf;
      // Drops repeated addresses but keeps the order of the answer.
      if (std::find(st->addrs.begin(), st->addrs.end(), a) == st->addrs.end()) {
        st->addrs.push_back(a);
      }
    }
  }
  if (res) ares_freeaddrinfo(res);
}

// The reason part of a lookup error, in the words the rest of the agent expects.
std::string reasonText(int status) {
  // A missing name and a name without address records share one text, which isDNSError also
  // searches for.
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ESERVFAIL:
      return "server misbehaving";
    default:
      return ares_strerror(status);
  }
}

bool isNumericHost(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return net::parseIpText(AF_INET, host, &a4) || net::parseIpText(AF_INET6, host, &a6);
}

// "ip:port" or "[v6]:port" in the form ares_set_servers_ports_csv reads.
std::string serverCsv(const std::string& server) {
  std::string host;
  int port = 0;
  if (!net::splitHostPort(server, host, port) || !net::isIpLiteral(host)) return "";
  return net::joinHostPort(host, port);
}

}  // namespace

LookupResult lookupHostVia(const std::string& server, const std::string& name,
                           std::chrono::milliseconds timeout) {
  LookupResult out;
  std::string host = name;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (isNumericHost(host)) {
    out.addrs.push_back(host);
    return out;
  }
  auto fail = [&](const std::string& reason) {
    out.addrs.clear();
    out.err = {net::ErrKind::Dns, "lookup " + name + " on " + server + ": " + reason};
    return out;
  };
  // c-ares reads the name up to a NUL: "a\0.b" must not be asked as "a".
  if (host.empty() || host.find('\0') != std::string::npos) return fail("no such host");

  std::call_once(g_aresInit, [] { g_aresInitStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (g_aresInitStatus != ARES_SUCCESS) return fail(ares_strerror(g_aresInitStatus));

  std::string csv = serverCsv(server);
  if (csv.empty()) return fail("invalid DNS server address");

  // Only DNS ("b"): no hosts file, no search list; the name is asked as given.
  ares_options opts{};
  char lookups[] = "b";
  opts.lookups = lookups;
  opts.flags = ARES_FLAG_NOSEARCH;
  opts.timeout = static_cast<int>(std::max<int64_t>(1, timeout.count()));
  opts.tries = 1;
  opts.ndots = 1;
  opts.ndomains = 0;
  opts.domains = nullptr;
  int mask = ARES_OPT_LOOKUPS | ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
             ARES_OPT_NDOTS | ARES_OPT_DOMAINS;
  ares_channel ch = nullptr;
  int rc = ares_init_options(&ch, &opts, mask);
  if (rc != ARES_SUCCESS) return fail(ares_strerror(rc));
  rc = ares_set_servers_ports_csv(ch, csv.c_str());
  if (rc != ARES_SUCCESS) {
    ares_destroy(ch);
    return fail(ares_strerror(rc));
  }

  LookupState st;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrInfo, &st);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!st.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (!ev) continue;
      pfds[n].fd = socks[i];
      pfds[n].events = ev;
      pfds[n].revents = 0;
      ++n;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timeval maxTv{};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    maxTv.tv_sec = static_cast<long>(left.count() / 1000000);
    maxTv.tv_usec = static_cast<long>(left.count() % 1000000);
    timeval tv{};
    timeval* tvp = ares_timeout(ch, &maxTv, &tv);
    int waitMs = static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
    int pr = net::pollSockets(pfds, static_cast<unsigned long>(n), waitMs);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!pfds[i].revents) continue;
      bool rd = pfds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = pfds[i].revents & (POLLOUT | POLLERR);
      ares_process_fd(ch, rd ? pfds[i].fd : ARES_SOCKET_BAD, wr ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (!st.done) {
    ares_destroy(ch);  // runs the callback with ARES_EDESTRUCTION
    return fail("i/o timeout");
  }
  ares_destroy(ch);
  if (st.status != ARES_SUCCESS) return fail(reasonText(st.status));
  if (st.addrs.empty()) return fail("no such host");
  out.addrs = std::move(st.addrs);
  return out;
}

}  // namespace support
