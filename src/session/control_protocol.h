#pragma once
// The control pipe's messages: one JSON request line in, one JSON reply line out.
// Request keys are matched without regard to case; reply keys are written in a fixed
// order, empty optional fields left out, "data" keys in ascending order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace session {

struct PipeReq {
  std::string Sender;
  std::string Receiver;
  std::string Cmd;
  nlohmann::json Params = nlohmann::json::object();
  nlohmann::json Data = nlohmann::json::object();
  std::string Id;
};

// Result codes of a reply.
namespace code {
inline constexpr int kOk = 0;
inline constexpr int kBadRequest = 1002;
inline constexpr int kUnknownCommand = 1003;
inline constexpr int kDeviceError = 2001;
inline constexpr int kDeviceNotFound = 2101;
inline constexpr int kNotOnDemand = 2102;
inline constexpr int kAccountRejected = 2201;
inline constexpr int kBoxOffline = 2202;
inline constexpr int kNameNotResolved = 2203;
inline constexpr int kConnectionFailed = 2204;
inline constexpr int kPortInvalid = 2205;
}  // namespace code

struct PipeRet {
  int Code = 0;
  std::string Msg;
  std::string State;
  std::string DeviceId;
  std::string Reason;
  std::optional<nlohmann::json> Data;  // an object; written with its keys ascending
};

struct PipeResp {
  std::string Sender = "agent";
  std::string Receiver;
  std::string Cmd = "ack";
  std::string Id;
  PipeRet Ret;
};

// Decodes a request. Fields of the right type are taken even when another field is of
// the wrong type; the result is then false (a bad request) but the taken fields still
// answer. Text that is not JSON, or not an object, takes nothing.
bool decodePipeReq(const std::string& text, PipeReq& out);

// The reply line's JSON text (without the line feed).
std::string encodePipeResp(const PipeResp& resp);
// The reply to a request.
PipeResp replyTo(const PipeReq& req, PipeRet ret);

// Parameter coercion; a missing or non-object params behaves as an empty object.
std::string getParamString(const nlohmann::json& params, const std::string& key);
long long getParamInt(const nlohmann::json& params, const std::string& key, long long def);
bool getParamBool(const nlohmann::json& params, const std::string& key, bool def);

// The result code of a failed device state ("boxPasswordErr" -> 2201, ...).
int codeForDeviceState(const std::string& deviceState);

// What a failed device state means, in plain words with the state's name, for an error
// reply whose device left its message empty ("the box refused the device's password
// (boxPasswordErr)"); an error reply never says "ok".
std::string deviceStateMessage(const std::string& deviceState);

}  // namespace session
