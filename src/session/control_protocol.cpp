#include "session/control_protocol.h"

#include <cctype>
#include <cmath>
#include <map>

#include "support/json_text.h"

namespace session {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimBlanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// A decimal integer with an optional sign and nothing else.
bool parseDecimal(const std::string& s, long long& out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  try {
    out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

const nlohmann::json* param(const nlohmann::json& params, const std::string& key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

bool decodePipeReq(const std::string& text, PipeReq& out) {
  out = PipeReq{};
  nlohmann::ordered_json j;
  if (!support::jsonNestingWithin(text, support::kMaxPeerJsonDepth)) return false;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  if (!j.is_object()) return false;
  bool ok = true;
  // In document order, so that of two spellings of a key the later one wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string key = lower(it.key());
    const auto& v = it.value();
    auto textField = [&](std::string& dst) {
      if (v.is_null()) return;
      if (v.is_string()) {
        dst = v.get<std::string>();
      } else {
        ok = false;
      }
    };
    auto object = [&](nlohmann::json& dst) {
      if (v.is_null()) return;
      if (v.is_object()) {
        dst = nlohmann::json::parse(v.dump());
      } else {
        ok = false;
      }
    };
    if (key == "sender")
      textField(out.Sender);
    else if (key == "receiver")
      textField(out.Receiver);
    else if (key == "cmd")
      textField(out.Cmd);
    else if (key == "id")
      textField(out.Id);
    else if (key == "params")
      object(out.Params);
    else if (key == "data")
      object(out.Data);
  }
  return ok;
}

std::string encodePipeResp(const PipeResp& resp) {
  nlohmann::ordered_json ret;
  ret["code"] = resp.Ret.Code;
  ret["msg"] = resp.Ret.Msg;
  if (!resp.Ret.State.empty()) ret["state"] = resp.Ret.State;
  if (!resp.Ret.DeviceId.empty()) ret["deviceId"] = resp.Ret.DeviceId;
  if (!resp.Ret.Reason.empty()) ret["reason"] = resp.Ret.Reason;
  if (resp.Ret.Data && resp.Ret.Data->is_object() && !resp.Ret.Data->empty()) {
    // nlohmann::json keeps object keys sorted: ascending order as written.
    ret["data"] = nlohmann::ordered_json::parse(resp.Ret.Data->dump());
  }
  nlohmann::ordered_json j;
  j["sender"] = resp.Sender;
  j["receiver"] = resp.Receiver;
  j["cmd"] = resp.Cmd;
  j["id"] = resp.Id;
  j["ret"] = std::move(ret);
  return support::compactJson(j);
}

PipeResp replyTo(const PipeReq& req, PipeRet ret) {
  PipeResp r;
  r.Receiver = req.Sender;
  r.Id = req.Id;
  r.Ret = std::move(ret);
  return r;
}

std::string getParamString(const nlohmann::json& params, const std::string& key) {
  const nlohmann::json* v = param(params, key);
  return v && v->is_string() ? trimBlanks(v->get<std::string>()) : std::string();
}

long long getParamInt(const nlohmann::json& params, const std::string& key, long long def) {
  const nlohmann::json* v = param(params, key);
  if (!v) return def;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) return def;
    return static_cast<long long>(d);
  }
  long long n = 0;
  if (v->is_string() && parseDecimal(v->get<std::string>(), n)) return n;
  return def;
}

bool getParamBool(const nlohmann::json& params, const std::string& key, bool def) {
  const nlohmann::json* v = param(params, key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    return lower(s) == "true" || s == "1";
  }
  return def;
}

int codeForDeviceState(const std::string& st) {
  static const std::map<std::string, int> table{
      {"boxAccountErr", code::kAccountRejected}, {"boxPasswordErr", code::kAccountRejected},
      {"boxOfflineNotExist", code::kBoxOffline}, {"boxDnsResolveFail", code::kNameNotResolved},
      {"connBoxFail", code::kConnectionFailed},  {"connBrokerFail", code::kConnectionFailed},
      {"portCopyFail", code::kConnectionFailed}, {"portInvalid", code::kPortInvalid},
  };
  auto it = table.find(st);
  return it == table.end() ? code::kDeviceError : it->second;
}

}  // namespace session
