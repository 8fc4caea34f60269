#include "tools/peers/simbox_api.h"

#include <random>

namespace peers {

namespace {

constexpr const char* kTokenExpired = "token expired";

std::string headerOf(const HttpRequest& req, const std::string& lowerName) {
  auto it = req.headers.find(lowerName);
  return it == req.headers.end() ? "" : it->second;
}

std::string randomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[rd() % 16];
  return out;
}

}  // namespace

SimBoxApi::SimBoxApi()
    : modules_({{"vhusbd", true}, {"ipp", true}}),
      vhusbdConfig_({{"config", {{"TCPPort", 17625}}}}),
      ippConfig_({{"enabled", "1"}, {"config", {{"port", 631}}}}),
      interfaces_(Json::object()),
      usb_(Json::object()),
      baseinfo_({{"software", "V3.2.1"}, {"memery", "128M"}}),
      server_([this](const HttpRequest& req) { return handle(req); }) {}

net::Error SimBoxApi::start(const std::string& addr) { return server_.start(addr); }
void SimBoxApi::stop() { server_.stop(); }

void SimBoxApi::setPassword(const std::string& password) {
  std::lock_guard<std::mutex> lk(mu_);
  password_ = password;
}
void SimBoxApi::setCloudUsername(const std::string& username) {
  std::lock_guard<std::mutex> lk(mu_);
  cloudUsername_ = username;
}
void SimBoxApi::setModules(Json modules) {
  std::lock_guard<std::mutex> lk(mu_);
  modules_ = std::move(modules);
}
void SimBoxApi::setVhusbdConfig(Json data) {
  std::lock_guard<std::mutex> lk(mu_);
  vhusbdConfig_ = std::move(data);
}
void SimBoxApi::setIppConfig(Json data) {
  std::lock_guard<std::mutex> lk(mu_);
  ippConfig_ = std::move(data);
}
void SimBoxApi::setInterfaces(Json interfaces) {
  std::lock_guard<std::mutex> lk(mu_);
  interfaces_ = std::move(interfaces);
}
void SimBoxApi::setUsb(Json usb) {
  std::lock_guard<std::mutex> lk(mu_);
  usb_ = std::move(usb);
}
void SimBoxApi::setBaseinfo(Json baseinfo) {
  std::lock_guard<std::mutex> lk(mu_);
  baseinfo_ = std::move(baseinfo);
}

SimBoxApi::Json SimBoxApi::interfaceEntry(const std::string& ipaddr, const std::string& macaddr,
                                          const std::string& proto) {
  return {{"ipaddr", ipaddr}, {"macaddr", macaddr}, {"proto", proto}};
}

SimBoxApi::Json SimBoxApi::usbPrinter(int port910n, const std::string& vid, const std::string& pid,
                                      const std::string& manufacturer, const std::string& product) {
  return {{"port", std::to_string(port910n)},
          {"idVendor", vid},
          {"idProduct", pid},
          {"manufacturer", manufacturer},
          {"product", product},
          {"ieee1284_id", "MFG:" + manufacturer + ";MDL:" + product + ";CMD:PCL;"},
          {"isPrinter", true}};
}

void SimBoxApi::expireNextRequests(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  expireNext_ = n;
}

void SimBoxApi::setRawReply(const std::string& path, HttpResponse reply) {
  std::lock_guard<std::mutex> lk(mu_);
  rawReplies_[path] = std::move(reply);
}

int SimBoxApi::logins() const {
  std::lock_guard<std::mutex> lk(mu_);
  return logins_;
}
int SimBoxApi::loginAttempts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return loginAttempts_;
}
int SimBoxApi::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}
std::string SimBoxApi::lastLoginBody() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lastLoginBody_;
}
std::string SimBoxApi::lastContentType(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lastContentType_.find(path);
  return it == lastContentType_.end() ? "" : it->second;
}
std::string SimBoxApi::lastToken(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lastToken_.find(path);
  return it == lastToken_.end() ? "" : it->second;
}

HttpResponse SimBoxApi::envelope(int code, const std::string& msg, const Json& data) {
  HttpResponse r;
  r.headers["Content-Type"] = "application/json";
  r.body = Json{{"code", code}, {"msg", msg}, {"data", data}}.dump();
  return r;
}

HttpResponse SimBoxApi::handle(const HttpRequest& req) {
  std::lock_guard<std::mutex> lk(mu_);
  ++requests_[req.path];
  lastContentType_[req.path] = headerOf(req, "content-type");
  lastToken_[req.path] = headerOf(req, "token");
  if (req.path == "/api/token") ++loginAttempts_;
  if (auto it = rawReplies_.find(req.path); it != rawReplies_.end()) return it->second;

  if (req.path == "/api/token" && req.method == "POST") return login(req);
  if (req.path == "/api/overview" && req.method == "GET") {
    return envelope(200, "", {{"interface", interfaces_}, {"usb", usb_}, {"baseinfo", baseinfo_}});
  }

  const Json* data = nullptr;
  Json cloud;
  if (req.path == "/api/modules") {
    data = &modules_;
  } else if (req.path == "/api/service/vhusbd/config") {
    data = &vhusbdConfig_;
  } else if (req.path == "/api/service/ipp/config") {
    data = &ippConfig_;
  } else if (req.path == "/api/service/cloud/config") {
    cloud = {{"username", cloudUsername_}};
    data = &cloud;
  }
  if (data == nullptr || req.method != "GET") {
    HttpResponse nf;
    nf.status = 404;
    nf.headers["Content-Type"] = "text/plain; charset=utf-8";
    nf.body = "404 page not found\n";
    return nf;
  }
  HttpResponse refusal;
  if (!checkToken(req, refusal)) return refusal;
  return envelope(200, "", *data);
}

HttpResponse SimBoxApi::login(const HttpRequest& req) {
  lastLoginBody_ = req.body;
  Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return envelope(400, "bad request", nullptr);
  auto text = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("username") != "admin" || text("password") != password_) {
    return envelope(401, "username or password error", nullptr);
  }
  ++logins_;
  std::string token = std::to_string(++tokenSerial_) + "-" + randomHex(16);
  validTokens_.insert(token);
  return envelope(200, "", {{"token", token}});
}

bool SimBoxApi::checkToken(const HttpRequest& req, HttpResponse& refusal) {
  std::string token = headerOf(req, "token");
  bool valid = validTokens_.count(token) > 0;
  if (valid && expireNext_ > 0) {
    --expireNext_;
    validTokens_.erase(token);
    valid = false;
  }
  // The box gives the same answer to an unknown token as to one it has dropped.
  if (!valid) refusal = envelope(401, kTokenExpired, nullptr);
  return valid;
}

}  // namespace peers
