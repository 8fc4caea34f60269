#include "update/updater.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "platform/platform.h"
#include "support/json_text.h"
#include "support/logger.h"
#include "support/netutil.h"
#include "support/sysutil.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// Largest version reply read: a list of builds is a few KiB.
constexpr size_t kMaxVersionReply = 1 << 20;

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// As a standard URL query encodes a value: unreserved characters stay, a blank becomes
// "+", everything else is %XX.
std::string queryEscape(const std::string& s) {
  // Works byte by byte, so a UTF-8 character becomes one %XX per byte. Example: "a b/c" gives
  // "a+b%2Fc", the slash 0x2F being split into its high digit 2 and low digit F.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Reads one optional member of a JSON object. A missing or null member is a success and leaves out
// as the caller initialised it; only a present value of the wrong kind fails, with the reason in
// err.
template <typename T>
bool readField(const nlohmann::json& j, const char* key, T& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, int>) {
    // Not get<int>(): it converts a number out of range (undefined behaviour).
    if (support::jsonInt(*it, out)) return true;
    err = std::string("json: \"") + key + "\" is not an integer in range";
    return false;
  }
  // get<T>() throws on a type mismatch; catching it here turns a malformed reply into an error
  // result instead of an exception leaving the decoder.
  try {
    out = it->get<T>();
    return true;
  } catch (const std::exception&) {
    err = std::string("json: cannot read \"") + key + "\" of type " + it->type_name();
    return false;
  }
}

}  // namespace

// ---- Settings and addresses -------------------------------------------------------------

UpdaterConfig configFromSettings(const support::Settings& s) {
  // Only these settings are carried over; the other members of the configuration keep their
  // defaults. updateTimeLimit is a count of seconds.
  UpdaterConfig c;
  c.serviceUrl = s.updateUrl;
  c.downloadUrl = s.downloadUrl;
  c.caFile = s.updateCaFile;
  c.maxDownloadBytes = s.updateMaxBytes;
  c.downloadTimeLimit = std::chrono::seconds(s.updateTimeLimit);
  return c;
}

net::Error checkSecureUrl(const std::string& url) {
  if (url.size() <= 8 || strncasecmp(url.c_str(), "https://", 8) != 0 || url[8] == '/')
    return {net::ErrKind::Invalid, "not an https address: \"" + url + "\""};
  return {};
}

std::string downloadFolderIn(const std::string& base) {
  std::string b = base.empty() ? userDownloadBase() : base;
  // Stays empty instead of becoming the relative "orvane/update", so the absolute-path test in
  // prepareDownloadFolder and checkDownloadFolder reports the missing base.
  if (b.empty()) return "";
  return (fs::path(b) / "orvane" / "update").string();
}

bool installedByPackageManager(const std::string& exePath) {
  // A prefix test that includes the second slash: "/usr/bin/x" matches, "/usrdata/x" does not.
  return exePath.rfind("/usr/", 0) == 0;
}

std::string downloadFileUrl(const std::string& base, const std::string& path,
                            const std::string& exe) {
  // The join of path and exe, cleaned like a URL path: empty and "." parts dropped,
  // ".." takes back one part (never above the base).
  std::vector<std::string> parts;
  auto add = [&](const std::string& s) {
    size_t pos = 0;
    // The last part sets pos to size + 1, which ends the loop. An empty s runs once and yields one
    // empty part, which is dropped.
    while (pos <= s.size()) {
      size_t slash = s.find('/', pos);
      if (slash == std::string::npos) slash = s.size();
      std::string part = s.substr(pos, slash - pos);
      pos = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  };
  add(path);
  add(exe);
  std::string joined;
  for (const auto& p : parts) joined += "/" + p;
  return trimTrailingSlashes(base) + (joined.empty() ? "/" : joined);
}

// ---- Pure rules ---------------------------------------------------------------------------

std::vector<UpdateInfo> FilterVersion(const std::string& current, const std::string& exeMd5,
                                      const std::vector<UpdateInfo>& list) {
  // Keeps the service's order, which matters because CheckUpdate installs the first entry left.
  // With 1.2 running, 1.3 stays, 1.1 goes, and 1.2 stays only if both digests are known and
  // differ. When either digest is empty, the version alone decides.
  std::vector<UpdateInfo> out;
  for (const auto& e : list) {
    int cmp = support::VersionCmp(e.Version, current);
    if (!exeMd5.empty() && !e.Md5.empty() && lower(exeMd5) == lower(e.Md5)) {
      // The running build's own file: downloading it would change nothing.
      if (cmp > 0) logx::print("not an update:", e.Version, "is the running build, md5", exeMd5);
      continue;
    }
    if (cmp > 0) {
      out.push_back(e);
    } else if (cmp == 0 && !exeMd5.empty() && !e.Md5.empty() && lower(exeMd5) != lower(e.Md5)) {
      // The installed build of this version is not the published one.
      logx::print("md5 mismatch", exeMd5, e.Md5);
      out.push_back(e);
    }
  }
  return out;
}

std::string makeUpdateDesc(const std::vector<UpdateInfo>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    // Each entry already ends in a line break, so this extra one puts an empty line between
    // entries.
    if (i) out += "\n";
    out += logx::format("版本: %s\n", {list[i].Version});
    out += logx::format("日期: %s\n", {list[i].Date});
    out += logx::format("描述: %s\n", {list[i].Desc});
  }
  return out;
}

