#include "tools/peers/test_broker.h"

#include <nlohmann/json.hpp>

#include "core/broker.h"
#include "tools/peers/box_compress.h"

namespace peers {

bool parseTarget(const std::string& target, ParsedTarget& out) {
  auto sep = target.find("://");
  if (sep == std::string::npos) return false;
  out.scheme = target.substr(0, sep);
  std::string rest = target.substr(sep + 3);
  auto at = rest.rfind('@');
  if (at == std::string::npos) return false;
  std::string cred = rest.substr(0, at);
  std::string hostPart = rest.substr(at + 1);
  auto colon = cred.find(':');
  if (colon == std::string::npos) return false;
  out.id = cred.substr(0, colon);
  out.key = cred.substr(colon + 1);
  auto q = hostPart.find('?');
  if (q != std::string::npos) {
    out.query = hostPart.substr(q + 1);
    hostPart = hostPart.substr(0, q);
  }
  auto pc = hostPart.rfind(':');
  if (pc != std::string::npos) {
    out.host = hostPart.substr(0, pc);
    try {
      out.port = std::stoi(hostPart.substr(pc + 1));
    } catch (...) {
      return false;
    }
  } else {
    out.host = hostPart;
  }
  return true;
}

TestBroker::TestBroker(std::string host, net::TlsServerConfig tls, int port)
    : host_(std::move(host)), port_(port), tls_(std::move(tls)) {
  if (!tls_.tickets) tls_.tickets = net::newTicketKey();
}

void TestBroker::setSessionTickets(bool on) {
  tls_.tickets = on ? (tls_.tickets ? tls_.tickets : net::newTicketKey()) : nullptr;
}

void TestBroker::kill() {
  std::lock_guard<std::mutex> lk(mu_);
  stopped_ = true;
  if (listener_) listener_->close();
  // abort(), not close(): a TLS connection closed here would say goodbye in order
  // (close_notify) if it came before its socket in the map, and the agent would take a
  // dying broker for one that ended the stream.
  for (auto& [k, c] : live_) c->abort();
}

void TestBroker::setDevice(const std::string& id, BrokerDevice d) {
  std::lock_guard<std::mutex> lk(mu_);
  devices_[id] = std::move(d);
}

net::Error TestBroker::start() {
  net::Error err;
  listener_ = net::TcpListener::listen(addr(), err);
  if (!listener_) return err;
  tasks_.spawn([this] { acceptLoop(); });
  return {};
}

void TestBroker::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (listener_) listener_->close();
    for (auto& [k, c] : live_) c->close();
    for (auto& h : held_) h->set();
  }
  tasks_.join();
}

std::vector<WireCapture> TestBroker::captures() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<WireCapture> out;
  for (auto& c : captures_) out.push_back(*c);
  return out;
}

namespace {
// Records what crosses the agent-facing link in both directions.
class TeeConn : public net::ForwardingConn {
 public:
  TeeConn(net::ConnPtr inner, std::shared_ptr<WireCapture> cap, std::mutex& mu)
      : ForwardingConn(std::move(inner)), cap_(std::move(cap)), mu_(mu) {}
  net::IoResult read(void* buf, size_t len) override {
    net::IoResult r = inner_->read(buf, len);
    std::lock_guard<std::mutex> lk(mu_);
    cap_->fromAgent.append(static_cast<char*>(buf), r.n);
    return r;
  }
  net::IoResult write(const void* buf, size_t len) override {
    net::IoResult r = inner_->write(buf, len);
    std::lock_guard<std::mutex> lk(mu_);
    cap_->toAgent.append(static_cast<const char*>(buf), r.n);
    return r;
  }

 private:
  std::shared_ptr<WireCapture> cap_;
  std::mutex& mu_;
};

std::string queryValue(const std::string& query, const std::string& key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string kv =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}
}  // namespace

std::vector<ConnectLine> TestBroker::lines() {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

void TestBroker::track(const net::ConnPtr& c) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) c->close();
  live_[c.get()] = c;
}

void TestBroker::untrack(const net::ConnPtr& c) {
  std::lock_guard<std::mutex> lk(mu_);
  live_.erase(c.get());
}

