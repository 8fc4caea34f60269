#pragma once
// What the last direct-path check of each device found, step by step, so that the
// agent can say why a device uses the path it uses (nordwick-ctl why / status, the
// metrics). The check's code writes into the process-wide store as it goes; readers
// take copies. A check that is still running in the background after a newer one began
// (STUN, the exchange or the punch run to their own limits) cannot overwrite the newer
// one's record: every write names the check it belongs to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace p2p {

using ReportTime = std::chrono::system_clock::time_point;

// One STUN server as the check (or netcheck) asked it.
struct StunServerReport {
  std::string server;
  bool asked = false;   // the walk stopped before this server
  std::string error;    // the request failed ("" when it answered)
  std::string mapped;   // the public address it saw
  int natType = -1;     // the NAT type code it gave; -1: not classified
  std::string address;  // the address the server's name resolved to
};

struct PathReport {
  uint64_t check = 0;      // which check of the device wrote this record
  ReportTime checkedAt{};  // when the check began
  ReportTime nextCheck{};  // the earliest time the next check may run
  bool disabled = false;   // the direct path is switched off for the device
  bool proxyRequired = false;
  // The path in use when the check began, and its ping.
  std::string previousMode, previousPing;
  // The LAN search: "" not run; otherwise its outcome.
  bool lanRan = false;
  std::string lanIp;  // the box found on the LAN
  // STUN.
  bool stunRan = false;
  std::vector<StunServerReport> stun;
  std::string stunError;  // why no public address was learnt
  std::string localAddr, publicAddr;
  // The address exchange through the broker.
  std::string exchangeError;
  std::string boxPublicAddr;
  int boxNatType = -1;  // as the box reported it; -1: no answer
  // The punch: "" not run, "ok", or the reason it ended.
  std::string punch;
  std::string method;  // the preparation's outcome: "lan", "p2p" or ""
  // The client of the path found: QUIC handshake ("" not run, "ok" or the error), ping,
  // speed test.
  std::string handshake;
  std::string ping;
  std::string speed;
  std::string outcome;  // the path installed by the check ("" the broker)
  bool finished = false;
  ReportTime modeSince{};  // when the path in use was installed or dropped
  // The latency probe's last answer (kept across checks): milliseconds, -1 none.
  int latencyMs = -1;
  ReportTime latencyAt{};
};

// Why the broker carries the device's traffic after this check, in words; "" when the
// check installed a direct path (or kept one).
std::string relayReason(const PathReport& r);

// The record in lines of text, as `nordwick-ctl why` prints them.
std::vector<std::string> whyLines(const PathReport& r, ReportTime now);

nlohmann::ordered_json toJson(const PathReport& r);

// A time as "2027/01/05 01:10:54" (local time) and a span as "in 4m 10s" / "3m ago".
std::string clockText(ReportTime t);
std::string spanText(std::chrono::seconds s);

class PathReports {
 public:
  // Begins the record of a new check of the device; the number names it in updates.
  uint64_t begin(const std::string& deviceId, ReportTime now, ReportTime next);
  // Changes the record while it still belongs to that check; false when a newer check
  // has begun since (the change is dropped).
  bool update(const std::string& deviceId, uint64_t check,
              const std::function<void(PathReport&)>& fn);
  // Changes the current record whatever check wrote it (a path dropped outside checks).
  void touch(const std::string& deviceId, const std::function<void(PathReport&)>& fn);
  std::optional<PathReport> get(const std::string& deviceId) const;
  void clear();  // tests

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<std::string, PathReport> reports_;
};

// The store of this process.
PathReports& pathReports();

// Which check a preparation reports to: its device and the check's number (0: none).
struct ReportTarget {
  std::string deviceId;
  uint64_t check = 0;
  bool update(const std::function<void(PathReport&)>& fn) const {
    return check != 0 && pathReports().update(deviceId, check, fn);
  }
};

}  // namespace p2p
