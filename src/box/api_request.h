#pragma once
// The JSON requests of the box API: the reply envelope every box answer comes in
// ({"code", "msg", "data"}), and one request routine that sends a JSON body, reads the
// envelope and turns a code other than 200 into an error. Runs on the HTTP client of
// support/netutil.h.
//
// Every routine reports failure through its result and keeps no shared state, so all
// of them may run on any thread.
#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "net/error.h"
#include "support/netutil.h"

namespace box {

// The reply envelope of the box API.
struct APIResp {
  int Code = 0;
  std::string Msg;
  nlohmann::json Data;
};

// Decodes a reply body into the envelope (keys matched ignoring case, as the box does);
// false when the body is not one, or is nested deeper than any box reply.
bool decodeAPIResp(const std::string& body, APIResp& out);

struct RequestResult {
  std::string body;     // raw reply body bytes (also set when err is set, if read)
  nlohmann::json data;  // the reply's "data" value (null when absent or on error)
  net::Error err;
};

// Time limit of one request, from sending to the end of the reply body.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
// Largest reply body of one request: box replies are a few KiB, so anything near this
// is not a box, and no host that answers can make the agent buffer more.
inline constexpr size_t kMaxReplyBody = 1 << 20;

class Requester {
 public:
  explicit Requester(support::HttpClientPtr client) : client_(std::move(client)) {}

  // host: "ip", "ip:port" or a URL base; "http://" is prefixed when it does not begin
  // with "http". The URL is host + path. body (may be null) is sent as JSON with
  // "Content-Type: application/json". Header names are sent in canonical form.
  // Errors: transport errors; a body that is not an APIResp gives an error whose text
  // is the body; a "code" other than 200 gives an error whose text is "msg"; a body of
  // more than kMaxReplyBody bytes gives a "reply too large" error. The HTTP status is
  // not examined.
  RequestResult Request(const std::string& method, const std::string& host, const std::string& path,
                        const nlohmann::json* body,
                        const std::map<std::string, std::string>& headers) const;

  const support::HttpClientPtr& client() const { return client_; }

 private:
  support::HttpClientPtr client_;
};

// Request on the process-wide default client.
RequestResult Request(const std::string& method, const std::string& host, const std::string& path,
                      const nlohmann::json* body,
                      const std::map<std::string, std::string>& headers);

// "content-type" -> "Content-Type".
std::string canonicalHeaderKey(const std::string& name);

}  // namespace box
