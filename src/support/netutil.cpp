#include "support/netutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/socket.h"
#include "net/sync.h"
#include "platform/system.h"
#include "support/json_text.h"
#include "support/logger.h"
#include "support/out_file.h"
#include "support/settings.h"

namespace support {

// ---- Downloads ----------------------------------------------------------------------

size_t WriteCounter::Write(const char* /*data*/, size_t len) {
  // Wrote grows before the callback runs, so the callback sees the current chunk included. A Total
  // of 0 is replaced, while -1 is passed on as it is.
  Wrote += static_cast<int64_t>(len);
  if (UpdateCb) {
    if (Total == 0) Total = Wrote;
    UpdateCb(Total, Wrote);
  }
  return len;
}

std::vector<std::string> downloadDnsServers() {
  std::vector<std::string> out{""};
  const auto& pub = settings().publicResolvers;
  // Empty settings are skipped but still use up one of the two places: with the resolvers "", "a",
  // "b" the result is "", "a".
  for (size_t i = 0; i < pub.size() && i < 2; ++i) {
    if (!pub[i].empty()) out.push_back(pub[i]);
  }
  return out;
}

namespace {

// mkdir -p with mode 0755 for every folder it makes.
net::Error makeFolders(const std::string& dir) {
  std::string err;
  if (!platform::mkdirAll(dir, err)) return {net::ErrKind::Other, err};
  return {};
}

// The file name a download writes: a plain name, never a path. The name may come from
// the update service, so anything that could leave the folder is refused.
bool safeFileName(const std::string& name) {
  // No separator of any system (a "..\\x" from the update server must not leave the
  // folder on Windows) and no drive or stream part (":").
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::string nameFromUrl(const std::string& url) {
  // The query and fragment go first, so that a slash inside them is not taken for a path
  // separator: "/a/app.bin?x=/y" gives "app.bin". A URL ending in a slash gives an empty name,
  // which safeFileName refuses.
  std::string s = url.substr(0, url.find_first_of("?#"));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// How much later than the download's own deadline curl's timer of a request is set.
// The time limit is decided on one clock, ours: the check that curl asks for every chunk
// and about once a second ends the download at the deadline, and curl's timer only ends
// a request that check cannot reach. Set to the deadline itself, curl's timer (its own
// clock, a budget rounded down to whole milliseconds, started a little after ours) could
// fire just before it and end the download with its own "Operation timed out" text.
constexpr std::chrono::milliseconds kCurlTimerSlack{2000};

// The limits of one download. Each refusal names the limit that ended it.
struct DownloadLimits {
  int64_t maxBytes = 0;  // 0: none
  std::chrono::milliseconds timeLimit{0};
  // Without a time limit this is just the start time, so left() has a meaning only when timed() is
  // true.
  std::chrono::steady_clock::time_point deadline;
  std::string dir;

  bool timed() const { return timeLimit.count() > 0; }

  // A declared length (-1: none) checked against the size limit and the free space.
  net::Error announced(int64_t length) const {
    if (length < 0) return {};
    if (maxBytes > 0 && length > maxBytes)
      return {net::ErrKind::Invalid, "download stopped: size limit: the server announces " +
                                         std::to_string(length) + " bytes, the limit is " +
                                         std::to_string(maxBytes)};
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(dir, ec);
    if (!ec) {
      auto freeBytes = static_cast<unsigned long long>(space.available);
      if (static_cast<unsigned long long>(length) > freeBytes)
        return {net::ErrKind::Other, "download stopped: free space: the server announces " +
                                         std::to_string(length) + " bytes, " +
                                         std::to_string(freeBytes) + " bytes free in " + dir};
    }
    return {};
  }
  // received bytes so far plus a chunk of len.
  net::Error grows(int64_t received, size_t len) const {
    if (maxBytes > 0 && static_cast<uint64_t>(len) > static_cast<uint64_t>(maxBytes - received))
      return {net::ErrKind::Invalid, "download stopped: size limit: more than " +
                                         std::to_string(maxBytes) + " bytes received"};
    return {};
  }
  // The time left for the next attempt; zero or less once the limit has passed.
  std::chrono::milliseconds left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  }
  net::Error timeUp(int64_t received) const {
    return {net::ErrKind::Timeout, "download stopped: time limit of " +
                                       std::to_string(timeLimit.count()) + " ms reached (" +
                                       std::to_string(received) + " bytes received)"};
  }
};

}  // namespace

DownloadResult Download(const std::string& url, const std::string& folder, const std::string& name,
                        const ProgressFn& progress) {
  return Download(url, folder, name, progress, downloadDnsServers());
}

DownloadResult Download(const std::string& url, const std::string& folder, const std::string& name,
                        const ProgressFn& progress, const std::vector<std::string>& dnsServers) {
  DownloadOptions o;
  // An empty list means the system resolver alone here, but in DownloadOptions it means
  // downloadDnsServers(), so it must not be passed on empty.
  o.dnsServers = dnsServers.empty() ? std::vector<std::string>{""} : dnsServers;
  o.caFile = settings().caFile;
  return Download(url, folder, name, progress, o);
}

DownloadResult Download(const std::string& url, const std::string& folder, const std::string& name,
                        const ProgressFn& progress, const DownloadOptions& opts) {
  const std::vector<std::string> dnsServers =
      opts.dnsServers.empty() ? downloadDnsServers() : opts.dnsServers;
  DownloadLimits limits;
  limits.maxBytes = opts.maxBytes;
  limits.timeLimit = opts.timeLimit;
  limits.deadline = std::chrono::steady_clock::now() + opts.timeLimit;
  std::string dir = folder;
  if (dir.empty()) {
    if (net::Error e = makeTempFolder(dir)) return {"", e};
  }
  std::string file = name.empty() ? nameFromUrl(url) : name;
  if (!safeFileName(file)) {
    return {"", {net::ErrKind::Invalid, "download: invalid file name \"" + file + "\""}};
  }
  std::string path = (std::filesystem::path(dir) / file).string();

  if (net::Error e = makeFolders(dir)) return {path, e};
  limits.dir = dir;
  OutFile out;
  if (net::Error e = out.create(path)) return {path, e};

  std::vector<std::string> servers = dnsServers.empty() ? std::vector<std::string>{""} : dnsServers;
  size_t serverIdx = 0;
  long status = 0;
  bool gotReply = false;
  WriteCounter counter;
  net::Error copyErr;
  net::Error lastErr;
  net::Error limitErr;  // a limit ended the download

  HttpHeadFn head = [&](long st, int64_t length) {
    status = st;
    if (st != 200) return false;  // the body is not wanted
    if ((limitErr = limits.announced(length))) return false;
    counter.Total = length;
    counter.UpdateCb = progress;
    return true;
  };
  HttpBodyFn body = [&](const char* data, size_t len) {
    if ((limitErr = limits.grows(counter.Wrote, len))) return limitErr;
    if (net::Error e = out.write(data, len)) return e;
    counter.Write(data, len);
    return net::Error{};
  };
  auto stopped = [&] {
    logx::print("Download:", url, limitErr);
    return DownloadResult{path, limitErr};
  };

  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string& server = servers[serverIdx];
    HttpClient::Options co;
    co.caFile = opts.caFile;
    co.httpsOnly = opts.httpsOnly;
    if (!server.empty()) {
      co.dnsServer = server.find(':') == std::string::npos ? server + ":53" : server;
      co.proxyFromEnvironment = false;
    }
    auto client = std::make_shared<HttpClient>(co);
    HttpRequest req;
    req.url = url;
    req.cancelled = opts.cancelled;
    req.stallLimit = opts.stallLimit;
    if (limits.timed()) {
      std::chrono::milliseconds left = limits.left();
      if (left.count() <= 0) {
        limitErr = limits.timeUp(counter.Wrote);
        return stopped();
      }
      req.timeout = left + kCurlTimerSlack;
      req.cancelled = [&] {
        if (limits.left().count() <= 0) {
          limitErr = limits.timeUp(counter.Wrote);
          return true;
        }
        return opts.cancelled && opts.cancelled();
      };
    }
    bool headSeen = false;
    net::Error err = client->stream(req, head, body, &headSeen);
    if (!limitErr && limits.timed() && err.is(net::ErrKind::Timeout) && limits.left().count() <= 0)
      limitErr = limits.timeUp(counter.Wrote);
    if (limitErr) return stopped();
    if (headSeen) {
      gotReply = true;
      copyErr = err;  // a failure after the head is a failure of the copy
      break;
    }
    // A refused address or a cancelled download does not get better by trying again.
    if (err.is(net::ErrKind::Invalid) || (opts.cancelled && opts.cancelled())) return {"", err};
    if (isDNSError(err)) {
      logx::printf("Download: DNS error with %q, switching DNS (attempt %d): %v", server, attempt,
                   err);
      if (serverIdx + 1 >= servers.size()) return {"", err};
      ++serverIdx;
      lastErr = err;
      continue;
    }
    logx::printf("Download: non-DNS error with %s, retrying (attempt %d): %v", server, attempt,
                 err);
    lastErr = err;
  }
  if (!gotReply) return {"", lastErr};
  if (status != 200) return {"", {net::ErrKind::Other, std::to_string(status)}};
  return {path, copyErr};
}

}  // namespace support
