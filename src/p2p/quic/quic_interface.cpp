// The module's C interface for connections, listeners and streams: blocking calls with
// absolute deadlines over the connections' loops (quic_udp.h) and their cores.
#include "p2p/quic/quic_interface.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "p2p/quic/quic_listener.h"
#include "p2p/quic/quic_udp.h"

// ---- Handles -------------------------------------------------------------------------

struct agent_quic_conn {
  // Stream handles hold the connection too, so it outlives connFree() while one of them remains.
  std::shared_ptr<aq::Connection> c;
};
struct agent_quic_stream {
  std::shared_ptr<aq::Connection> c;
  std::shared_ptr<aq::StreamCore> st;
};
struct agent_quic_listener {
  std::shared_ptr<aq::Listener> l;
};

namespace aq {
namespace {

int connDial(const agent_quic_config* cfg, int fd, const sockaddr* remote, socklen_t remoteLen,
             int64_t deadline, agent_quic_conn** out, agent_quic_error* err) {
  if (!configOk(cfg, err)) return -1;
  if (!clientCtx()) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot make the QUIC client's TLS context");
    return -1;
  }
  auto c = std::make_shared<Connection>(false);
  c->fd = fd;
  if (!c->ok() || !c->remote.set(remote, remoteLen)) {
    setErr(err, AGENT_QUIC_E_OTHER, "cannot set up the QUIC connection");
    return -1;
  }
  Addr local;
  if (!prepareSocket(fd, &local)) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC socket is not usable");
    return -1;
  }
  c->core = ConnCore::client(*cfg, local, c->remote, nowNs(), c->events(nullptr, nullptr), err);
  if (!c->core) return -1;

  // The core exists before the thread starts, and from here the loop shares it, so each use below
  // needs the mutex.
  c->startLoop();
  std::unique_lock<std::mutex> lk(c->mu);
  for (;;) {
    // Tested before ended(): a connection that finished its handshake and then ended is still
    // returned, and later calls on it report the end.
    if (c->core->handshakeDone()) break;
    if (c->core->ended()) {
      c->core->endError(err);
      // The loop takes this mutex around its core calls, so stopping the thread while holding it
      // could wait for a loop that cannot proceed.
      lk.unlock();
      c->stopThread();
      return -1;
    }
    if (!waitUntil(lk, c->cv, deadline)) {
      c->core->end(AGENT_QUIC_E_TIMEOUT, "timeout: handshake did not complete in time");
      c->core->endError(err);
      lk.unlock();
      c->stopThread();
      return -1;
    }
  }
  lk.unlock();
  *out = new agent_quic_conn{c};
  return 0;
}

int connOpenStream(agent_quic_conn* h, int64_t deadline, agent_quic_stream** out,
                   agent_quic_error* err) {
  Connection& c = *h->c;
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    if (c.core->ended()) {
      c.core->endError(err);
      return -1;
    }
    std::shared_ptr<StreamCore> st;
    // A result of 0 means the peer's stream limit is reached; extendMaxStreams() signals when it
    // rises. The loop is not woken on success, as a new stream sends nothing until bytes or a FIN
    // are queued.
    const int rv = c.core->openStream(&st, err);
    if (rv < 0) return -1;
    if (rv > 0) {
      *out = new agent_quic_stream{h->c, st};
      return 0;
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "timeout: no stream could be opened in time");
      return -1;
    }
  }
}

int connAcceptStream(agent_quic_conn* h, int64_t deadline, agent_quic_stream** out,
                     agent_quic_error* err) {
  Connection& c = *h->c;
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    // Streams already queued are handed out before the end is reported, so what they received
    // before the connection ended can still be read.
    if (auto st = c.core->acceptStream()) {
      *out = new agent_quic_stream{h->c, st};
      return 0;
    }
    if (c.core->ended()) {
      c.core->endError(err);
      return -1;
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "timeout: no stream was opened in time");
      return -1;
    }
  }
}

void connClose(agent_quic_conn* h, uint64_t code, const char* reason, size_t reasonLen) {
  closeConnection(*h->c, code, reason, reasonLen);
}

int connUpdateKey(agent_quic_conn* h, agent_quic_error* err) {
  Connection& c = *h->c;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.core->updateKey(nowNs(), err)) return -1;
  }
  // Without the wake-up the loop might sleep until its next timer before acting on the update. The
  // mutex is released first so that the loop can take it at once.
  c.wake();
  return 0;
}

void connInfo(agent_quic_conn* h, agent_quic_conn_info* info) {
  Connection& c = *h->c;
  std::lock_guard<std::mutex> lk(c.mu);
  c.core->info(info, nowNs());
}

void connFree(agent_quic_conn* h) {
  if (!h) return;
  // The close goes out before the loop is stopped; after an earlier connClose() it has no effect.
  closeConnection(*h->c, 0, nullptr, 0);
  h->c->stopThread();
  delete h;
}

