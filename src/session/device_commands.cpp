#include "session/device_commands.h"

#include <cctype>

namespace session {

namespace {

bool has(const nlohmann::json& p, const char* key) { return p.is_object() && p.contains(key); }

std::optional<std::string> optText(const nlohmann::json& p, const char* key) {
  if (!has(p, key)) return std::nullopt;
  return getParamString(p, key);
}

std::optional<bool> optBool(const nlohmann::json& p, const char* key) {
  if (!has(p, key)) return std::nullopt;
  return getParamBool(p, key, false);
}

// "ports": [{"box": 9100, "local": 9200}, ...]; a "local" left out is the box port.
// False when the list is not of that form (the port numbers are checked by the rules).
bool readPorts(const nlohmann::json& p, std::optional<std::vector<PortAsk>>& out) {
  if (!has(p, "ports")) return true;
  const nlohmann::json& list = p["ports"];
  if (!list.is_array()) return false;
  std::vector<PortAsk> ports;
  for (const auto& item : list) {
    if (!item.is_object() || !item.contains("box")) return false;
    PortAsk a;
    a.box = static_cast<int>(getParamInt(item, "box", -1));
    a.local = static_cast<int>(getParamInt(item, "local", a.box));
    ports.push_back(a);
  }
  out = std::move(ports);
  return true;
}

PipeRet bad(const std::string& msg, const std::string& id = "") {
  return {code::kBadRequest, msg, "error", id, "", std::nullopt};
}

PipeRet fromResult(const DeviceEditResult& r, const std::string& id) {
  if (r.code == code::kOk) return {code::kOk, "ok", "ok", id, "", std::nullopt};
  return {r.code, r.msg, "error", id, "", std::nullopt};
}

}  // namespace

std::optional<PipeRet> handleDeviceCommand(const std::string& cmd, const nlohmann::json& params,
                                           DeviceAdmin* admin) {
  if (cmd != "list_devices" && cmd != "add_device" && cmd != "set_device" && cmd != "remove_device")
    return std::nullopt;
  if (!admin)
    return PipeRet{code::kDeviceError, "this agent cannot change its device list", "error", "", "",
                   std::nullopt};
  const std::string id = getParamString(params, "deviceId");
  if (cmd == "list_devices") {
    nlohmann::json list = admin->listDevices(id);
    if (!id.empty() && list.empty())
      return PipeRet{code::kDeviceNotFound, "device not found", "error", id, "", std::nullopt};
    return PipeRet{code::kOk, "ok", "", "", "", nlohmann::json{{"devices", std::move(list)}}};
  }
  if (id.empty()) return bad("missing deviceId");
  if (cmd == "remove_device") return fromResult(admin->removeDevice(id), id);

  DeviceChange ch;
  ch.deviceId = id;
  ch.password = optText(params, "password");
  ch.remark = optText(params, "remark");
  ch.policy = optText(params, "connectPolicy");
  ch.localIp = optText(params, "localIp");
  ch.useCompress = optBool(params, "useCompress");
  ch.disableP2P = optBool(params, "disableP2P");
  if (!readPorts(params, ch.ports))
    return bad("ports: a list of {\"box\": PORT, \"local\": PORT} objects", id);
  if (cmd == "add_device") {
    if (!ch.password || ch.password->empty()) return bad("missing password", id);
    return fromResult(admin->addDevice(ch), id);
  }
  if (ch.password && ch.password->empty()) return bad("the password cannot be empty", id);
  return fromResult(admin->setDevice(ch), id);
}

std::string maskRequestSecrets(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  bool masked = false;
  if (j.is_object())
    for (auto& [key, value] : j.items())
      if (value.is_object())
        for (auto& [k, v] : value.items()) {
          std::string lk = k;
          for (char& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lk == "password") {
            v = "***";
            masked = true;
          }
        }
  if (masked) return j.dump();
  // Not JSON (or nothing to mask): a text naming a password is not logged at all.
  std::string low = text;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.find("password") != std::string::npos) return "(a request naming a password, not logged)";
  return text;
}

}  // namespace session
