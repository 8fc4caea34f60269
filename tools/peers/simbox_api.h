#pragma once
// The simulated print box's HTTP API (its administration web port): token login,
// service modules and configs, the cloud account, and the overview with network
// interfaces and USB printers. Replies use the box's envelope
// {"code": 200, "msg": "", "data": ...}; any other path gets a plain 404 answer (the
// latency probe only times it).
//
// Every setter and counter may be used from the test thread while requests are served.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tools/peers/http_server.h"

namespace peers {

class SimBoxApi {
 public:
  using Json = nlohmann::ordered_json;

  SimBoxApi();
  ~SimBoxApi() { stop(); }
  SimBoxApi(const SimBoxApi&) = delete;
  SimBoxApi& operator=(const SimBoxApi&) = delete;

  // Serves on a numeric address ("127.0.0.1:0" picks a port).
  net::Error start(const std::string& addr = "127.0.0.1:0");
  void stop();
  std::string addr() const { return server_.addr(); }
  int port() const { return server_.port(); }

  // ---- What the box offers -------------------------------------------------------
  void setPassword(const std::string& password);
  void setCloudUsername(const std::string& username);
  // "data" of "/api/modules", e.g. {"vhusbd": true}.
  void setModules(Json modules);
  // "data" of "/api/service/vhusbd/config" and "/api/service/ipp/config".
  void setVhusbdConfig(Json data);
  void setIppConfig(Json data);
  // The overview: "interface" and "usb" objects keep the order they are built in.
  void setInterfaces(Json interfaces);
  void setUsb(Json usb);
  void setBaseinfo(Json baseinfo);

  // Builders for overview entries.
  static Json interfaceEntry(const std::string& ipaddr, const std::string& macaddr,
                             const std::string& proto);
  static Json usbPrinter(int port910n, const std::string& vid, const std::string& pid,
                         const std::string& manufacturer, const std::string& product);

  // The next n requests that need a token are refused with "token expired" (and the
  // token they carried stops being valid).
  void expireNextRequests(int n);
  // Answers path with this reply from now on, whatever the method (not-JSON bodies,
  // error envelopes).
  void setRawReply(const std::string& path, HttpResponse reply);

  // ---- What the box has seen -----------------------------------------------------
  int logins() const;         // successful logins
  int loginAttempts() const;  // all "POST /api/token"
  int requests(const std::string& path) const;
  std::string lastLoginBody() const;
  std::string lastContentType(const std::string& path) const;  // "" when absent
  std::string lastToken(const std::string& path) const;        // "token" header sent

  // The API as a handler, for a box whose web port serves more than the API.
  HttpResponse handle(const HttpRequest& req);

 private:
  HttpResponse login(const HttpRequest& req);
  // True when the request carries a token the box accepts; otherwise fills refusal.
  bool checkToken(const HttpRequest& req, HttpResponse& refusal);
  static HttpResponse envelope(int code, const std::string& msg, const Json& data);

  mutable std::mutex mu_;
  std::string password_;
  std::string cloudUsername_;
  Json modules_;
  Json vhusbdConfig_;
  Json ippConfig_;
  Json interfaces_;
  Json usb_;
  Json baseinfo_;
  std::set<std::string> validTokens_;
  int expireNext_ = 0;
  int tokenSerial_ = 0;
  std::map<std::string, HttpResponse> rawReplies_;
  int logins_ = 0;
  int loginAttempts_ = 0;
  std::map<std::string, int> requests_;
  std::string lastLoginBody_;
  std::map<std::string, std::string> lastContentType_;
  std::map<std::string, std::string> lastToken_;

  HttpServer server_;  // last: stopped before the state it reads goes away
};

}  // namespace peers
