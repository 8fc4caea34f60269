// The far end of the single-connection benchmark (link_bench): a TLS listener on our
// own TLS code and a plain TCP listener for the relay to reach, both running the same
// sink. Per connection: an 8-byte little-endian length, that many bytes (discarded),
// then one byte "k" back, then it waits for the peer to close.
//
//   tls_sink --tls 127.77.0.4:9443 --cert server.pem --key server.key
//            --plain 127.77.0.4:19100
#include <cstring>
#include <iostream>
#include <vector>

#include "net/socket.h"
#include "net/sync.h"
#include "net/tls.h"
#include "tools/peers/args.h"

namespace {

void serveSink(net::ConnPtr c) {
  std::vector<char> buf(64 * 1024);
  unsigned char head[8];
  size_t got = 0;
  while (got < sizeof(head)) {
    net::IoResult r = c->read(head + got, sizeof(head) - got);
    got += r.n;
    if (r.err) {
      c->close();
      return;
    }
  }
  uint64_t want = 0;
  for (int i = 7; i >= 0; --i) want = want << 8 | head[i];
  uint64_t seen = 0;
  while (seen < want) {
    net::IoResult r = c->read(buf.data(), std::min<uint64_t>(buf.size(), want - seen));
    seen += r.n;
    if (r.err) break;
  }
  if (seen == want) {
    net::writeAll(*c, "k");
    while (!c->read(buf.data(), buf.size()).err) {
    }
  }
  c->close();
}

void acceptLoop(net::ListenerPtr l, net::TaskGroup& tasks, const net::TlsServerConfig* tls) {
  for (;;) {
    net::DialResult r = l->accept();
    if (r.err) return;
    net::ConnPtr raw = r.conn;
    tasks.spawn([raw, tls] {
      if (!tls) return serveSink(raw);
      net::Error err;
      auto c = net::TlsConn::server(raw, *tls, net::deadlineAfter(std::chrono::seconds(10)), err);
      if (c) serveSink(c);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  peers::blockStopSignals();

  net::TlsServerConfig tls{args.get("cert"), args.get("key")};
  net::TaskGroup tasks;
  std::vector<net::ListenerPtr> listeners;
  for (const char* kind : {"tls", "plain"}) {
    if (!args.has(kind)) continue;
    net::Error err;
    auto l = net::TcpListener::listen(args.get(kind), err);
    if (!l) {
      std::cerr << "tls_sink: " << err.text << "\n";
      return 1;
    }
    listeners.push_back(l);
    bool withTls = std::strcmp(kind, "tls") == 0;
    tasks.spawn([l, &tasks, &tls, withTls] { acceptLoop(l, tasks, withTls ? &tls : nullptr); });
  }
  std::cout << "tls_sink: ready" << std::endl;
  peers::waitForStopSignal();
  for (auto& l : listeners) l->close();
  // Connections still open end when their peers go; the benchmark closes them all.
  tasks.join();
  return 0;
}
