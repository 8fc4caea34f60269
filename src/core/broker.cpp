#include "core/broker.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "net/prefixed_conn.h"
#include "net/socket.h"
#include "net/tls.h"
#include "support/json_text.h"
#include "support/logger.h"

namespace core {

namespace {

std::atomic<int64_t> g_connTimeoutMs{10000};
std::mutex g_labelMu;
std::string g_clientLabel = "zuduzev-";

constexpr size_t kMaxLine = 4096;

template <typename... Args>
void debugLine(const std::string& text, const Args&... values) {
  if (!logx::debugEnabled()) return;
  std::string line = text;
  ((line += " [" + logx::toText(values) + "]"), ...);
  logx::writeLine(line);
}

// Exactly n decimal digits at s[at]; no sign, no blanks.
bool digitsAt(const std::string& s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

int daysInMonth(int y, int mo) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return mo == 2 && leap ? 29 : kDays[mo - 1];
}

// RFC 3339 date-time ("2006-01-02T15:04:05.999999999Z07:00") to a time point. Every
// field has its fixed number of digits and its calendar range.
bool parseRfc3339(const std::string& s, SysTime& out) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 19) return false;
  if (!digitsAt(s, 0, 4, y) || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) ||
      s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
    return false;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!digitsAt(s, i + 1, 2, oh) || !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  // The calendar of <chrono>, not timegm(): the same on every system (Windows has only
  // _mkgmtime, whose range ends before year 1).
  using namespace std::chrono;
  const sys_days day =
      sys_days{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  int64_t secs = static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 +
                 sec - offset;
  // The broker's zero time is year 1, far outside what a nanosecond clock holds: it
  // means "none". Other times out of range are pinned to the clock's ends.
  constexpr int64_t kZeroTime = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLimit = 9000000000;       // about 285 years either side of 1970
  if (secs == kZeroTime && nanos == 0) {
    out = SysTime{};
  } else if (secs < -kLimit) {
    out = SysTime::min();
  } else if (secs > kLimit) {
    out = SysTime::max();
  } else {
    out = SysTime(std::chrono::seconds(secs)) +
          std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
  }
  return true;
}

std::string formatRfc3339(SysTime t) {
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const int64_t inDay = duration_cast<seconds>(t - day).count();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                static_cast<int>(inDay % 60));
  return buf;
}

}  // namespace

std::chrono::milliseconds brokerConnTimeout() {
  return std::chrono::milliseconds(g_connTimeoutMs.load());
}
void setBrokerConnTimeout(std::chrono::milliseconds t) { g_connTimeoutMs.store(t.count()); }

std::string clientLabel() {
  std::lock_guard<std::mutex> lk(g_labelMu);
  return g_clientLabel;
}
void setClientVersion(const std::string& version) {
  std::lock_guard<std::mutex> lk(g_labelMu);
  g_clientLabel = "zuduzev-" + version;
}

std::string connectTarget(const std::string& id, const std::string& key, int port, bool compress,
                          const std::string& mode) {
  if (mode == "p2p") return "p2p://" + id + ":" + key + "@0.0.0.0";
  std::string t = "tcp://" + id + ":" + key + "@0.0.0.0:" + std::to_string(port);
  if (compress) t += "?txCompress=flate&rxCompress=br";
  return t;
}

std::string maskTarget(const std::string& target, const std::string& key) {
  // The password sits between the first ':' after "://" and the last '@'.
  auto scheme = target.find("://");
  auto at = target.rfind('@');
  if (scheme == std::string::npos || at == std::string::npos) return target;
  auto colon = target.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return target;
  (void)key;
  return target.substr(0, colon + 1) + "******" + target.substr(at);
}

namespace {
std::string requestJson(const std::string& target, const std::string& machineId) {
  nlohmann::ordered_json j;
  j["client"] = clientLabel();
  j["target"] = target;
  j["uuid"] = machineId;
  j["version"] = 1;
  return support::compactJson(j);
}
}  // namespace

std::string connectRequestJson(const std::string& target, const std::string& machineId) {
  return requestJson(target, machineId);
}

StateT classifyRefusal(const std::string& code, const std::string& msg) {
  if (msg == "server id not found" || msg == "device not found") return state::kBoxOfflineNotExist;
  if (msg == "password not match") return state::kBoxPasswordErr;
  if (code == "401") return state::kBoxBanned;
  if (code == "404") return state::kBoxOfflineNotExist;
  if (msg.find("connection refused") != std::string::npos) return state::kPortInvalid;
  if (code == "406" || msg == "此设备不支持云") return state::kBoxNonRemote;
  if (code == "400") return state::kBoxBadVersion;
  return state::kUnknownErr;
}

