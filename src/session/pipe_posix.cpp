// Local pipes on Linux: stream sockets in the abstract namespace, with the peer's
// credentials checked on every accepted connection.
#include <unistd.h>

#include "net/socket.h"
#include "session/pipe_transport.h"
#include "support/logger.h"

namespace session::transport {
namespace {

class SocketPipeListener : public PipeListener {
 public:
  explicit SocketPipeListener(net::ListenerPtr l) : l_(std::move(l)) {}

  PipeConn accept() override {
    for (;;) {
      net::DialResult r = l_->accept();
      if (r.err) return {nullptr, r.err};
      // Pipes are for the user's own processes: another account's process is turned away.
      long uid = r.conn->peerUid();
      long self = static_cast<long>(::geteuid());
      if (uid == self || uid == 0) return {r.conn, {}};
      logx::print("pipe: refused a client of user", uid);
      r.conn->close();
    }
  }
  net::Error close() override { return l_->close(); }

 private:
  net::ListenerPtr l_;
};

}  // namespace

PipeListenResult listen(const std::string& address) {
  PipeListenResult out;
  net::ListenerPtr l = net::TcpListener::listenLocal(address, out.err);
  if (l) out.listener = std::make_shared<SocketPipeListener>(l);
  return out;
}

PipeConn dial(const std::string& address, net::TimePoint deadline) {
  net::DialResult d = net::dialLocal(address, deadline);
  return {d.conn, d.err};
}

}  // namespace session::transport
