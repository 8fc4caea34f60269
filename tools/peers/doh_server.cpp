/*
 * Answers /resolve requests from a table as a JSON array, or with one fixed raw body if that is
 * set. HttpServer calls handle() from its connection threads, so mu_ guards the table, the raw
 * body and the list of names asked for.
 */
#include "tools/peers/doh_server.h"

#include <nlohmann/json.hpp>

namespace peers {

DohServer::DohServer() : http_([this](const HttpRequest& r) { return handle(r); }) {}

net::Error DohServer::start(const std::string& addr, const net::TlsServerConfig& tls) {
  return http_.start(addr, tls);
}

void DohServer::set(const std::string& name, std::vector<std::string> addrs) {
  std::lock_guard<std::mutex> lk(mu_);
  table_[name] = std::move(addrs);
}

void DohServer::setRawAnswer(const std::string& body) {
  std::lock_guard<std::mutex> lk(mu_);
  raw_ = body;
}

std::vector<std::string> DohServer::queriedNames() {
  std::lock_guard<std::mutex> lk(mu_);
  return queried_;
}

HttpResponse DohServer::handle(const HttpRequest& req) {
  if (req.path != "/resolve") return {404, "not found"};
  std::string name = req.query.count("name") ? req.query.at("name") : "";
  std::lock_guard<std::mutex> lk(mu_);
  // Recorded before the raw answer is considered, so queriedNames() also lists names that got the
  // raw body.
  queried_.push_back(name);
  if (!raw_.empty()) return {200, raw_};
  nlohmann::json answer = nlohmann::json::array();
  // Names carry a changing number ("id-123.wp.zone"); a table key of "id-*.wp.zone"
  // matches any number.
  for (const auto& [key, addrs] : table_) {
    bool match = key == name;
    auto star = key.find('*');
    if (!match && star != std::string::npos) {
      std::string pre = key.substr(0, star), post = key.substr(star + 1);
      // The length test stops prefix and suffix from sharing characters: key "ab*bc" must not
      // match "abc", which has 3 characters where 4 are needed.
      match = name.size() >= pre.size() + post.size() && name.compare(0, pre.size(), pre) == 0 &&
              name.compare(name.size() - post.size(), post.size(), post) == 0;
    }
    if (match) {
      for (const auto& a : addrs) answer.push_back(a);
      // The first match in key order wins.
      break;
    }
  }
  return {200, answer.dump()};
}

}  // namespace peers
