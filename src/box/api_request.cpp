/*
 * Turns one box call into an HTTP request and sorts the outcome into data or an error. The member
 * Request builds the URL, headers and body, sends them through its client and hands the reply text
 * to decodeAPIResp, which looks up the envelope's keys with findKey. The result's data is filled
 * only after transport, decoding and the code check have all passed. The free Request does the
 * same through one shared Requester.
 */
#include "box/api_request.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include "support/json_text.h"

namespace box {

std::string canonicalHeaderKey(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    auto uc = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

namespace {

// Finds key in an object: the exact name first, then ignoring case (as the box's own
// JSON decoding does).
const nlohmann::json* findKey(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // The sizes must match first, since std::equal reads as many characters from key as k has.
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*i;
    }
  }
  return nullptr;
}

}  // namespace

bool decodeAPIResp(const std::string& body, APIResp& out) {
  // The depth is checked on the text, before the parser builds nested values from it.
  if (!support::jsonNestingWithin(body, support::kMaxPeerJsonDepth)) return false;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;  // "null" decodes to an empty envelope
  if (!j.is_object()) return false;
  if (const auto* c = findKey(j, "code"); c && !c->is_null()) {
    // Non-negative integers are parsed as unsigned: 200 comes here, -1 goes to the next branch,
    // and 200.0 or "200" is refused.
    if (c->is_number_unsigned()) {
      if (c->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      out.Code = static_cast<int>(c->get<uint64_t>());
    } else if (c->is_number_integer()) {
      out.Code = static_cast<int>(c->get<int64_t>());
    } else {
      return false;
    }
  }
  if (const auto* m = findKey(j, "msg"); m && !m->is_null()) {
    if (!m->is_string()) return false;
    out.Msg = m->get<std::string>();
  }
  if (const auto* d = findKey(j, "data")) out.Data = *d;
  return true;
}

RequestResult Requester::Request(const std::string& method, const std::string& host,
                                 const std::string& path, const nlohmann::json* body,
                                 const std::map<std::string, std::string>& headers) const {
  RequestResult out;
  support::HttpRequest req;
  req.method = method;
  req.url = (host.rfind("http", 0) == 0 ? host : "http://" + host) + path;
  req.timeout = kRequestTimeout;
  req.maxBody = kMaxReplyBody;

  // Later entries with the same name replace earlier ones.
  auto setHeader = [&](const std::string& k, const std::string& v) {
    std::string key = canonicalHeaderKey(k);
    for (auto& h : req.headers) {
      if (h.first == key) {
        h.second = v;
        return;
      }
    }
    req.headers.emplace_back(key, v);
  };
  if (body) {
    req.hasBody = true;
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
    req.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    setHeader("Content-Type", "application/json");
  }
  // Applied after the default above, so a caller's own "content-type" replaces it.
  for (const auto& [k, v] : headers) setHeader(k, v);

  support::HttpResponse resp = client_->send(req);
  if (resp.err) {
    out.err = resp.err;
    return out;
  }
  out.body = std::move(resp.body);
  APIResp api;
  if (!decodeAPIResp(out.body, api)) {
    out.err = {net::ErrKind::Invalid, out.body};
    return out;
  }
  // Code starts at 0, so a reply without a "code", or the body "null", ends here as an error too.
  if (api.Code != 200) {
    out.err = {net::ErrKind::Other, api.Msg};
    return out;
  }
  out.data = std::move(api.Data);
  return out;
}

RequestResult Request(const std::string& method, const std::string& host, const std::string& path,
                      const nlohmann::json* body,
                      const std::map<std::string, std::string>& headers) {
  // Built once, on the first call, even when several threads arrive together.
  static const Requester requester(support::defaultHttpClient());
  return requester.Request(method, host, path, body, headers);
}

}  // namespace box
