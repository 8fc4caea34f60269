#include "session/diagnosis_commands.h"

namespace session {

std::optional<PipeRet> handleDiagnosisCommand(const PipeReq& req, DiagnosisSource* source) {
  const std::string& cmd = req.Cmd;
  const bool needsDevice = cmd == "device_why";
  if (cmd != "device_status" && cmd != "device_why" && cmd != "netcheck" && cmd != "bug_report")
    return std::nullopt;
  if (!source)
    return PipeRet{code::kDeviceError, "diagnosis not available", "error", "", "", std::nullopt};
  const std::string id = getParamString(req.Params, "deviceId");
  if (needsDevice && id.empty())
    return PipeRet{code::kBadRequest, "missing deviceId", "error", "", "", std::nullopt};
  if (!id.empty() && !source->hasDevice(id))
    return PipeRet{code::kDeviceNotFound, "device not found", "error", id, "", std::nullopt};
  nlohmann::json data;
  if (cmd == "device_status")
    data = source->deviceStatus(id);
  else if (cmd == "device_why")
    data = source->deviceWhy(id);
  else if (cmd == "netcheck")
    data = source->netcheck();
  else
    data = source->bugReport();
  return PipeRet{code::kOk, "ok", "", id, "", std::move(data)};
}

}  // namespace session