net::Error parseConnAck(const std::string& line, WrapperConnAck& out) {
  using nlohmann::json;
  json j;
  if (!support::jsonNestingWithin(line, support::kMaxPeerJsonDepth))
    return {net::ErrKind::Invalid, "invalid acknowledgement: nested too deep"};
  try {
    j = json::parse(line);
  } catch (const std::exception& e) {
    return {net::ErrKind::Invalid, std::string("invalid acknowledgement: ") + e.what()};
  }
  if (!j.is_object()) return {net::ErrKind::Invalid, "invalid acknowledgement: not an object"};
  WrapperConnAck ack;
  auto bad = [](const std::string& key, const char* want) {
    return net::Error{net::ErrKind::Invalid,
                      "invalid acknowledgement: \"" + key + "\" must be " + want};
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (v.is_null()) continue;  // null leaves the field as it is
    auto str = [&](std::string& dst) -> net::Error {
      if (!v.is_string()) return bad(k, "a string");
      dst = v.get<std::string>();
      return {};
    };
    auto integer = [&](int64_t& dst) -> net::Error {
      if (!v.is_number_integer()) return bad(k, "an integer");
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return bad(k, "a 64-bit integer");
      dst = v.get<int64_t>();
      return {};
    };
    net::Error e;
    DeviceInfoT& f = ack.info;
    if (k == "code")
      e = str(ack.code);
    else if (k == "msg")
      e = str(ack.msg);
    else if (k == "totalTx")
      e = integer(f.TotalTx);
    else if (k == "totalRx")
      e = integer(f.TotalRx);
    else if (k == "periodTx")
      e = integer(f.PeriodTx);
    else if (k == "periodRx")
      e = integer(f.PeriodRx);
    else if (k == "totalMaxRx")
      e = integer(f.TotalMaxRx);
    else if (k == "totalMaxTx")
      e = integer(f.TotalMaxTx);
    else if (k == "periodMaxRx")
      e = integer(f.PeriodMaxRx);
    else if (k == "periodMaxTx")
      e = integer(f.PeriodMaxTx);
    else if (k == "nextPeriod")
      e = integer(f.NextPeriod);
    else if (k == "speedLimit")
      e = integer(f.SpeedLimit);
    else if (k == "maxConn")
      e = integer(f.MaxConn);
    else if (k == "version")
      e = str(f.CloudVersion);
    else if (k == "versionType")
      e = str(f.VersionType);
    else if (k == "premiumVersion")
      e = str(f.PremiumVersion);
    else if (k == "premiumTime") {
      std::string text;
      e = str(text);
      if (!e && !parseRfc3339(text, f.PremiumTime)) e = bad(k, "RFC 3339 time text");
    } else if (k == "p2pEnable") {
      if (!v.is_boolean())
        e = bad(k, "a boolean");
      else
        f.P2PEnable = v.get<bool>();
    }
    if (e) return e;
  }
  out = std::move(ack);
  return {};
}