// Fills code, msg and list from the reply. Missing fields keep the values passed in, and a reply
// without "data" is valid with nothing added. Entries are appended as they are read, so after an
// error list may hold those before the bad one; use it only on success.
net::Error decodeVersionResp(const std::string& body, int& code, std::string& msg,
                             std::vector<UpdateInfo>& list) {
  // Must run before the parse: it limits the depth on the raw text, before a value tree of that
  // depth is built.
  if (!support::jsonNestingWithin(body, support::kMaxPeerJsonDepth))
    return {net::ErrKind::Invalid, "json: nested too deeply"};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return {net::ErrKind::Invalid, std::string("json: ") + e.what()};
  }
  if (!j.is_object()) return {net::ErrKind::Invalid, "json: the reply is not an object"};
  std::string err;
  if (!readField(j, "code", code, err) || !readField(j, "msg", msg, err))
    return {net::ErrKind::Invalid, err};
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return {};
  if (!data->is_array()) return {net::ErrKind::Invalid, "json: \"data\" is not a list"};
  for (const auto& d : *data) {
    if (!d.is_object()) return {net::ErrKind::Invalid, "json: a \"data\" entry is not an object"};
    UpdateInfo u;
    if (!readField(d, "version", u.Version, err) || !readField(d, "force", u.Force, err) ||
        !readField(d, "date", u.Date, err) || !readField(d, "desc", u.Desc, err) ||
        !readField(d, "exe", u.Exe, err) || !readField(d, "md5", u.Md5, err) ||
        !readField(d, "path", u.Path, err))
      return {net::ErrKind::Invalid, err};
    list.push_back(std::move(u));
  }
  return {};
}

// Returns -1 when the total size is unknown, which progressLabel shows as a byte count instead of
// a percentage. The division rounds down: 199 of 200 bytes gives 99.
int progressPercent(int64_t total, int64_t written) {
  if (total <= 0) return -1;
  return static_cast<int>(written * 100 / total);
}

std::string progressLabel(int percent, int64_t written) {
  if (percent < 0) return "正在更新，请稍后..." + support::FormatBytes(written);
  return logx::format("正在更新，请稍后...%d%%", {percent});
}

std::string quoteWindowsArg(const std::string& arg) {
  // Backslashes alone need no quoting, since they are special only in front of a double quote.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    // Backslashes are counted first because their meaning depends on what follows the run: doubled
    // before the closing quote, doubled plus one before a quote in the text, unchanged elsewhere.
    // So a"b becomes "a\"b", and a path with a blank that ends in one backslash ends in two before
    // the closing quote.
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  return out + "\"";
}

net::Error cmdCopyParameters(const std::string& source, const std::string& target,
                             std::string& params) {
  // cmd reads "%NAME%" as a variable even inside quotes, and a quote or a line break
  // would end the argument: such a path could make COPY do something else.
  for (const std::string* p : {&source, &target}) {
    if (p->empty() || p->find_first_of("\"%\r\n") != std::string::npos)
      return {net::ErrKind::Invalid, "path not usable on a command line: " + *p};
  }
  // /y stops COPY from asking before it overwrites the target, which would leave the waiting
  // caller hanging. params is written only on success.
  params = "/d /c copy /y \"" + source + "\" \"" + target + "\"";
  return {};
}

// ---- The updater ------------------------------------------------------------------------

Updater::Updater(UpdaterConfig cfg) : cfg_(std::move(cfg)) {}

// With downloadBase empty this is the folder DoUpdateProcess computes by default. The two must
// agree, or the downloaded program refuses the hand-over because it does not find itself in an
// accepted folder.
std::string Updater::downloadFolder() const { return downloadFolderIn(cfg_.downloadBase); }

// A configured path wins over the path of the running program. On failure err is set and the
// result is empty; on success err is not touched, so callers pass in a clear one.
std::string Updater::exePath(net::Error& err) const {
  if (!cfg_.exePath.empty()) return cfg_.exePath;
  std::string e;
  std::string p = platform::executablePath(e);
  if (p.empty()) err = {net::ErrKind::Other, e};
  return p;
}

