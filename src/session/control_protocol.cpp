#include "session/control_protocol.h"

#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include "support/json_text.h"

namespace session {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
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
  // stoll alone would skip leading blanks and stop at the first non-digit, taking "12ab" as 12;
  // this check refuses both.
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  // stoll throws when the digits do not fit a long long, such as 9223372036854775808; the text
  // then counts as no number.
  try {
    out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

// Looks a key up by its exact spelling. The pointer refers into params, so it must not outlive it.
const nlohmann::json* param(const nlohmann::json& params, const std::string& key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

bool decodePipeReq(const std::string& text, PipeReq& out) {
  out = PipeReq{};
  // The depth is checked on the raw text, before the parse builds a tree from it.
  if (!support::jsonNestingWithin(text, support::kMaxPeerJsonDepth)) return false;
  // Of two spellings of a key ("cmd", "Cmd") the later one in the text wins. The parsed
  // object keeps its keys sorted, not in text order, so the parse notes the last
  // spelling of each known key as it goes; everything stays O(n log n) in the key count.
  enum Field { kSender, kReceiver, kCmd, kId, kParams, kData, kFieldCount };
  static const std::map<std::string, Field> kFields{{"sender", kSender}, {"receiver", kReceiver},
                                                    {"cmd", kCmd},       {"id", kId},
                                                    {"params", kParams}, {"data", kData}};
  std::optional<std::string> spelling[kFieldCount];
  auto noteKey = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 means a key of the outermost object, so a "cmd" inside "params" is not mistaken for
    // the command. With {"cmd":"stop","Cmd":"show"} the second key overwrites the noted spelling,
    // and value(kCmd) later finds "show".
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      // The longest known name, "receiver", has 8 letters, so longer keys cannot match and are not
      // copied and lowered.
      if (key.size() <= 8) {
        auto f = kFields.find(lower(key));
        if (f != kFields.end()) spelling[f->second] = key;
      }
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, noteKey);
  } catch (const std::exception&) {
    return false;
  }
  if (!j.is_object()) return false;
  bool ok = true;
  auto value = [&](Field f) -> const nlohmann::json* {
    if (!spelling[f]) return nullptr;
    auto it = j.find(*spelling[f]);
    return it == j.end() ? nullptr : &*it;
  };
  auto textField = [&](Field f, std::string& dst) {
    const nlohmann::json* v = value(f);
    // Null counts as missing: the field keeps its default and the request stays good. With "id": 7
    // instead, Id stays empty and ok turns false, while the other fields are still taken.
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      dst = v->get<std::string>();
    } else {
      ok = false;
    }
  };
  auto object = [&](Field f, nlohmann::json& dst) {
    const nlohmann::json* v = value(f);
    if (!v || v->is_null()) return;
    if (v->is_object()) {
      // Moving out of j is fine because each field has its own spelling and is read once.
      dst = std::move(j[*spelling[f]]);
    } else {
      ok = false;
    }
  };
  textField(kSender, out.Sender);
  textField(kReceiver, out.Receiver);
  textField(kCmd, out.Cmd);
  textField(kId, out.Id);
  object(kParams, out.Params);
  object(kData, out.Data);
  return ok;
}

std::string encodePipeResp(const PipeResp& resp) {
  // ordered_json writes keys in the order they are inserted, so the order of these assignments is
  // the order on the wire.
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

// Sender and Cmd keep their defaults, "agent" and "ack"; the command is not echoed, so a client
// matches the reply by Id.
PipeResp replyTo(const PipeReq& req, PipeRet ret) {
  PipeResp r;
  r.Receiver = req.Sender;
  r.Id = req.Id;
  r.Ret = std::move(ret);
  return r;
}

// A missing key, a value that is not a string and a blank string all give the same empty result.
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
    // Converting a double outside the range of long long is undefined, so the bounds sit just
    // inside 2^63 (about 9.223e18). Within them the fraction is dropped toward zero: 2.9 gives 2,
    // -2.9 gives -2.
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
    // Any other string is false, even when def is true; def serves missing keys, null, arrays and
    // objects.
    return lower(s) == "true" || s == "1";
  }
  return def;
}

std::string deviceStateMessage(const std::string& st) {
  static const std::map<std::string, std::string> table{
      {"boxAccountErr", "the broker does not know the device id"},
      {"boxPasswordErr", "the box refused the device's password"},
      {"boxOfflineNotExist", "the box is offline or unknown to the broker"},
      {"boxBanned", "the box is barred from the broker"},
      {"boxNonRemote", "the box does not allow remote access"},
      {"boxBadVersion", "the broker does not accept this agent's version"},
      {"boxDnsResolveFail", "the name of the box's broker could not be resolved"},
      {"connBrokerFail", "the broker could not be reached"},
      {"connBoxFail", "the connection through the broker to the box failed"},
      {"portCopyFail", "a forwarded connection broke off"},
      {"portInvalid", "a port of the device is invalid"},
      {"portInUse", "a local port of the device is used by another program"},
      {"unknownErr", "the broker refused the connection for an unknown reason"}};
  auto it = table.find(st);
  if (it != table.end()) return it->second + " (" + st + ")";
  return st.empty() ? "the device reported an error" : "the device reported " + st;
}

int codeForDeviceState(const std::string& st) {
  static const std::map<std::string, int> table{
      {"boxAccountErr", code::kAccountRejected}, {"boxPasswordErr", code::kAccountRejected},
      {"boxOfflineNotExist", code::kBoxOffline}, {"boxDnsResolveFail", code::kNameNotResolved},
      {"connBoxFail", code::kConnectionFailed},  {"connBrokerFail", code::kConnectionFailed},
      {"portCopyFail", code::kConnectionFailed}, {"portInvalid", code::kPortInvalid},
  };
  auto it = table.find(st);
  // A state outside the table still counts as a failure and gets the general code 2001.
  return it == table.end() ? code::kDeviceError : it->second;
}

}  // namespace session
