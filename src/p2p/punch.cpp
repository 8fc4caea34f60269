/*
 * Runs the punch exchange on a socket bound to the announced port. UDPPunch sends the first
 * datagram, then a worker thread reads, answers and resends while the calling thread waits for its
 * result or for cancel. The two share a PunchResult and the socket; closing the socket is what
 * ends a worker still blocked in a read, so the close has to come before the join.
 */
#include "p2p/punch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "net/udp.h"
#include "support/logger.h"

namespace p2p {

// The port is not reserved after the close; another socket may take it before the caller binds it.
int PickValidUDPPort() {
  net::Error err;
  net::UdpSocketPtr s = net::UdpSocket::listen("0.0.0.0:0", err, true);
  if (!s) return 0;
  int port = s->port();
  s->close();
  return port;
}

namespace {

// The worker's one result; taken at most once by the waiting side.
struct PunchResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<net::Error> result;

  // The first report wins. The lock is released before the notify so that the woken waiter can
  // take it at once.
  void report(net::Error e) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (result) return;
      result = std::move(e);
    }
    cv.notify_all();
  }
};

const std::string kPunch = "PUNCH";
const std::string kAck = "ACK";
const std::string kOk = "OK";

// Typical run: we send PUNCH, the peer answers ACK, we answer OK, the peer leaves its loop and
// sends a last OK, and that ends ours.
void punchWorker(net::UdpSocket& sock, const std::string& peerAddr, const std::string& sendTo,
                 net::TimePoint deadline, PunchResult& out) {
  std::string buf(65536, '\0');
  auto send = [&](const std::string& what) {
    return sock.writeTo(what.data(), what.size(), sendTo);
  };
  for (;;) {
    if (net::Clock::now() >= deadline) return out.report({net::ErrKind::Other, "timeout"});
    // The read wakes after kPunchResend of silence to send again. The overall deadline is looked
    // at between reads, so the timeout may be reported up to that much late.
    sock.setReadDeadline(net::deadlineAfter(kPunchResend));
    std::string from;
    net::IoResult r = sock.readFrom(buf.data(), buf.size(), from);
    if (r.err) {
      if (r.err.is(net::ErrKind::Timeout)) {
        // A failed resend is only logged; the next silence tries again until the deadline.
        net::IoResult w = send(kPunch);
        logx::print("resent punch:", w.n, w.err);
        continue;
      }
      return out.report(r.err);
    }
    if (from != peerAddr) {
      logx::print("ignore other addr", peerAddr, from);
      continue;
    }
    std::string_view payload(buf.data(), r.n);
    if (payload == kOk) break;
    // Unknown payloads get no answer and do not end the exchange.
    const std::string* answer = payload == kPunch ? &kAck : payload == kAck ? &kOk : nullptr;
    if (answer) {
      net::IoResult w = send(*answer);
      if (w.err) {
        logx::print("WriteToUDP ACK err:", w.n, w.err);
        return out.report(w.err);
      }
    }
  }
  // The peer may have sent its OK while still waiting for ours, so one more goes out before
  // leaving.
  net::IoResult w = send(kOk);
  if (w.err) {
    logx::print("WriteToUDP ACK err:", w.n, w.err);
    return out.report(w.err);
  }
  out.report({});
}

}  // namespace

net::Error UDPPunch(const net::Event& cancel, const std::string& localAddr,
                    const std::string& peerAddr, std::chrono::milliseconds timeLimit,
                    const stun::ResolveFn& resolve) {
  const net::TimePoint deadline = net::Clock::now() + timeLimit;
  logx::print("PUNCHING", localAddr, "=>", peerAddr);

  std::string host;
  int port = 0;
  if (!net::splitHostPort(peerAddr, host, port))
    return {net::ErrKind::Invalid, "address " + peerAddr + ": missing port in address"};
  std::string ip;
  if (net::Error e = resolve(host, ip)) return e;
  const std::string sendTo = net::joinHostPort(ip, port);

  net::Error err;
  net::UdpSocketPtr sock = net::UdpSocket::listen(localAddr, err);
  if (!sock) return err;

  net::IoResult first = sock->writeTo(kPunch.data(), kPunch.size(), sendTo);
  if (first.err) {
    logx::print("WriteToUDP err:", first.n, first.err);
    sock->close();
    return first.err;
  }

  auto result = std::make_shared<PunchResult>();
  std::thread worker([sock, peerAddr, sendTo, deadline, result] {
    punchWorker(*sock, peerAddr, sendTo, deadline, *result);
  });

  net::Error outcome;
  {
    // The caller's signal has no wake-up hook: it is looked at in short slices.
    std::unique_lock<std::mutex> lk(result->mu);
    // The result is tested before cancel, so an exchange that has already finished is not reported
    // as cancelled.
    while (!result->result) {
      if (cancel.isSet()) break;
      result->cv.wait_for(lk, std::chrono::milliseconds(20));
    }
    outcome = result->result ? *result->result : canceledError();
  }
  // Closing the socket ends a worker that is still reading; its late report is dropped.
  sock->close();
  worker.join();
  return outcome;
}

}  // namespace p2p
