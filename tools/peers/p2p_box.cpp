#include "tools/peers/p2p_box.h"

#include <nlohmann/json.hpp>

#include "core/broker.h"
#include "net/udp.h"
#include "p2p/public_ip.h"
#include "p2p/punch.h"

namespace peers {

net::Error P2PBox::start(const std::string& controlAddr) {
  net::Error err;
  listener_ = net::TcpListener::listen(controlAddr, err);
  if (!listener_) return err;
  tasks_.spawn([this] { acceptLoop(); });
  return {};
}

void P2PBox::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (listener_) listener_->close();
    for (auto& c : live_) c->close();
  }
  stop_.set();
  tasks_.join();
}

std::string P2PBox::controlAddr() const { return listener_ ? listener_->addr() : ""; }

std::vector<P2PBox::Exchange> P2PBox::exchanges() {
  std::lock_guard<std::mutex> lk(mu_);
  return exchanges_;
}

bool P2PBox::waitPunches(size_t n, net::Duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return punchesDone_ >= n; });
}

void P2PBox::acceptLoop() {
  for (;;) {
    net::DialResult r = listener_->accept();
    if (r.err) return;
    net::ConnPtr c = r.conn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) {
        c->close();
        return;
      }
      live_.push_back(c);
    }
    tasks_.spawn([this, c] { serve(c); });
  }
}

void P2PBox::serve(net::ConnPtr c) {
  core::LineResult line = core::recvJSONRawWithTimeout(*c, std::chrono::seconds(10));
  if (line.err) {
    c->close();
    return;
  }
  std::string agentAddr;
  try {
    agentAddr = nlohmann::json::parse(line.line).value("pubAddr", "");
  } catch (const std::exception&) {
  }

  // The UDP side: a port of our own, and its public address.
  std::string localAddr, pubAddr;
  auto prepareUdp = [&] {
    net::Error err;
    auto sock = net::UdpSocket::listen(net::joinHostPort(opts_.udpIp, 0), err, true);
    if (!sock) return;
    int port = sock->port();
    localAddr = sock->localAddr();
    sock->close();
    if (opts_.stunServers.empty()) {
      pubAddr = localAddr;
      return;
    }
    p2p::StunOptions so;
    so.servers = opts_.stunServers;
    so.drain = std::chrono::milliseconds(0);
    p2p::PublicIPResult r = p2p::GetPublicIP(port, false, so);
    if (!r.err) {
      localAddr = r.localAddr;
      pubAddr = r.publicAddr;
    }
  };
  if (opts_.inUdpNamespace)
    opts_.inUdpNamespace(prepareUdp);
  else
    prepareUdp();

  nlohmann::ordered_json answer;
  answer["pubAddr"] = pubAddr;
  answer["natType"] = opts_.natType;
  Exchange ex;
  ex.agentLine = line.line;
  ex.answerLine = answer.dump();
  ex.localAddr = localAddr;
  size_t index;
  {
    std::lock_guard<std::mutex> lk(mu_);
    exchanges_.push_back(ex);
    index = exchanges_.size() - 1;
  }
  net::Error werr = net::writeAll(*c, ex.answerLine + "\n");
  c->close();
  if (werr || pubAddr.empty() || opts_.mode == P2PBoxOptions::Mode::Silent) return;

  net::Error perr;
  auto punch = [&] { perr = p2p::UDPPunch(stop_, localAddr, agentAddr, opts_.punchLimit); };
  if (opts_.inUdpNamespace)
    opts_.inUdpNamespace(punch);
  else
    punch();
  {
    std::lock_guard<std::mutex> lk(mu_);
    exchanges_[index].punched = true;
    exchanges_[index].punchError = perr ? perr.text : "";
    ++punchesDone_;
  }
  cv_.notify_all();
}

}  // namespace peers
