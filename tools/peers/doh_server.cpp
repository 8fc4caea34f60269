/*
 * Answers name lookups over HTTP from a table, as a JSON array of address strings, or with one
 * fixed body. A test can hold the lookups of one name: the request handler then blocks until
 * release, while the test waits for it to arrive. One mutex guards the table and the hold state,
 * and one condition variable wakes both sides.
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
  // An empty body returns the server to table answers.
  raw_ = body;
}

std::vector<std::string> DohServer::queriedNames() {
  std::lock_guard<std::mutex> lk(mu_);
  return queried_;
}

void DohServer::hold(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = key;
}

void DohServer::release() {
  std::lock_guard<std::mutex> lk(mu_);
  held_.clear();
  cv_.notify_all();
}

bool DohServer::waitHeld(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts requests blocked right now, not all that were ever held.
  return cv_.wait_until(lk, deadline, [&] { return heldNow_ >= n; });
}

namespace {
// Names carry a changing number ("id-123.wp.zone"); a key of "id-*.wp.zone" matches any
// number.
bool matches(const std::string& key, const std::string& name) {
  if (key == name) return true;
  auto star = key.find('*');
  if (star == std::string::npos) return false;
  std::string pre = key.substr(0, star), post = key.substr(star + 1);
  // The length check keeps the two parts from overlapping: "ab*ba" must not match "aba" (3 < 4).
  return name.size() >= pre.size() + post.size() && name.compare(0, pre.size(), pre) == 0 &&
         name.compare(name.size() - post.size(), post.size(), post) == 0;
}
}  // namespace

HttpResponse DohServer::handle(const HttpRequest& req) {
  if (req.path != "/resolve") return {404, "not found"};
  std::string name = req.query.count("name") ? req.query.at("name") : "";
  std::unique_lock<std::mutex> lk(mu_);
  queried_.push_back(name);
  if (!held_.empty() && matches(held_, name)) {
    ++heldNow_;
    cv_.notify_all();
    // Waiting frees the mutex, so table and raw-answer changes made meanwhile show in this reply.
    cv_.wait(lk, [&] { return held_.empty() || !matches(held_, name); });
    --heldNow_;
  }
  if (!raw_.empty()) return {200, raw_};
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& [key, addrs] : table_) {
    if (matches(key, name)) {
      for (const auto& a : addrs) answer.push_back(a);
      break;
    }
  }
  // An unknown name gets "[]" with status 200.
  return {200, answer.dump()};
}

}  // namespace peers
