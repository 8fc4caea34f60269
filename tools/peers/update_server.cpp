/*
 * Answers HTTPS requests from scripted state that a test can change while the server runs. http_
 * passes each request to handle, which returns the stored version reply for "/toolsUpdate" and
 * looks up other paths among the streamed files first, then the plain ones. The setters, the
 * recorded lists and handle share mu_; the streamed byte counter is atomic instead, because bodies
 * are written after handle has released the lock.
 */
#include "tools/peers/update_server.h"

#include <algorithm>
#include <thread>

#include "net/conn.h"

namespace peers {

// The callback uses this object's members, so http_ is declared last: it is built after them and
// destroyed before them.
UpdateServer::UpdateServer() : http_([this](const HttpRequest& r) { return handle(r); }) {}

net::Error UpdateServer::start(const std::string& addr, const TestPki& pki) {
  net::TlsServerConfig tls;
  tls.certFile = pki.certFile;
  tls.keyFile = pki.keyFile;
  return http_.start(addr, tls);
}

std::string UpdateServer::baseUrl() const { return "https://" + http_.addr(); }

void UpdateServer::setVersions(const std::vector<nlohmann::json>& entries, int code,
                               const std::string& msg) {
  // An explicit array makes an empty list come out as [] rather than null.
  nlohmann::json data = nlohmann::json::array();
  for (const auto& e : entries) data.push_back(e);
  nlohmann::json j;
  j["code"] = code;
  j["msg"] = msg;
  j["data"] = data;
  // The code goes into the body only; the HTTP status stays 200 even for code 500. setReply takes
  // the lock, so it must not be held here: mu_ is not recursive.
  setReply(200, j.dump());
}

void UpdateServer::setReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lk(mu_);
  status_ = status;
  body_ = body;
}

void UpdateServer::addFile(const std::string& urlPath, const std::string& bytes, bool omitLength) {
  std::lock_guard<std::mutex> lk(mu_);
  files_[urlPath] = {bytes, omitLength};
}

void UpdateServer::addStreamedFile(const std::string& urlPath, const StreamedFile& file) {
  std::lock_guard<std::mutex> lk(mu_);
  streams_[urlPath] = file;
}

std::vector<UpdateServer::Query> UpdateServer::queries() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queries_;
}

std::vector<std::string> UpdateServer::downloads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return downloads_;
}

nlohmann::json UpdateServer::entry(const std::string& version, bool force, const std::string& exe,
                                   const std::string& md5, const std::string& path,
                                   const std::string& date, const std::string& desc) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  return {{"version", version}, {"force", force}, {"date", date}, {"desc", desc},
          {"exe", exe},         {"md5", md5},     {"path", path}};
}

HttpResponse UpdateServer::handle(const HttpRequest& r) {
  std::lock_guard<std::mutex> lk(mu_);
  HttpResponse resp;
  if (r.path == "/toolsUpdate") {
    auto value = [&](const char* k) {
      // find leaves the const query untouched; an absent parameter is recorded as an empty string.
      auto it = r.query.find(k);
      return it == r.query.end() ? std::string() : it->second;
    };
    queries_.push_back({value("system"), value("type"), value("uuid"), r.target});
    resp.status = status_;
    resp.body = body_;
    resp.headers["Content-Type"] = "application/json";
    return resp;
  }
  // Recorded before the lookup, so paths that end in 404 are listed too, and a stream counts even
  // if the client leaves early.
  downloads_.push_back(r.path);
  if (auto s = streams_.find(r.path); s != streams_.end()) {
    // The writer keeps its own copy, since it runs without the lock and addStreamedFile may
    // replace the map entry meanwhile.
    StreamedFile f = s->second;
    resp.headers["Content-Type"] = "application/octet-stream";
    resp.announcedLength = f.announcedLength;
    resp.bodyWriter = [this, f](net::Conn& c) {
      // At least one byte, because a chunk of 0 would never advance the loop.
      const std::string filler(std::max<size_t>(f.chunk, 1), 'x');
      for (int64_t sent = 0; sent < f.total;) {
        // The last piece is cut to fit: total 150000 with chunk 65536 goes out as 65536, 65536 and
        // 18928.
        size_t n = static_cast<size_t>(std::min<int64_t>(f.total - sent, filler.size()));
        if (net::writeAll(c, filler.data(), n)) return;  // the client went away
        sent += static_cast<int64_t>(n);
        // Counted only once the whole piece is written; a piece that fails midway adds nothing.
        streamed_ += static_cast<int64_t>(n);
        if (f.pause.count() > 0) std::this_thread::sleep_for(f.pause);
      }
    };
    return resp;
  }
  auto it = files_.find(r.path);
  if (it == files_.end()) {
    resp.status = 404;
    resp.body = "not found";
    return resp;
  }
  resp.body = it->second.bytes;
  resp.omitContentLength = it->second.omitLength;
  resp.headers["Content-Type"] = "application/octet-stream";
  return resp;
}

}  // namespace peers