void TestBroker::acceptLoop() {
  for (;;) {
    net::DialResult r = listener_->accept();
    if (r.err) return;
    net::ConnPtr c = r.conn;
    tasks_.spawn([this, c] { serve(c); });
  }
}

namespace {

std::string ackJson(const std::string& code, const std::string& msg, const core::DeviceInfoT& f) {
  core::WrapperConnAck ack;
  ack.code = code;
  ack.msg = msg;
  ack.info = f;
  return core::connAckToJson(ack);
}

}  // namespace

void TestBroker::serve(net::ConnPtr raw) {
  // The socket stays tracked to the end, so that kill() can reset it.
  track(raw);
  struct Untrack {
    TestBroker* b;
    net::ConnPtr c;
    ~Untrack() { b->untrack(c); }
  } untrackRaw{this, raw};
  net::ConnPtr conn = raw;
  if (!plain_) {
    net::Error err;
    auto tls = net::TlsConn::server(raw, tls_, net::deadlineAfter(std::chrono::seconds(10)), err);
    if (!tls) return;
    conn = tls;
  }
  track(conn);
  ++handshakes_;

  core::LineResult line = core::recvJSONRawWithTimeout(*conn, std::chrono::seconds(10));
  if (line.err) {
    conn->close();
    untrack(conn);
    return;
  }
  ConnectLine cl;
  cl.raw = line.line;
  cl.peer = raw->remoteAddr();
  try {
    auto j = nlohmann::json::parse(line.line);
    cl.client = j.value("client", "");
    cl.target = j.value("target", "");
    cl.uuid = j.value("uuid", "");
    cl.version = j.value("version", 0);
  } catch (...) {
  }
  BrokerDevice dev;
  bool known = false;
  ParsedTarget t;
  bool parsed = parseTarget(cl.target, t);
  {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(cl);
    if (parsed) {
      auto it = devices_.find(t.id);
      if (it != devices_.end()) {
        dev = it->second;
        known = true;
      }
    }
  }

  if (known && dev.holdUntil) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) dev.holdUntil->set();
      held_.push_back(dev.holdUntil);
    }
    dev.holdUntil->wait();
  }

  auto reply = [&](const std::string& text) { return net::writeAll(*conn, text); };
  auto finish = [&] {
    conn->close();
    untrack(conn);
  };

  if (!parsed || (t.scheme != "tcp" && t.scheme != "p2p")) {
    reply(ackJson("400", "bad target", {}) + "\n");
    return finish();
  }
  if (!known) {
    reply(ackJson("404", "device not found", {}) + "\n");
    return finish();
  }
  if (t.key != dev.password) {
    reply(ackJson("403", "password not match", {}) + "\n");
    return finish();
  }
  switch (dev.answer) {
    case BrokerAnswer::Refuse:
      reply(ackJson(dev.code, dev.msg, {}) + "\n");
      // Leave the connection to the agent: wait until it closes.
      {
        char b[256];
        while (!conn->read(b, sizeof(b)).err) {
        }
      }
      return finish();
    case BrokerAnswer::Oversize:
      reply("{\"code\":\"0\",\"msg\":\"" + std::string(5000, 'x') + "\"}\n");
      return finish();
    case BrokerAnswer::NumericCode:
      reply("{\"code\":0,\"msg\":\"\"}\n");
      return finish();
    case BrokerAnswer::BadTime:
      reply("{\"code\":\"0\",\"msg\":\"\",\"premiumTime\":\"yesterday\"}\n");
      return finish();
    case BrokerAnswer::CloseEarly:
      return finish();
    case BrokerAnswer::Garbage:
      reply("this is not json\n");
      return finish();
    case BrokerAnswer::NoNewline:
      reply(ackJson("0", "", dev.flow));
      return finish();
    case BrokerAnswer::HugeLine:
      reply(std::string(1 << 20, 'y'));
      return finish();
    case BrokerAnswer::Silent: {
      char b[256];
      while (!conn->read(b, sizeof(b)).err) {
      }
      return finish();
    }
    case BrokerAnswer::ExactLength: {
      std::string ack = ackJson("0", "", dev.flow);
      size_t want = dev.ackLength > ack.size() ? dev.ackLength - ack.size() : 0;
      reply(ackJson("0", std::string(want, 'p'), dev.flow) + "\n");
      // The stream would follow here; the agent must not take the line.
      char b[256];
      while (!conn->read(b, sizeof(b)).err) {
      }
      return finish();
    }
    case BrokerAnswer::Accept:
    case BrokerAnswer::ExtraAfterAck:
      break;
  }

  int boxPort = dev.portRemap.count(t.port) ? dev.portRemap.at(t.port) : t.port;
  std::string boxAddr = net::joinHostPort(dev.boxHost, boxPort);
  if (t.scheme == "p2p") {
    // The exchange goes to the box's direct-path peer: one line each way.
    if (dev.p2pAddr.empty()) {
      reply(ackJson("502", "p2p not supported by device", {}) + "\n");
      return finish();
    }
    boxAddr = dev.p2pAddr;
  }
  net::DialResult box = net::dialTcp(boxAddr, net::deadlineAfter(std::chrono::seconds(5)));
  if (box.err) {
    // The box's answer as its own software words it.
    std::string text =
        box.err.is(net::ErrKind::Refused)
            ? "dial tcp " + net::joinHostPort(dev.boxHost, t.port) + ": connect: connection refused"
            : box.err.text;
    reply(ackJson("502", text, {}) + "\n");
    return finish();
  }
  std::string ack = ackJson("0", "", dev.flow) + "\n";
  if (dev.answer == BrokerAnswer::ExtraAfterAck) ack += dev.extra;
  if (reply(ack)) {
    box.conn->close();
    return finish();
  }
  net::ConnPtr agentSide = conn;
  if (dev.captureWire) {
    auto cap = std::make_shared<WireCapture>();
    {
      std::lock_guard<std::mutex> lk(mu_);
      captures_.push_back(cap);
    }
    agentSide = std::make_shared<TeeConn>(agentSide, cap, mu_);
  }
  if (t.scheme == "tcp" && !t.query.empty()) {
    if (compressWrap_) {
      agentSide = compressWrap_(agentSide);
    } else {
      // The box's side of a compressed relay sends and receives what the query names.
      auto wrapped = WrapBoxSide(agentSide, queryValue(t.query, "txCompress"),
                                 queryValue(t.query, "rxCompress"));
      if (wrapped.conn) agentSide = wrapped.conn;
    }
  }
  relay(agentSide, box.conn, conn);
  untrack(conn);
}

