/*
 * Turns the words of a diagnosis command into a control-pipe request, and the agent's reply into
 * text or a report file. isDiagnosisCommand picks out the commands handled here,
 * buildDiagnosisRequest checks the argument count and fills the request, and printDiagnosisReply
 * later takes the same words again to choose how to show the answer. Nothing is kept between these
 * calls, so the caller must pass the same non-empty list to both. Reply fields are read leniently:
 * one that is missing or of the wrong type becomes an empty string or zero.
 */
#include "app/ctl_diagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/system.h"
#include "support/sysutil.h"

#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows: handles are not inherited unless asked for
#endif

namespace ctl {

namespace {

// contains() has to come first, since operator[] on a const json needs the key to exist. It is
// also false for a value that is not an object, so such a value simply yields "".
std::string text(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
// A fraction is cut toward zero, so 12.7 gives 12.
long long number(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<long long>() : 0;
}

void printLines(const nlohmann::json& data) {
  if (!data.contains("lines") || !data["lines"].is_array()) return;
  for (const auto& l : data["lines"])
    if (l.is_string()) std::cout << l.get<std::string>() << "\n";
}

void printStatus(const nlohmann::json& d) {
  std::string run = text(d, "connState"), state = text(d, "deviceState");
  std::cout << text(d, "deviceId") << ": " << (run.empty() ? "not started" : run);
  if (!state.empty()) std::cout << ", " << state;
  if (!text(d, "message").empty()) std::cout << " (" << text(d, "message") << ")";
  std::cout << "\n  path " << text(d, "path") << " since " << text(d, "pathSince") << "\n";
  long long ms = number(d, "latencyMs");
  // Zero also stands for a missing latency, so it prints as a dash.
  std::cout << "  latency " << (ms > 0 ? std::to_string(ms) + " ms" : std::string("-"))
            << ", sent " << support::FormatBytes(number(d, "totalTx")) << ", received "
            << support::FormatBytes(number(d, "totalRx"));
  // number() would cut 2.5 down to 2, so the ratio is read as a double. A missing one stays 0 and
  // is left out of the output.
  double ratio = d.contains("compressionRatio") && d["compressionRatio"].is_number()
                     ? d["compressionRatio"].get<double>()
                     : 0;
  if (ratio > 0) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.2f:1", ratio);
    std::cout << ", compression " << buf;
  }
  std::cout << "\n  connections " << number(d, "activeConnections") << ", sessions "
            << number(d, "activeSessionCount") << ", policy " << text(d, "connectPolicy")
            << "\n";
  if (!text(d, "relayReason").empty()) std::cout << "  relay: " << text(d, "relayReason") << "\n";
}

std::string defaultReportName() {
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::localTime(now);
  // The finished name takes 38 characters and a terminator, so it fits.
  char buf[64];
  std::strftime(buf, sizeof(buf), "nordwick-bugreport-%Y%m%d-%H%M%S.txt", &tm);
  return buf;
}

int writeReport(const std::string& path, const std::string& body) {
  // Owner only: the report holds the device list and the logs.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "nordwick-ctl: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  size_t done = 0;
  // write() may take only part of the body: if it takes 4096 of 10000 bytes, the next call starts
  // at offset 4096 and asks for 5904.
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 ends the loop too, since done would not advance and the loop could spin.
    if (n <= 0) {
      std::cerr << "nordwick-ctl: cannot write " << path << ": " << std::strerror(errno) << "\n";
      ::close(fd);
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  std::cout << "bug report written to " << path << " (" << support::FormatBytes(
                                                                 static_cast<int64_t>(done))
            << ")\n";
  return 0;
}

}  // namespace

// A name added here needs a branch in buildDiagnosisRequest as well, or it ends there as an
// unknown command.
bool isDiagnosisCommand(const std::string& name) {
  return name == "status" || name == "why" || name == "netcheck" || name == "bugreport";
}

std::optional<DiagnosisRequest> buildDiagnosisRequest(const std::vector<std::string>& pos,
                                                      std::string& why) {
  const std::string& cmd = pos[0];
  const size_t args = pos.size() - 1;
  DiagnosisRequest r;
  // "why" alone has 0 arguments where 1 is the minimum, so the message becomes "missing arguments:
  // why DEVICE".
  auto fits = [&](size_t min, size_t max, const char* form) {
    if (args >= min && args <= max) return true;
    why = std::string(args < min ? "missing" : "too many") + " arguments: " + form;
    return false;
  };
  if (cmd == "status") {
    if (!fits(0, 1, "status [DEVICE]")) return std::nullopt;
    r.cmd = "device_status";
    if (args == 1) r.params["deviceId"] = pos[1];
  } else if (cmd == "why") {
    if (!fits(1, 1, "why DEVICE")) return std::nullopt;
    r.cmd = "device_why";
    r.params["deviceId"] = pos[1];
  } else if (cmd == "netcheck") {
    if (!fits(0, 0, "netcheck")) return std::nullopt;
    r.cmd = "netcheck";
  } else if (cmd == "bugreport") {
    // The file name is not put in the request: the report is written on this side, by
    // printDiagnosisReply from pos[1].
    if (!fits(0, 1, "bugreport [FILE]")) return std::nullopt;
    r.cmd = "bug_report";
  } else {
    why = "unknown command \"" + cmd + "\"";
    return std::nullopt;
  }
  return r;
}

int printDiagnosisReply(const std::vector<std::string>& pos, const nlohmann::json& ret,
                        bool json) {
  const nlohmann::json data = ret.contains("data") ? ret["data"] : nlohmann::json::object();
  const std::string& cmd = pos[0];
  // This comes before the json test, so bugreport writes its file whatever json says.
  if (cmd == "bugreport")
    return writeReport(pos.size() > 1 ? pos[1] : defaultReportName(), text(data, "text"));
  if (json) {
    std::cout << data.dump() << "\n";
    return 0;
  }
  if (cmd == "status") {
    // The shape of the reply decides, not the arguments: a "devices" array is printed entry by
    // entry, and without one the data itself is taken as a single device.
    if (data.contains("devices") && data["devices"].is_array()) {
      if (data["devices"].empty()) std::cout << "no devices configured\n";
      for (const auto& d : data["devices"]) printStatus(d);
    } else {
      printStatus(data);
    }
  } else {
    printLines(data);
  }
  return 0;
}

std::vector<support::HelpEntry> diagnosisCommandHelp() {
  return {{"status [DEVICE]", "show each device's (or one device's) state, the path in use "
                              "(relay, LAN or P2P) and since when, latency, traffic, "
                              "compression, connections and sessions"},
          {"why DEVICE", "explain the device's path: the last direct-path check step by step "
                         "(LAN search, each STUN server's answer, the box's address and NAT "
                         "type, the punch, the QUIC handshake), why the relay is in use, and "
                         "when the next check runs"},
          {"netcheck", "this machine's NAT type and public address from each configured STUN "
                       "server, the broker's address and which resolver gave it, and the TLS "
                       "handshake time to it"},
          {"bugreport [FILE]", "write one file (default nordwick-bugreport-DATE-TIME.txt in the "
                               "working folder) with the logs, the diagnosis, the device list "
                               "and the settings, passwords and secrets removed"}};
}

}  // namespace ctl
