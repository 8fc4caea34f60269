#include "p2p/prepare.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "box/json_read.h"
#include "p2p/path_report.h"
#include "p2p/punch.h"
#include "support/logger.h"
#include "support/settings.h"

namespace p2p {

namespace {

// Closes a connection once a cancel signal is raised, until the owner goes away. The
// signal has no wake-up hook, so it is looked at in short slices.
class CloseOnCancel {
 public:
  // Without a cancel signal no thread is started and the destructor has nothing to join. The
  // thread holds its own reference to the connection but only a raw pointer to the signal, so the
  // signal must outlive this object.
  CloseOnCancel(const net::Event* cancel, net::ConnPtr conn) {
    if (!cancel) return;
    watcher_ = std::thread([this, cancel, conn = std::move(conn)] {
      while (!done_.isSet()) {
        if (cancel->isSet()) {
          conn->close();
          return;
        }
        done_.waitFor(std::chrono::milliseconds(20));
      }
    });
  }
  ~CloseOnCancel() {
    // Setting done_ cuts the current wait short, so the join is quick; destroying a std::thread
    // that is still joinable would terminate the process.
    done_.set();
    if (watcher_.joinable()) watcher_.join();
  }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  net::Event done_;
  std::thread watcher_;
};

// Trims trailing zeros (and a bare point) of a fixed-point text.
std::string trimmed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  std::string s = buf;
  // The point check protects whole numbers: with 0 decimals 100 prints as "100", and stripping
  // zeros would leave "1". With 3 decimals 12 goes from "12.000" over "12." to "12".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns == 0) return "0s";
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trimmed(static_cast<double>(ns) / 1e3, 3) + "µs";
  if (ns < 1000000000) return sign + trimmed(static_cast<double>(ns) / 1e6, 6) + "ms";
  // From one second on the text is put together from parts: 3725 s gives 3725 / 3600 = 1h, 3725 /
  // 60 % 60 = 2m and a rest of 5s, so "1h2m5s". Minutes stay once hours are shown, so 3600 s reads
  // "1h0m0s".
  long long secs = ns / 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  double rest = static_cast<double>(secs % 60) + static_cast<double>(ns % 1000000000) / 1e9;
  return out + trimmed(rest, 9) + "s";
}

ExchangeResult ExchangePrintBoxP2PInfo(core::BrokerLink& link, const std::string& deviceId,
                                       const std::string& devicePassword,
                                       const std::string& ownPubAddr, bool getNatType,
                                       const net::Event* cancel) {
  ExchangeResult res;
  core::DialResult dial = link.dialRemote(deviceId, devicePassword, 0, false, "p2p");
  if (dial.err) {
    if (dial.conn) dial.conn->close();
    logx::print("[p2p] dialRemote oh shit:", dial.err);
    res.err = dial.err;
    return res;
  }
  net::ConnPtr conn = dial.conn;
  // Starts only after the dial, so a cancel raised during the dial takes effect once that returns.
  // Closing the connection is what ends the answer read below, which has no limit of its own.
  CloseOnCancel watch(cancel, conn);

  nlohmann::ordered_json hello;
  hello["pubAddr"] = ownPubAddr;
  hello["getNatType"] = getNatType;
  if (net::Error e = core::sendJSON(*conn, hello.dump())) {
    logx::print("[p2p] sendJSON error:", e);
    conn->close();
    // A cancel closes the connection under the running call, which then fails with an I/O error;
    // looking at the signal turns that into the cancel error.
    res.err = (cancel && cancel->isSet()) ? canceledError() : e;
    return res;
  }
  core::LineResult line = core::recvJSONRawWithTimeout(*conn, std::chrono::milliseconds(0));
  conn->close();
  if (line.err) {
    logx::print("[p2p] recvJSONRaw error:", line.err);
    res.err = (cancel && cancel->isSet()) ? canceledError() : line.err;
    return res;
  }
  box::Json answer = box::parseOrNull(line.line);
  res.pubAddr = box::readText(answer, {"pubAddr"});
  res.natType = static_cast<int>(box::readInt(answer, {"natType"}));
  return res;
}

PrepareEnv PrepareEnv::fromSettings(core::BrokerLink* link) {
  PrepareEnv e;
  e.link = link;
  e.stun = StunOptions::fromSettings();
  e.lan = LanSearchOptions::fromSettings();
  return e;
}

namespace {

// What the two tasks share with the deciding side; it lives as long as the last of
// them.
struct Attempt {
  PrepareEnv env;
  std::string deviceId, password;
  std::chrono::milliseconds limit{0};
  bool skipP2P = false;
  ReportTarget report;  // the device's running check, when one is recorded