int listenerStart(const agent_quic_config* cfg, int fd, agent_quic_listener** out,
                  agent_quic_error* err) {
  if (!configOk(cfg, err)) return -1;
  if (!serverCtx()) {
    setErr(err, AGENT_QUIC_E_TLS, "cannot make the QUIC server's TLS context");
    return -1;
  }
  // Listener derives from enable_shared_from_this, so a shared_ptr must own it before start()
  // runs.
  auto l = std::make_shared<Listener>();
  if (!l->start(*cfg, fd, err)) return -1;
  *out = new agent_quic_listener{l};
  return 0;
}

int listenerAccept(agent_quic_listener* h, int64_t deadline, agent_quic_conn** out,
                   agent_quic_error* err) {
  std::shared_ptr<Connection> c;
  if (h->l->accept(deadline, &c, err) != 0) return -1;
  *out = new agent_quic_conn{c};
  return 0;
}

// The receive thread runs on until listenerFree(), since it also routes datagrams to connections
// already accepted.
void listenerClose(agent_quic_listener* h) { h->l->close(); }

void listenerFree(agent_quic_listener* h) {
  if (!h) return;
  h->l->close();
  h->l->stop();
  delete h;
}

int streamRead(agent_quic_stream* h, void* buf, size_t len, int64_t deadline, size_t* n,
               agent_quic_error* err) {
  Connection& c = *h->c;
  StreamCore& st = *h->st;
  *n = 0;
  // A read() result of 0 means no data, so a zero length would otherwise wait for the deadline.
  if (len == 0) return 0;
  std::unique_lock<std::mutex> lk(c.mu);
  for (;;) {
    if (st.localClosed) {
      setErr(err, AGENT_QUIC_E_CLOSED, "use of closed network connection");
      return -1;
    }
    if (st.resetRecv) {
      setErr(err, AGENT_QUIC_E_RESET, "stream reset by peer");
      return -1;
    }
    // Buffered bytes come before FIN and connection errors. With 10 bytes and a FIN received and
    // len 4, successive calls return 4, 4 and 2 bytes, then EOF.
    if (const size_t m = c.core->read(st, buf, len)) {
      const bool wakeLoop = c.core->creditWakeDue();
      lk.unlock();
      if (wakeLoop) c.wake();
      *n = m;
      return 0;
    }
    // Tested before ended(), so a stream the peer finished gives EOF even when the connection has
    // closed since.
    if (st.finRecv) {
      setErr(err, AGENT_QUIC_E_EOF, "EOF");
      return -1;
    }
    if (c.core->ended()) {
      c.core->endError(err);
      return -1;
    }
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "i/o timeout");
      return -1;
    }
  }
}

int streamWrite(agent_quic_stream* h, const void* buf, size_t len, int64_t deadline, size_t* n,
                agent_quic_error* err) {
  Connection& c = *h->c;
  StreamCore& st = *h->st;
  *n = 0;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  std::unique_lock<std::mutex> lk(c.mu);
  // The count in n holds even when the call fails: if 60 of 100 bytes are queued and the deadline
  // passes, the result is -1 with n at 60. Success means queued, not acknowledged.
  while (*n < len) {
    if (st.localClosed || st.finQueued) {
      setErr(err, AGENT_QUIC_E_CLOSED, "use of closed network connection");
      return -1;
    }
    if (c.core->ended()) {
      c.core->endError(err);
      return -1;
    }
    if (st.gone) {
      setErr(err, AGENT_QUIC_E_RESET, "stream reset by peer");
      return -1;
    }
    if (const size_t m = c.core->write(st, p + *n, len - *n)) {
      *n += m;
      // The lock is dropped so the loop can run and send; the state may change meanwhile, so each
      // round repeats all the checks.
      lk.unlock();
      c.wake();
      lk.lock();
      continue;
    }
    // The send buffer is full; acknowledgements make room and ackedStreamData() signals it.
    if (!waitUntil(lk, c.cv, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "i/o timeout");
      return -1;
    }
  }
  return 0;
}

void streamClose(agent_quic_stream* h) {
  Connection& c = *h->c;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    // A second close returns here without queueing anything or waking the loop.
    if (h->st->localClosed) return;
    c.core->closeStream(*h->st);
  }
  c.wake();
}

int64_t streamId(agent_quic_stream* h) { return h->st->id; }

// Drops the handle's references without closing: an unclosed stream stays in the core's table.
void streamFree(agent_quic_stream* h) { delete h; }

}  // namespace

void fillConnApi(agent_quic_api& api) {
  api.conn_dial = connDial;
  api.conn_open_stream = connOpenStream;
  api.conn_accept_stream = connAcceptStream;
  api.conn_close = connClose;
  api.conn_update_key = connUpdateKey;
  api.conn_info = connInfo;
  api.conn_free = connFree;
  api.listener_start = listenerStart;
  api.listener_accept = listenerAccept;
  api.listener_close = listenerClose;
  api.listener_free = listenerFree;
  api.stream_read = streamRead;
  api.stream_write = streamWrite;
  api.stream_close = streamClose;
  api.stream_id = streamId;
  api.stream_free = streamFree;
}

}  // namespace aq
