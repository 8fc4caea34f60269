/*
 * Accepts TCP connections on chosen ports and records what arrives, echoing it back where asked.
 * addPort() starts an accept task per port, and each connection gets a serve() task that adds to a
 * shared record and to the port's total under mu_. Every change signals cv_, on which waitBytes()
 * and waitEnded() sleep. Web ports run as separate HttpServer objects and do not feed these
 * records.
 */
#include "tools/peers/sim_box.h"

#include <zlib.h>

namespace peers {

net::Error SimBox::addRecordPort(int port) { return addPort(port, false); }
net::Error SimBox::addEchoPort(int port) { return addPort(port, true); }

net::Error SimBox::addPort(int port, bool echo) {
  net::Error err;
  auto l = net::TcpListener::listen(net::joinHostPort(host_, port), err);
  if (!l) return err;
  auto p = std::make_unique<Port>();
  p->number = port;
  p->echo = echo;
  p->listener = l;
  // The accept task keeps this plain pointer. Moving the unique_ptr into ports_ does not move the
  // Port itself, so the address stays valid.
  Port* raw = p.get();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ports_[port] = std::move(p);
  }
  tasks_.spawn([this, raw] { acceptLoop(raw); });
  return {};
}

net::Error SimBox::addWebPort(int port, HttpHandler handler) {
  if (!handler) {
    handler = [](const HttpRequest& req) {
      if (req.path == "/api/404") return HttpResponse{404, "{\"code\":404,\"msg\":\"not found\"}"};
      return HttpResponse{200, "{\"code\":0,\"msg\":\"ok\"}"};
    };
  }
  auto server = std::make_unique<HttpServer>(std::move(handler));
  // A server that fails to start is destroyed on return and does not reach web_.
  if (net::Error err = server->start(net::joinHostPort(host_, port))) return err;
  std::lock_guard<std::mutex> lk(mu_);
  web_.push_back(std::move(server));
  return {};
}

long SimBox::webRequests() {
  std::lock_guard<std::mutex> lk(mu_);
  long n = 0;
  for (auto& w : web_) n += w->requests();
  return n;
}

void SimBox::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [n, p] : ports_) p->listener->close();
    for (auto& [k, c] : live_) c->close();
  }
  for (auto& w : web_) w->stop();
  // Joined with mu_ released, because serve() needs it to record the end of its connection.
  tasks_.join();
}

void SimBox::acceptLoop(Port* p) {
  for (;;) {
    net::DialResult r = p->listener->accept();
    if (r.err) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) {
        r.conn->close();
        return;
      }
      live_[r.conn.get()] = r.conn;
    }
    net::ConnPtr c = r.conn;
    tasks_.spawn([this, p, c] { serve(p, c); });
  }
}

void SimBox::serve(Port* p, net::ConnPtr c) {
  auto rec = std::make_shared<ReceivedConn>();
  // A null buffer makes crc32() return its starting value, from which the chunks below are
  // chained.
  rec->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Listed before the first read, so connections() also counts those that have sent nothing. The
    // shared pointer keeps the record after this task ends.
    p->conns.push_back(rec);
  }
  std::vector<char> buf(64 * 1024);
  bool clean = false;
  bool reset = false;
  for (;;) {
    net::IoResult r = c->read(buf.data(), buf.size());
    if (r.err) {
      // An orderly end of stream counts as clean; other read errors, a failed echo and a forced
      // reset leave it false.
      clean = r.err.is(net::ErrKind::Eof);
      break;
    }
    // Echoes before counting, so bytes seen by waitBytes() on an echo port have already been
    // written back.
    if (p->echo && c->write(buf.data(), r.n).err) break;
    {
      std::lock_guard<std::mutex> lk(mu_);
      rec->crc = static_cast<uint32_t>(
          crc32(rec->crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(r.n)));
      rec->bytes += r.n;
      p->total += r.n;
      // The limit applies to the port's total over all its connections, and a chunk that crosses
      // it is left out whole. With a limit of 100, chunks of 60 and 50 store the first 60 bytes,
      // while bytes and crc still cover all 110.
      if (p->total <= storeLimit_) rec->data.append(buf.data(), r.n);
      // Tested after each whole chunk, so the connection may have received more than the threshold
      // by then. Zero turns it off.
      reset = p->resetAfter > 0 && rec->bytes >= p->resetAfter;
    }
    cv_.notify_all();
    if (reset) break;
  }
  // abortive() exists on TcpConn, hence the cast, and has to be called before close().
  if (reset)
    if (auto* tcp = dynamic_cast<net::TcpConn*>(c.get())) tcp->abortive();
  c->close();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set after the last update of bytes and crc, so a record seen as ended is final.
    rec->ended = true;
    rec->clean = clean;
    live_.erase(c.get());
  }
  cv_.notify_all();
}

void SimBox::resetAfter(int port, uint64_t bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = ports_.find(port);
  // Applies per connection from its next chunk on; a port that was not added is ignored.
  if (it != ports_.end()) it->second->resetAfter = bytes;
}

bool SimBox::waitBytes(int port, uint64_t n, net::Duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    // Looked up on every wakeup, so an unknown port is not an error but waits until the timeout.
    auto it = ports_.find(port);
    return it != ports_.end() && it->second->total >= n;
  });
}

bool SimBox::waitEnded(int port, size_t count, net::Duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = ports_.find(port);
    if (it == ports_.end()) return false;
    size_t ended = 0;
    for (auto& c : it->second->conns) ended += c->ended ? 1 : 0;
    return ended >= count;
  });
}

std::vector<ReceivedConn> SimBox::received(int port) {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ReceivedConn> out;
  auto it = ports_.find(port);
  if (it == ports_.end()) return out;
  // Copies each record under the lock, so the caller's snapshot does not change while serve() goes
  // on appending.
  for (auto& c : it->second->conns) out.push_back(*c);
  return out;
}

uint64_t SimBox::totalBytes(int port) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = ports_.find(port);
  return it == ports_.end() ? 0 : it->second->total;
}

size_t SimBox::connections(int port) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = ports_.find(port);
  return it == ports_.end() ? 0 : it->second->conns.size();
}

}  // namespace peers
