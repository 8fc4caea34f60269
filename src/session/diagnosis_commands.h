#pragma once
// The control pipe's diagnosis commands: "device_status" (path, latency, traffic,
// sessions of one device or of all), "device_why" (the last direct-path check in
// words), "netcheck" (this machine's NAT and the broker) and "bug_report" (one text with
// the logs, the diagnosis and the settings, secrets removed). The data comes from the
// shell through a DiagnosisSource; this file only speaks the protocol.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/control_protocol.h"

namespace session {

class DiagnosisSource {
 public:
  virtual ~DiagnosisSource() = default;
  virtual bool hasDevice(const std::string& deviceId) = 0;
  // One device's status (deviceId given) or {"devices": [...]} for all.
  virtual nlohmann::json deviceStatus(const std::string& deviceId) = 0;
  // {"lines": [...], "report": {...}}
  virtual nlohmann::json deviceWhy(const std::string& deviceId) = 0;
  // {"lines": [...], "result": {...}}; blocks for the STUN tests (up to about 10 s).
  virtual nlohmann::json netcheck() = 0;
  // {"text": the whole report}
  virtual nlohmann::json bugReport() = 0;
};

// The reply to a diagnosis command, or nothing when cmd is none of them. A null source
// (a host without diagnosis) answers them with "diagnosis not available".
std::optional<PipeRet> handleDiagnosisCommand(const PipeReq& req, DiagnosisSource* source);

}  // namespace session
