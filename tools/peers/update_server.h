#pragma once
// A test update service: HTTPS with a certificate of the test CA, answering the
// version query "/toolsUpdate" with a scripted reply and serving files (the new
// executables) under their paths. Every query and download is recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/peers/http_server.h"
#include "tools/peers/test_pki.h"

namespace peers {

class UpdateServer {
 public:
  struct Query {
    std::string system, type, uuid;  // decoded query values
    std::string target;              // as sent
  };

  UpdateServer();
  ~UpdateServer() { stop(); }

  // Listens on a numeric address ("127.x.y.z:0"); the certificate comes from pki.
  net::Error start(const std::string& addr, const TestPki& pki);
  void stop() { http_.stop(); }
  // "https://127.x.y.z:port".
  std::string baseUrl() const;

  // The version reply: {"code":code,"msg":msg,"data":[entries]} with status 200.
  void setVersions(const std::vector<nlohmann::json>& entries, int code = 200,
                   const std::string& msg = "");
  // Any reply: status and raw body.
  void setReply(int status, const std::string& body);
  // A file served at urlPath ("/builds/x/agent"). omitLength: no Content-Length, the
  // body ends with the connection.
  void addFile(const std::string& urlPath, const std::string& bytes, bool omitLength = false);
  // A file sent slowly or without end: the head declares announcedLength (-1: none),
  // then filler bytes go out a chunk at a time with a pause after each, until total
  // bytes are sent, the client goes away or the server stops; then the connection
  // closes.
  struct StreamedFile {
    int64_t announcedLength = -1;
    int64_t total = 0;
    size_t chunk = 64 * 1024;
    std::chrono::milliseconds pause{0};
  };
  void addStreamedFile(const std::string& urlPath, const StreamedFile& file);
  // Body bytes of the streamed files sent so far, all together.
  int64_t streamedBytes() const { return streamed_.load(); }

  std::vector<Query> queries() const;
  std::vector<std::string> downloads() const;  // paths of file requests, in order

  // One "data" entry.
  static nlohmann::json entry(const std::string& version, bool force, const std::string& exe,
                              const std::string& md5, const std::string& path,
                              const std::string& date = "2026-12-01",
                              const std::string& desc = "fixes");

 private:
  HttpResponse handle(const HttpRequest& r);

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"code":200,"msg":"","data":[]})";
  struct File {
    std::string bytes;
    bool omitLength = false;
  };
  std::map<std::string, File> files_;
  std::map<std::string, StreamedFile> streams_;
  std::atomic<int64_t> streamed_{0};
  std::vector<Query> queries_;
  std::vector<std::string> downloads_;
  HttpServer http_;
};

}  // namespace peers