  net::Event cancel;   // ends the LAN discovery, STUN, the exchange and the punch
  net::Event lanStop;  // ends the LAN discovery (raised with cancel, or alone)
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool lanFound = false;
  bool punchDone = false;
  // A side that has ended without a result: nothing more can come from it.
  bool lanEnded = false;
  bool punchFailed = false;
  std::string lanIp;
  std::string localAddr, remoteAddr;

  // The LAN search is given only lanStop, so both events are set. The flag changes under mu so
  // that a waiter cannot miss the notify between testing its condition and going to sleep.
  void raiseCancel() {
    cancel.set();
    lanStop.set();
    {
      std::lock_guard<std::mutex> lk(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
  // Both sides have ended and neither found a path.
  bool nothingLeft() const { return lanEnded && punchFailed; }
};

void lanTask(Attempt& a) {
  logx::print("p2p.FindLanIp...");
  std::string ip = FindLanIp(a.lanStop, a.deviceId, a.env.lan);
  logx::print("p2p.FindLanIp", ip);
  if (!ip.empty()) logx::print("[p2p] Lan Discover:", ip);
  a.report.update([&](PathReport& r) {
    r.lanRan = true;
    r.lanIp = ip;
  });
  {
    std::lock_guard<std::mutex> lk(a.mu);
    a.lanIp = ip;
    a.lanFound = !ip.empty();
    a.lanEnded = ip.empty();
  }
  a.cv.notify_all();
}

void punchSide(Attempt& a);

// The punch side; when it ends without a path, the LAN search has had its head start
// (or has ended) and its probe was answered by no box of this device, so it is ended
// too. An answer it is still checking is finished and may still win.
void punchTask(Attempt& a) {
  punchSide(a);
  bool failed = false;
  {
    std::lock_guard<std::mutex> lk(a.mu);
    // A skipped punch has set punchDone, and a LAN hit or a cancel makes punchSide return early;
    // none of these counts as a failure. What remains is a failed STUN, exchange or punch.
    failed = !a.punchDone && !a.lanFound && !a.cancelled;
    if (failed) a.punchFailed = true;
  }
  if (!failed) return;
  // A search still running is stopped here, and its own notify then completes nothingLeft(); if it
  // had already ended, the notify below wakes the caller.
  a.lanStop.set();
  a.cv.notify_all();
}

void punchSide(Attempt& a) {
  {
    std::unique_lock<std::mutex> lk(a.mu);
    a.cv.wait_for(lk, a.env.lanHeadStart,
                  [&] { return a.lanFound || a.lanEnded || a.cancelled; });
    if (a.lanFound) {
      lk.unlock();
      logx::print("[p2p] skip punch, using lan");
      return;
    }
    if (a.cancelled) return;
    if (a.skipP2P) {
      a.punchDone = true;
      lk.unlock();
      a.cv.notify_all();
      return;
    }
  }

  logx::print("[p2p] P2P GetPublicIP...");
  int port = PickValidUDPPort();
  StunOptions stunOpts = a.env.stun;
  stunOpts.cancel = &a.cancel;
  PublicIPResult pub = GetPublicIP(port, false, stunOpts);
  a.report.update([&](PathReport& r) {
    r.stunRan = true;
    r.stun = pub.answers;
    r.stunError = pub.err ? pub.err.text : "";
    r.localAddr = pub.localAddr;
    r.publicAddr = pub.publicAddr;
  });
  if (pub.err) {
    logx::print("[p2p] fail to GetPublicIP:", pub.err);
    return;
  }
  logx::print("[p2p] my pub IP:", pub.publicAddr);
  logx::print("[p2p] localAddr:", pub.localAddr);

  if (a.env.link == nullptr) {
    logx::print("[p2p] fail to getPrintBoxPubIp:", "no broker link");
    return;
  }
  ExchangeResult box = ExchangePrintBoxP2PInfo(*a.env.link, a.deviceId, a.password, pub.publicAddr,
                                               false, &a.cancel);
  a.report.update([&](PathReport& r) {
    r.exchangeError = box.err ? box.err.text : "";
    r.boxPublicAddr = box.pubAddr;
    if (!box.err) r.boxNatType = box.natType;
  });
  if (box.err) {
    logx::print("[p2p] fail to getPrintBoxPubIp:", box.err);
    return;
  }

  logx::print("[p2p] start punching");
  net::Error err = UDPPunch(a.cancel, pub.localAddr, box.pubAddr, a.limit);
  if (err.is(net::ErrKind::Timeout)) {
    logx::print("[p2p] PUNCH end: timeout");
  } else if (err.is(net::ErrKind::Refused)) {
    logx::print("[p2p] PUNCH end: refused");
  } else if (err.is(net::ErrKind::Closed)) {
    logx::print("[p2p] PUNCH end: closed");
  } else {
    logx::print("[p2p] PUNCH end:", err ? err.text : std::string());
  }
  a.report.update([&](PathReport& r) {
    if (!r.punch.empty()) return;  // the preparation ended it at its time limit
    if (!err) r.punch = "ok";
    else if (err.is(net::ErrKind::Timeout)) r.punch = "timeout";
    else if (err.is(net::ErrKind::Refused)) r.punch = "refused";
    else if (err.is(net::ErrKind::Closed)) r.punch = "closed";
    else r.punch = err.text;
  });
  if (err) return;
  {
    std::lock_guard<std::mutex> lk(a.mu);
    a.localAddr = pub.localAddr;
    a.remoteAddr = box.pubAddr;
    a.punchDone = true;
  }
  a.cv.notify_all();
}

}  // namespace

PrepareResult PrepareP2P(const PrepareEnv& env, const std::string& deviceId,
                         const std::string& devicePassword, std::chrono::milliseconds timeLimit,
                         bool skipP2P) {
  const auto start = std::chrono::steady_clock::now();
  auto a = std::make_shared<Attempt>();
  a->env = env;
  a->deviceId = deviceId;
  a->password = devicePassword;
  a->limit = timeLimit;
  a->skipP2P = skipP2P;
  if (auto cur = pathReports().get(deviceId); cur && !cur->finished)
    a->report = {deviceId, cur->check};

  net::TaskGroup local;
  net::TaskGroup& tasks = env.background ? *env.background : local;
  tasks.spawn([a] { lanTask(*a); });
  tasks.spawn([a] { punchTask(*a); });

  PrepareResult res;
  bool punchDone = false;
  {
    std::unique_lock<std::mutex> lk(a->mu);
    a->cv.wait_until(lk, start + timeLimit,
                     [&] { return a->lanFound || a->punchDone || a->nothingLeft(); });
    punchDone = a->punchDone;
    if (a->lanFound) {
      res = {"lan", "", a->lanIp};
    } else if (punchDone && !skipP2P) {
      res = {"p2p", a->localAddr, a->remoteAddr};
    }
  }
  if (res.method == "lan") {
    logx::print(">> LAN ok, use lan direct connect method");
  } else if (res.method == "p2p") {
    logx::print(">> P2P punch OK, use p2p punch method");
  } else if (punchDone) {
    logx::print(">> nothing found, and p2p was skipped");
  } else {
    logx::print(">> timeout in p2p prepare",
                "- no direct path (LAN or P2P) found within the time limit; connections go "
                "through the broker");
  }

  a->report.update([&](PathReport& r) {
    r.method = res.method;
    // A punch still running now is ended by the cancel below: it found no answer in time.
    if (r.punch.empty() && !r.boxPublicAddr.empty() && res.method.empty())
      r.punch = "no answer within the time limit";
  });
  a->raiseCancel();
  local.join();
  logx::print("[p2p] prepareP2P spend:", durationText(std::chrono::steady_clock::now() - start));
  return res;
}

}  // namespace p2p