void TestBroker::relay(net::ConnPtr agent, net::ConnPtr box, net::ConnPtr raw) {
  ++relays_;
  ++activeRelays_;
  track(box);
  // As a relay does: the agent's end of the stream is passed on as an end of the
  // stream (the box may still answer), an abrupt end (a reset, a cut compressed stream,
  // no close_notify) as a reset; the box's end is passed on to the agent the same way,
  // and any failure ends both. A connection is closed only after its peer's end has been
  // read: closing a socket with unread bytes (the agent's close_notify after its
  // compressed stream's last block) resets it and drops the answer still on its way.
  auto upEnded = std::make_shared<net::Event>();
  std::thread down([agent, box, upEnded] {
    std::vector<char> buf(64 * 1024);
    net::IoResult r;
    for (;;) {
      r = box->read(buf.data(), buf.size());
      if (r.err || (r.err = agent->write(buf.data(), r.n).err)) break;
    }
    if (r.err.is(net::ErrKind::Eof) && !agent->closeWrite())
      (void)upEnded->waitFor(std::chrono::seconds(10));
    agent->close();
  });
  std::vector<char> buf(64 * 1024);
  for (;;) {
    net::IoResult r = agent->read(buf.data(), buf.size());
    if (r.err) {
      if (!r.err.is(net::ErrKind::Eof)) {
        box->abort();
      } else {
        if (box->closeWrite()) box->close();
        // What follows a compressed stream's end on the connection (its close_notify).
        raw->setReadDeadline(net::deadlineAfter(std::chrono::seconds(10)));
        while (!raw->read(buf.data(), buf.size()).err) {
        }
      }
      break;
    }
    if (box->write(buf.data(), r.n).err) {
      box->close();
      break;
    }
  }
  upEnded->set();
  down.join();
  box->close();
  agent->close();
  untrack(box);
  --activeRelays_;
}

}  // namespace peers
