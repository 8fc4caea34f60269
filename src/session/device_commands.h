#pragma once
// The control pipe's device list commands: "list_devices", "add_device", "set_device"
// and "remove_device". They read their parameters here and hand the change to a
// DeviceAdmin (the shell controller), which applies the same rules as the window's
// dialogs, changes the running agent and saves the file.
//
// Parameters (all from "params"):
//   add_device / set_device: "deviceId" (text), "password" (text), "remark" (text),
//     "connectPolicy" (text), "localIp" (text), "ports" (list of {"box": int,
//     "local": int}), "useCompress" (boolean), "disableP2P" (boolean); in set_device
//     every key but "deviceId" may be left out (the entry keeps its value).
//   remove_device, and list_devices' optional filter: "deviceId".
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "session/control_protocol.h"

namespace session {

// One mapping asked for on the command line: box port -> local port.
struct PortAsk {
  int box = 0;
  int local = 0;
};

// A new entry or a change of one; a field left empty is not changed (set) or takes its
// default (add).
struct DeviceChange {
  std::string deviceId;
  std::optional<std::string> password;
  std::optional<std::string> remark;
  std::optional<std::string> policy;
  std::optional<std::string> localIp;
  std::optional<std::vector<PortAsk>> ports;
  std::optional<bool> useCompress;
  std::optional<bool> disableP2P;
};

// The outcome of an edit: code 0 or a result code, and what to tell the admin.
struct DeviceEditResult {
  int code = code::kOk;
  std::string msg = "ok";
};

class DeviceAdmin {
 public:
  virtual ~DeviceAdmin() = default;
  // Every entry (or only the one with this id) with its running state, as a JSON list.
  virtual nlohmann::json listDevices(const std::string& onlyId) = 0;
  virtual DeviceEditResult addDevice(const DeviceChange& change) = 0;
  virtual DeviceEditResult setDevice(const DeviceChange& change) = 0;
  virtual DeviceEditResult removeDevice(const std::string& deviceId) = 0;
};

// The reply to one of the commands above; nothing when cmd is none of them.
std::optional<PipeRet> handleDeviceCommand(const std::string& cmd, const nlohmann::json& params,
                                           DeviceAdmin* admin);

// The request text as the log may keep it: a "password" parameter is masked.
std::string maskRequestSecrets(const std::string& text);

}  // namespace session