std::string connAckToJson(const WrapperConnAck& ack) {
  nlohmann::ordered_json j;
  const DeviceInfoT& f = ack.info;
  j["code"] = ack.code;
  j["msg"] = ack.msg;
  j["totalTx"] = f.TotalTx;
  j["totalRx"] = f.TotalRx;
  j["periodTx"] = f.PeriodTx;
  j["periodRx"] = f.PeriodRx;
  j["totalMaxRx"] = f.TotalMaxRx;
  j["totalMaxTx"] = f.TotalMaxTx;
  j["periodMaxRx"] = f.PeriodMaxRx;
  j["periodMaxTx"] = f.PeriodMaxTx;
  j["nextPeriod"] = f.NextPeriod;
  j["speedLimit"] = f.SpeedLimit;
  j["maxConn"] = f.MaxConn;
  j["version"] = f.CloudVersion;
  j["versionType"] = f.VersionType;
  j["premiumVersion"] = f.PremiumVersion;
  j["premiumTime"] = formatRfc3339(f.PremiumTime);
  j["p2pEnable"] = f.P2PEnable;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

net::Error sendJSON(net::Conn& conn, const std::string& json) {
  return sendJSONUntil(conn, json, net::deadlineAfter(brokerConnTimeout()));
}

net::Error sendJSONUntil(net::Conn& conn, const std::string& json, net::TimePoint deadline) {
  conn.setWriteDeadline(deadline);
  std::string line = json + "\n";
  net::IoResult r = conn.write(line.data(), line.size());
  conn.setWriteDeadline(net::kNoDeadline);
  if (r.err) return r.err;
  if (r.n != line.size()) return {net::ErrKind::Other, "send connack error"};
  return {};
}

namespace {
LineResult readLine(net::Conn& conn) {
  LineResult out;
  char buf[kMaxLine];
  size_t have = 0;
  for (;;) {
    net::IoResult r = conn.read(buf + have, kMaxLine - have);
    if (r.err) {
      // A final line without its newline still counts, as with a buffered line reader.
      if (r.err.is(net::ErrKind::Eof) && have > 0) {
        out.line.assign(buf, have);
        return out;
      }
      out.err = r.err;
      return out;
    }
    size_t scanFrom = have;
    have += r.n;
    for (size_t i = scanFrom; i < have; ++i) {
      if (buf[i] == '\n') {
        size_t end = (i > 0 && buf[i - 1] == '\r') ? i - 1 : i;
        out.line.assign(buf, end);
        out.rest.assign(buf + i + 1, have - i - 1);
        return out;
      }
    }
    if (have == kMaxLine) {
      // Too long. Even a line that would parse is refused: its newline and whatever
      // follows would otherwise become the first bytes of the stream.
      out.err = {net::ErrKind::Invalid, "acknowledgement line longer than 4096 bytes"};
      return out;
    }
  }
}
}  // namespace

LineResult recvJSONRaw(net::Conn& conn) {
  return recvJSONRawWithTimeout(conn, brokerConnTimeout());
}

LineResult recvJSONRawWithTimeout(net::Conn& conn, std::chrono::milliseconds limit) {
  conn.setReadDeadline(limit.count() > 0 ? net::deadlineAfter(limit) : net::kNoDeadline);
  LineResult r = readLine(conn);
  conn.setReadDeadline(net::kNoDeadline);
  return r;
}

net::Error recvJSON(net::Conn& conn, WrapperConnAck& out, std::string& rest) {
  LineResult r = recvJSONRaw(conn);
  if (r.err) return r.err;
  rest = std::move(r.rest);
  return parseConnAck(r.line, out);
}

BrokerLink::BrokerLink(BrokerConfig cfg, std::shared_ptr<BrokerResolver> resolver)
    : cfg_(std::move(cfg)), resolver_(std::move(resolver)) {
  if (cfg_.resumeSessions) sessions_ = std::make_shared<net::TlsSessionCache>();
}

namespace {
// How long a dial waits for another's first handshake with the same broker before it
// makes its own (a broker that answers slowly or not at all).
constexpr auto kFirstHandshakeWait = std::chrono::seconds(1);
}  // namespace

bool BrokerLink::awaitFirstHandshake(const std::string& endpoint) {
  FirstHandshakes& f = *first_;
  std::unique_lock<std::mutex> lk(f.mu);
  const auto giveUp = std::chrono::steady_clock::now() + kFirstHandshakeWait;
  for (;;) {
    if (f.noSessions.count(endpoint) || sessions_->has(endpoint)) return false;
    if (f.leading.insert(endpoint).second) return true;
    // The first one failed without a session: one of the waiting dials goes next.
    if (!f.cv.wait_until(lk, giveUp, [&] { return f.leading.count(endpoint) == 0; })) return false;
  }
}

void BrokerLink::firstHandshakeDone(const std::string& endpoint, bool handshook) {
  {
    std::lock_guard<std::mutex> lk(first_->mu);
    first_->leading.erase(endpoint);
    if (handshook && !sessions_->has(endpoint)) first_->noSessions.insert(endpoint);
  }
  first_->cv.notify_all();
}

DialResult BrokerLink::dialRemote(const std::string& deviceId, const std::string& key, int port,
                                  bool compress, const std::string& mode) {
  return dialRemoteWithTarget(deviceId, connectTarget(deviceId, key, port, compress, mode), key);
}

DialResult BrokerLink::dialRemoteWithTarget(const std::string& deviceId, const std::string& target,
                                            const std::string& keyForMasking) {
  const auto start = std::chrono::steady_clock::now();
  DialResult res = dialOnce(deviceId, target, keyForMasking);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  dials_.fetch_add(1, std::memory_order_relaxed);
  dialMicros_.fetch_add(static_cast<uint64_t>(took.count()), std::memory_order_relaxed);
  // A refusal is the broker's answer, not a failure of the dial.
  if (res.state == state::kConnBrokerFail || res.state == state::kConnBoxFail ||
      (!res.conn && res.state != state::kOk))
    dialFailures_.fetch_add(1, std::memory_order_relaxed);
  return res;
}

DialResult BrokerLink::dialOnce(const std::string& deviceId, const std::string& target,
                                const std::string& keyForMasking) {
  DialResult res;
  auto [addr, st] = resolver_->getWrapperIp(deviceId);
  logx::print("wrapper IP:", addr);
  if (addr.empty()) {
    res.state = st;
    res.err = {net::ErrKind::Dns, st};
    return res;
  }
  debugLine("dialing wrapper...", addr);
  std::string endpoint = net::joinHostPort(addr, cfg_.port);
  // The session comes with the first reads after the handshake: the leading dial lets
  // the others go once it has the broker's answer (or has failed).
  struct Lead {
    BrokerLink* link;
    const std::string& endpoint;
    bool leads;
    bool handshook = false;
    ~Lead() {
      if (leads) link->firstHandshakeDone(endpoint, handshook);
    }
  } lead{this, endpoint, sessions_ && awaitFirstHandshake(endpoint)};
  if (!cfg_.proxyError.empty()) {
    res.state = state::kConnBrokerFail;
    res.err = {net::ErrKind::Invalid, cfg_.proxyError};
    logx::print("wrapper dial:", cfg_.proxyError);
    return res;
  }
  const bool viaProxy = cfg_.proxy && !noProxyMatches(cfg_.noProxy, addr) &&
                        !noProxyMatches(cfg_.noProxy, resolver_->tlsServerName());
  if (viaProxy) debugLine("dialing wrapper through", cfg_.proxy.masked());
  net::DialResult tcp =
      viaProxy ? dialThroughProxy(cfg_.proxy, endpoint, net::deadlineAfter(brokerConnTimeout()))
               : net::dialTcp(endpoint, net::deadlineAfter(brokerConnTimeout()));
  debugLine("wrapper dial res:", tcp.err ? tcp.err.text : std::string());
  if (tcp.err) {
    // A proxy failure is a broker failure: the same state, retried the same way; the
    // text names the proxy and what it said.
    if (viaProxy) logx::print("wrapper dial:", tcp.err.text);
    res.state = state::kConnBrokerFail;
    res.err = tcp.err;
    return res;
  }
  net::TlsClientConfig tlsCfg;
  tlsCfg.serverName = resolver_->tlsServerName();
  tlsCfg.caFile = cfg_.caFile;
  tlsCfg.sessions = sessions_;
  tlsCfg.sessionKey = endpoint;
  net::ConnPtr socket = cfg_.wrapSocket ? cfg_.wrapSocket(tcp.conn) : tcp.conn;
  // The handshake and the connect line share one time limit.
  net::TimePoint deadline = net::deadlineAfter(brokerConnTimeout());
  net::Error err;
  auto tls = net::TlsConn::client(socket, tlsCfg, deadline, err);
  if (!tls) {
    res.state = state::kConnBoxFail;
    res.err = err;
    return res;
  }
  lead.handshook = true;
  res.tlsResumed = tls->resumed();
  debugLine("tls:", tls->protocolVersion(), tls->resumed() ? "resumed" : "full handshake");
  std::string request = requestJson(target, cfg_.machineId);
  debugLine("sendJSON connect:", requestJson(maskTarget(target, keyForMasking), cfg_.machineId));
  if (net::Error e = sendJSONUntil(*tls, request, deadline)) {
    tls->close();
    res.state = state::kConnBoxFail;
    res.err = e;
    return res;
  }
  debugLine("wait json...");
  WrapperConnAck ack;
  std::string rest;
  if (net::Error e = recvJSON(*tls, ack, rest)) {
    tls->close();
    res.state = state::kConnBoxFail;
    res.err = e;
    return res;
  }
  debugLine("connack:", connAckToJson(ack));
  // Bytes that came right behind the acknowledgement belong to the stream.
  res.conn = rest.empty() ? net::ConnPtr(tls) : std::make_shared<net::PrefixedConn>(tls, rest);
  if (ack.code == "0") {
    res.info = ack.info;
    res.state = state::kOk;
    return res;
  }
  res.state = classifyRefusal(ack.code, ack.msg);
  if (res.state == state::kUnknownErr)
    logx::print("connack error", maskTarget(target, keyForMasking), ack.code, ack.msg);
  res.err = {net::ErrKind::Other, ack.msg};
  return res;
}

}  // namespace core