CloudVersionResult Updater::GetCloudVersionInfo(const std::string& type) {
  CloudVersionResult out;
  std::string query = "system=" + queryEscape(support::GetSystemString()) +
                      "&type=" + queryEscape(type) +
                      "&uuid=" + queryEscape(platform::machineGuid());
  std::string url =
      logx::format("%s/toolsUpdate?%s", {trimTrailingSlashes(cfg_.serviceUrl), query});
  logx::print("upgrade download url", url);
  // Checked before any client exists, so the system text and machine id in the query are not sent
  // to an address that is not https.
  if (net::Error e = checkSecureUrl(cfg_.serviceUrl)) {
    out.err = e;
    return out;
  }
  support::HttpClient::Options o;
  o.caFile = cfg_.caFile;
  o.httpsOnly = true;
  support::HttpClient client(o);
  support::HttpRequest req;
  req.url = url;
  req.timeout = cfg_.checkTimeout;
  req.maxBody = kMaxVersionReply;
  req.cancelled = [this] { return cancelled(); };
  support::HttpResponse resp = client.send(req);
  if (resp.err) {
    out.err = resp.err;
    return out;
  }
  if (resp.status != 200) {
    out.err = {net::ErrKind::Other, logx::format("status code: %d", {resp.status})};
    return out;
  }
  if (net::Error e = decodeVersionResp(resp.body, out.code, out.msg, out.list)) {
    out.err = e;
    return out;
  }
  // The service has its own code inside the reply, separate from the HTTP status: both must be
  // 200. When only this one fails, code, msg and list stay filled beside the error.
  if (out.code != 200)
    out.err = {net::ErrKind::Other, logx::format("check server fail: %s", {out.msg})};
  return out;
}

CheckResult Updater::CheckUpdate(const std::string& type) {
  CheckResult out;
  std::string exe = exePath(out.err);
  if (out.err) return out;
  support::VersionResult v = support::GetVersionString(exe);
  if (v.err) {
    out.err = v.err;
    return out;
  }
  out.current = v.version;
  CloudVersionResult cloud = GetCloudVersionInfo(type);
  if (cloud.err) {
    out.err = cloud.err;
    return out;
  }
  // The digest is taken of the same file whose version was read, so FilterVersion compares one
  // consistent pair. A failure here is recorded in err but does not end the check.
  support::DigestResult md5 = support::Md5sumFile(exe);
  if (md5.err) {
    logx::print("read exe error", exe, md5.err);
    out.err = md5.err;
  }
  std::vector<UpdateInfo> list = FilterVersion(v.version, md5.digest, cloud.list);
  if (list.empty()) {
    logx::print("no need to update");
    return out;
  }
  out.found = true;
  // One forced entry anywhere in the list forces the update, even when the chosen first entry is
  // not forced itself. The description likewise covers the whole list.
  out.forced = std::any_of(list.begin(), list.end(), [](const UpdateInfo& u) { return u.Force; });
  out.chosen = list.front();
  logx::print("new version detected", v.version, "->", out.chosen.Version);
  out.description = makeUpdateDesc(list);
  return out;
}

StartResult Updater::StartUpdate(const UpdateInfo& info, const ProgressFn& progress,
                                 const std::vector<std::string>& passOn) {
  StartResult out;
  std::string url = downloadFileUrl(cfg_.downloadUrl, info.Path, info.Exe);
  logx::print("download url", url);
  if (net::Error e = checkSecureUrl(cfg_.downloadUrl)) {
    out.err = e;
    return out;
  }
  std::string self = exePath(out.err);
  if (out.err) return out;
  std::string folder = downloadFolder();
  if (net::Error e = prepareDownloadFolder(folder)) {
    out.err = e;
    return out;
  }
  support::DownloadOptions o;
  o.dnsServers = cfg_.dnsServers;
  o.caFile = cfg_.caFile;
  o.httpsOnly = true;
  o.cancelled = [this] { return cancelled(); };
  o.stallLimit = cfg_.stallLimit;
  o.maxBytes = cfg_.maxDownloadBytes;
  o.timeLimit = cfg_.downloadTimeLimit;
  support::DownloadResult d = support::Download(url, folder, info.Exe, progress, o);
  if (d.err) {
    // Nothing half-written stays behind (Download refuses names that are not plain).
    if (!info.Exe.empty() && info.Exe != "." && info.Exe != ".." &&
        info.Exe.find_first_of("/\\") == std::string::npos) {
      std::error_code ec;
      fs::remove(fs::path(folder) / info.Exe, ec);
    }
    out.err = d.err;
    return out;
  }
  support::DigestResult md5 = support::Md5sumFile(d.path);
  if (md5.err || info.Md5.empty() || lower(md5.digest) != lower(info.Md5)) {
    ::unlink(d.path.c_str());
    out.err = md5.err ? md5.err
                      : net::Error{net::ErrKind::Invalid,
                                   logx::format("md5 mismatch: file %s, published %q",
                                                {md5.digest, info.Md5})};
    return out;
  }
  if (cancelled()) {
    out.err = {net::ErrKind::Closed, "update canceled"};
    return out;
  }
  logx::print("start update now");
  std::string params = std::string(kArgUpdate) + " " + quoteWindowsArg(self);
  for (const auto& a : passOn) params += " " + quoteWindowsArg(a);
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  out.exitNeeded = true;
  out.err = support::RunExeElevated(d.path, params, cwd, 1);
  return out;
}

}  // namespace update
