#include "box/box_api.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "box/api_request.h"
#include "support/settings.h"

namespace box {

namespace {

// Address text (exactly as the caller passed it) -> last token obtained for it. Lives
// for the whole process; two callers that miss at once may both log in, the later
// token wins.
class TokenCache {
 public:
  std::optional<std::string> get(const std::string& addr) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tokens_.find(addr);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& addr, std::string token) {
    std::lock_guard<std::mutex> lk(mu_);
    tokens_[addr] = std::move(token);
  }
  void erase(const std::string& addr) {
    std::lock_guard<std::mutex> lk(mu_);
    tokens_.erase(addr);
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    tokens_.clear();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> tokens_;
};

TokenCache& tokenCache() {
  static TokenCache cache;
  return cache;
}

// The box's "msg" for a token it no longer accepts.
constexpr const char* kTokenExpired = "token expired";

ApiResult toApiResult(RequestResult r) {
  return {std::move(r.body), std::move(r.data), std::move(r.err)};
}

ApiResult requestWith(const std::string& method, const std::string& addr, const std::string& path,
                      const Json* body, const std::string& token) {
  std::map<std::string, std::string> headers{{"token", token}};
  return toApiResult(Request(method, addr, path, body, headers));
}

}  // namespace

TokenResult LoginGetToken(const std::string& addr, const std::string& password) {
  Json body = {{"username", kBoxApiUser}, {"password", password}};
  RequestResult r = Request("POST", addr, "/api/token", &body, {});
  if (r.err) return {"", std::move(r.err)};
  return {readText(r.data, {"token"}), {}};
}

TokenResult getToken(const std::string& addr) {
  if (auto cached = tokenCache().get(addr)) return {*cached, {}};
  TokenResult r = LoginGetToken(addr, support::settings().boxApiPassword);
  if (!r.err) tokenCache().put(addr, r.token);
  return r;
}

ApiResult DeviceRequestWithToken(const std::string& method, const std::string& addr,
                                 const std::string& path, const Json* body) {
  TokenResult tok = getToken(addr);
  if (tok.err) return {"", nullptr, std::move(tok.err)};
  ApiResult r = requestWith(method, addr, path, body, tok.token);
  if (!r.err || r.err.text != kTokenExpired) return r;

  // The box dropped our token: log in again and repeat once; no third attempt.
  tokenCache().erase(addr);
  tok = getToken(addr);
  if (tok.err) return {"", nullptr, std::move(tok.err)};
  return requestWith(method, addr, path, body, tok.token);
}

VusbPortResult GetVusbPort(const std::string& addr) {
  ApiResult modules = DeviceRequestWithToken("GET", addr, "/api/modules");
  if (modules.err) return {0, std::move(modules.err)};
  if (!readBool(modules.data, {"vhusbd"})) return {0, {}};
  ApiResult cfg = DeviceRequestWithToken("GET", addr, "/api/service/vhusbd/config");
  if (cfg.err) return {0, std::move(cfg.err)};
  return {static_cast<int>(readInt(cfg.data, {"config", "TCPPort"})), {}};
}

IppConfigResult GetIppConfig(const std::string& addr) {
  ApiResult r = DeviceRequestWithToken("GET", addr, "/api/service/ipp/config");
  if (r.err) return {false, 0, std::move(r.err)};
  IppConfigResult out;
  out.port = static_cast<int>(readInt(r.data, {"config", "port"}));
  // Only the text "1" counts: a JSON true or "true" leaves the service off.
  out.enabled = readText(r.data, {"enabled"}) == "1";
  return out;
}

USBDevice usbDeviceFrom(const std::string& key, std::string_view rawEntry) {
  USBDevice d;
  // Keys are a three-character prefix and the port number ("usb1"); a shorter or
  // non-numeric key still lists the entry, with port 0.
  if (key.size() > 3) d.PortUSB = static_cast<int>(parseDecimal(key.substr(3)).value_or(0));
  Json e = parseOrNull(rawEntry);
  d.Port910n = static_cast<int>(parseDecimal(readText(e, {"port"})).value_or(0));
  d.PID = readText(e, {"idProduct"});
  d.VID = readText(e, {"idVendor"});
  d.Product = readText(e, {"product"});
  d.Manufacturer = readText(e, {"manufacturer"});
  d.Ieee1284 = readText(e, {"ieee1284_id"});
  d.IsPrinter = readBool(e, {"isPrinter"});
  d.RawJson = std::string(rawEntry);
  return d;
}

DeviceOverview GetDeviceOverview(const std::string& addr) {
  RequestResult r = Request("GET", addr, "/api/overview", nullptr, {});
  DeviceOverview out;
  if (r.err) {
    out.err = std::move(r.err);
    return out;
  }
  out.body = std::move(r.body);

  // Walk the raw text, not the parsed value, so that reply order is kept.
  std::vector<RawMember> members;
  if (auto ifaces = rawAt(out.body, {"data", "interface"});
      ifaces && rawMembers(*ifaces, members)) {
    for (const auto& m : members) {
      Json entry = parseOrNull(m.raw);
      if (readText(entry, {"ipaddr"}) != addr) continue;
      out.ifaceName = m.key;
      out.macaddr = readText(entry, {"macaddr"});
      out.proto = readText(entry, {"proto"});
      break;
    }
  }
  if (auto usb = rawAt(out.body, {"data", "usb"}); usb && rawMembers(*usb, members)) {
    for (const auto& m : members) out.usb.push_back(usbDeviceFrom(m.key, m.raw));
  }
  out.software = readText(r.data, {"baseinfo", "software"});
  return out;
}

void clearTokenCache() { tokenCache().clear(); }

}  // namespace box
