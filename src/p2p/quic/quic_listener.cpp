// A listener's routing of datagrams to its server connections.
#include "p2p/quic/quic_listener.h"

#include <vector>

namespace aq {

// Matches datagrams to server connections by connection id and carries new ones from first packet
// to accept. The receive loop calls route, which queues a datagram in the matching connection's
// inbox or lets newConnection build one. pending_ owns a connection until accept or sweep takes it
// out, ready_ lists those whose handshake is done, and byCid_ holds weak references, so routing
// keeps nothing alive. Connection events take mu_ while the connection's own mutex is held, so
// code here must release mu_ before locking a connection.
void closeConnection(Connection& c, uint64_t code, const char* reason, size_t reasonLen) {
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.core->ended()) return;
    const uint64_t now = nowNs();
    c.core->closeApp(code, reason, reasonLen, now);
    c.drainNow(now);  // the CONNECTION_CLOSE goes out now
  }
  c.wake();
}

bool Listener::start(const agent_quic_config& cfg, int fd, agent_quic_error* err) {
  fd_ = fd;
  cfg_ = cfg;
  // The caller's protocol bytes are copied into alpn_ and cfg_ is pointed at the copy, because
  // connections are made from cfg_ long after start has returned.
  alpn_.assign(reinterpret_cast<const char*>(cfg.alpn), cfg.alpn_len);
  cfg_.alpn = reinterpret_cast<const uint8_t*>(alpn_.data());
  if (!prepareSocket(fd, &local_)) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC socket is not usable");
    return false;
  }
  // The thread only runs between start and stop, which the owner of this listener calls
  // before the last reference goes.
  if (!loop_.start(
          fd, [this](const uint8_t* d, size_t n, const Addr& from,
                     uint64_t now) { route(d, n, from, now); },
          [this] { sweep(); })) {
    setErr(err, AGENT_QUIC_E_INVALID, "the QUIC socket is not usable");
    return false;
  }
  return true;
}

int Listener::accept(int64_t deadline, std::shared_ptr<Connection>* out, agent_quic_error* err) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // Checked before the queue and again after each wake-up, so a close during the wait ends the
    // call with AGENT_QUIC_E_CLOSED.
    if (closed_) {
      setErr(err, AGENT_QUIC_E_CLOSED, "use of closed network connection");
      return -1;
    }
    if (!ready_.empty()) {
      auto c = ready_.front();
      ready_.pop_front();
      // Leaving pending_ hands ownership to the caller; from here on close and sweep no longer
      // touch this connection.
      pending_.erase(c);
      *out = c;
      return 0;
    }
    if (!waitUntil(lk, cv_, deadline)) {
      setErr(err, AGENT_QUIC_E_TIMEOUT, "timeout: no connection arrived in time");
      return -1;
    }
  }
}

void Listener::close() {
  std::vector<std::shared_ptr<Connection>> drop;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The connections are copied out so that closing them happens without mu_; closeConnection
    // locks the connection, which is the reverse of the order its events use.
    drop.assign(pending_.begin(), pending_.end());
    pending_.clear();
    ready_.clear();
    cv_.notify_all();
  }
  static const char kReason[] = "listener closed";
  for (auto& c : drop) {
    closeConnection(*c, 0, kReason, sizeof kReason - 1);
    c->stopThread();
  }
}

// Maps a further connection id to a connection known by raw pointer. The owning pointer comes from
// pending_, or, once accepted, from an id already in byCid_; if neither knows it, the id is not
// recorded.
void Listener::addCid(const std::string& cid, Connection* c) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& p : pending_)
    if (p.get() == c) {
      byCid_[cid] = p;
      return;
    }
  for (auto& [k, w] : byCid_)
    if (auto s = w.lock(); s && s.get() == c) {
      byCid_[cid] = s;
      return;
    }
}

void Listener::onReady(Connection* c) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (it->get() == c) {
      if (!closed_) {
        ready_.push_back(*it);
        // Keeps sweep from removing a connection that ends while it waits in ready_; accept still
        // hands it out.
        c->inAcceptQueue = true;
      }
      cv_.notify_all();
      return;
    }
}

void Listener::route(const uint8_t* data, size_t len, const Addr& from, uint64_t now) {
  ngtcp2_version_cid vc{};
  // Short-header packets don't carry the length of their connection id, so kScidLen, the length of
  // our own ids, has to be supplied.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen) != 0) return;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = byCid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != byCid_.end()) c = it->second.lock();
  }
  if (c) {
    {
      std::lock_guard<std::mutex> lk(c->mu);
      if (c->core->ended()) return;
      c->inbox.push_back({std::vector<uint8_t>(data, data + len), from});
    }
    c->wake();
    return;
  }
  // An unknown id may only start a connection with a client Initial that ngtcp2 accepts; anything
  // else is dropped without a reply. The closed_ check comes after the lookup, so existing
  // connections still get their datagrams once the listener is closed.
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
  }
  newConnection(data, len, from, hd, now);
}

void Listener::newConnection(const uint8_t* data, size_t len, const Addr& from,
                             const ngtcp2_pkt_hd& hd, uint64_t now) {
  auto c = std::make_shared<Connection>(true);
  if (!c->ok()) return;
  c->fd = fd_;
  c->remote = from;
  // The connection's events run under its mutex, inside its loop; this listener outlives
  // the loop threads of the connections it routes to (listener_free closes and stops
  // the pending ones; accepted ones hold only a weak reference).
  std::weak_ptr<Listener> self = weak_from_this();
  Connection* raw = c.get();
  std::string scid;
  c->core = ConnCore::server(
      cfg_, local_, from, hd, now,
      c->events(
          [self, raw] {
            if (auto l = self.lock()) l->onReady(raw);
          },
          [self, raw](const std::string& cid) {
            if (auto l = self.lock()) l->addCid(cid, raw);
          }),
      &scid);
  if (!c->core) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.insert(c);
    // Until the client learns scid, it keeps sending to the id it chose itself, so both ids must
    // lead here; otherwise a repeated Initial would make a second connection.
    byCid_[std::string(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen)] = c;
    byCid_[scid] = c;
  }
  // Queued before the loop starts, so the packet that created the connection is also the first it
  // processes.
  c->inbox.push_back({std::vector<uint8_t>(data, data + len), from});
  c->startLoop();
  c->wake();
}

// Connections that ended before they were accepted are stopped and dropped here.
void Listener::sweep() {
  std::vector<std::shared_ptr<Connection>> dead;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->endedFlag && !(*it)->inAcceptQueue) {
        dead.push_back(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    // Ids of connections moved to dead just above are still referenced there, so those entries
    // expire in a later sweep.
    for (auto it = byCid_.begin(); it != byCid_.end();)
      it = it->second.expired() ? byCid_.erase(it) : std::next(it);
  }
  for (auto& d : dead) d->stopThread();
}

}  // namespace aq
