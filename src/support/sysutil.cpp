#include "support/sysutil.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/platform.h"
#include "platform/system.h"
#include "support/logger.h"
#include "version/version.h"

namespace support {

namespace {

constexpr const char kVersionStampKey[] = "NORDWICK-AGENT-VERSION:";

net::Error platformError(const std::string& text) { return {net::ErrKind::Other, text}; }

}  // namespace

// ---- Start at login -----------------------------------------------------------------

net::Error SetAutoStart(const std::string& name, const std::string& path, const std::string& args,
                        bool enable, const AutoStartLabel& label) {
  std::string err;
  if (enable) {
    std::string program = platform::startablePath(path);
    if (program.empty())
      return platformError("the program file " + path + " is gone; start at login not written");
    std::string command = platform::quoteExecArg(program);
    if (!args.empty()) command += " " + args;
    if (!platform::writeAutostartEntry(name, {label.name, label.localized, program}, command, err))
      return platformError(err);
    return {};
  }
  bool notFound = false;
  if (!platform::removeAutostartEntry(name, notFound, err)) return platformError(err);
  return {};
}

AutoStartResult IsAutoStart(const std::string& name, const std::string& path) {
  AutoStartResult out;
  std::string command, err;
  bool found = false;
  if (!platform::readAutostartEntry(name, command, found, err)) {
    out.err = platformError(err);
    return out;
  }
  std::string program = platform::startablePath(path);
  if (program.empty()) return out;  // the file is gone: no entry can start it
  // The path goes through the same startablePath() and quoteExecArg() as in SetAutoStart(), so
  // both sides have the same form; change them together. Only the start of the command is
  // compared, because arguments may follow the program.
  out.enabled = command.rfind(platform::quoteExecArg(program), 0) == 0;
  return out;
}

// ---- Versions and machine -------------------------------------------------------------

namespace {

// A decimal part as the version texts use it: optional sign, digits only; anything
// else (including overflow) is not a number.
bool parseInt(const std::string& s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // last digit of 7 still fits and gives LLONG_MAX, while 8 is refused.
    if (v > (LLONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? -v : v;
  return true;
}

// Empty parts are kept, so the result has at least one element: an empty text gives one empty
// part, and "1..2" gives "1", "" and "2".
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t dot = s.find('.', pos);
    parts.push_back(s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts;
}

// "1.0.0" -> "v1.0.0.0".
std::string fourPartVersion(const std::string& dotted) {
  auto parts = splitDots(dotted);
  std::string out = "v";
  for (size_t i = 0; i < 4; ++i) {
    long long v = 0;
    if (i < parts.size() && !parseInt(parts[i], v)) v = 0;
    if (i) out += ".";
    // Each part is cut to its low 16 bits: 70000 comes out as 4464.
    out += std::to_string(v & 0xffff);
  }
  return out;
}

// Finds the version stamp in a file; empty when there is none.
std::string findVersionStamp(std::ifstream& in) {
  const std::string key = kVersionStampKey;
  std::string window;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof(buf));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    window.append(buf, static_cast<size_t>(n));
    size_t pos = 0;
    while ((pos = window.find(key, pos)) != std::string::npos) {
      size_t b = pos + key.size();
      size_t e = b;
      while (e < window.size() &&
             (std::isdigit(static_cast<unsigned char>(window[e])) || window[e] == '.')) {
        ++e;
      }
      if (e == window.size()) break;  // the stamp may continue in the next block
      // The key alone is not enough: kVersionStampKey itself can lie in a program file with its
      // zero byte right behind it, and e > b passes over that. The search then goes on after the
      // key.
      if (e > b && window[e] == '\0') return window.substr(b, e - b);
      pos = b;
    }
    // Keep a tail long enough to hold a stamp cut by the block boundary.
    size_t keep = key.size() + 64;
    // A valid pos means the inner loop stopped at a stamp reaching the window's end. Everything
    // from its key onwards is kept, so the next block completes it.
    if (pos != std::string::npos) {
      window.erase(0, pos);
    } else if (window.size() > keep) {
      window.erase(0, window.size() - keep);
    }
  }
  return "";
}

}  // namespace

// Compares part by part as numbers, so "1.10" is above "1.9". Missing and non-numeric parts count
// as 0: "v1.2" equals "1.2.0", while "1.2-beta" is below "1.2" because "2-beta" is no number.
int VersionCmp(const std::string& a, const std::string& b) {
  std::string x = a.rfind('v', 0) == 0 ? a.substr(1) : a;
  std::string y = b.rfind('v', 0) == 0 ? b.substr(1) : b;
  auto pa = splitDots(x);
  auto pb = splitDots(y);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long va = 0, vb = 0;
    if (i >= pa.size() || !parseInt(pa[i], va)) va = 0;
    if (i >= pb.size() || !parseInt(pb[i], vb)) vb = 0;
    if (va < vb) return -1;
    if (va > vb) return 1;
  }
  return 0;
}

VersionResult GetVersionString(const std::string& path) {
  VersionResult out;
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
    out.err = platformError("GetFileVersionInfoSize failed " + path);
    return out;
  }
  struct stat self {};
  // Device and inode together identify a file, so the running program is recognised under another
  // path or through a link. Its version is then known without scanning the file.
  if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == target.st_dev &&
      self.st_ino == target.st_ino) {
    out.version = fourPartVersion(buildinfo::version());
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.err = platformError("GetFileVersionInfo failed " + path);
    return out;
  }
  std::string stamp = findVersionStamp(in);
  if (stamp.empty()) {
    out.err = platformError("GetFileVersionInfoSize failed " + path);
    return out;
  }
  out.version = fourPartVersion(stamp);
  return out;
}

MachineResult GetNativeMachine() {
  MachineResult out;
  platform::KernelInfo k;
  std::string err;
  if (!platform::kernelInfo(k, err)) {
    out.err = platformError(err);
    return out;
  }
  const std::string& m = k.machine;
  if (m == "x86_64" || m == "amd64") {
    out.machine = 0x8664;
  } else if (m == "aarch64" || m == "arm64") {
    // Has to come before the "arm" prefix test below, which would also accept "arm64".
    out.machine = 0xAA64;
  } else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") {
    // Takes i386, i486, i586 and i686: the third and fourth characters must be "86".
    out.machine = 0x14C;
  } else if (m.rfind("arm", 0) == 0) {
    out.machine = 0x1C4;
  } else {
    out.err = platformError("unknown machine " + m);
  }
  return out;
}

// Both kernel spellings of 64-bit ARM come out as "arm64"; other machines keep the kernel's own
// name. An unknown machine is logged but its name is still returned, and the text is empty only if
// the kernel gives no name or can't be asked.
std::string GetArch() {
  MachineResult nm = GetNativeMachine();
  if (nm.machine == 0xAA64) return "arm64";
  if (nm.err) logx::print("GetNativeMachine err:", nm.machine, nm.err);
  platform::KernelInfo k;
  std::string err;
  if (!platform::kernelInfo(k, err)) return "";
  return k.machine;
}

std::string GetSystemString() {
  std::string arch = GetArch();
  std::string name = arch == "arm64"                        ? "arm64"
                     : arch.find("64") != std::string::npos ? "amd64"
                                                            : "x86";
  // The release's leading numeric part: "6.1.0-18-amd64" -> "6.1.0".
  platform::KernelInfo k;
  std::string err, version;
  if (platform::kernelInfo(k, err)) {
    size_t e = 0;
    while (e < k.release.size() &&
           (std::isdigit(static_cast<unsigned char>(k.release[e])) || k.release[e] == '.')) {
      ++e;
    }
    version = k.release.substr(0, e);
    while (!version.empty() && version.back() == '.') version.pop_back();
  }
  return "Linux" + name + "." + version;
}

// ---- Digests ------------------------------------------------------------------------

namespace {

std::string hex(const unsigned char* d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 0xf];
  }
  return out;
}

}  // namespace

// Returns 32 lower-case hex digits. An empty text means that hashing failed; empty data still has
// a digest.
std::string Md5sum(const std::string& data) {
  unsigned char digest[16];
  if (gnutls_hash_fast(GNUTLS_DIG_MD5, data.data(), data.size(), digest) < 0) return "";
  return hex(digest, sizeof(digest));
}

DigestResult Md5sumFile(const std::string& path) {
  DigestResult out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.err = platformError("open " + path + ": " + std::strerror(errno));
    return out;
  }
  gnutls_hash_hd_t h;
  if (gnutls_hash_init(&h, GNUTLS_DIG_MD5) < 0) {
    out.err = platformError("md5 is not available");
    return out;
  }
  char buf[65536];
  while (in) {
    in.read(buf, sizeof(buf));
    // The last read usually comes up short and sets the stream's fail bit, yet its bytes count, so
    // gcount() decides and not the stream's state.
    if (in.gcount() > 0) gnutls_hash(h, buf, static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[16];
  // Writes the digest and also frees the handle, so it must run before the read error check
  // returns.
  gnutls_hash_deinit(h, digest);
  // Only bad() marks a real read error here; the end and fail bits are set by reaching the end of
  // the file as well.
  if (in.bad()) {
    out.err = platformError("read " + path + " failed");
    return out;
  }
  out.digest = hex(digest, sizeof(digest));
  return out;
}

// ---- Processes ----------------------------------------------------------------------

PathResult getProcessExecutablePath(pid_t pid) {
  PathResult out;
  std::string err;
  if (!platform::processExecutable(static_cast<int>(pid), out.path, err)) {
    out.err = platformError(err);
  }
  return out;
}

// An empty list without an error means that no process whose program could be read matches.
PidsResult FindProcessByExecutable(const std::string& path) {
  PidsResult out;
  std::vector<int> pids;
  std::string err;
  if (!platform::listProcessIds(pids, err)) {
    out.err = platformError(err);
    return out;
  }
  // Linux file names are case-sensitive, so the comparison is exact. A program whose
  // file was replaced or removed shows its old path with " (deleted)".
  const std::string deleted = path + " (deleted)";
  for (int pid : pids) {
    PathResult exe = getProcessExecutablePath(pid);
    if (exe.err) continue;  // gone, or not ours to inspect
    if (exe.path == path || exe.path == deleted) out.pids.push_back(pid);
  }
  return out;
}

net::Error TerminateProcess(pid_t pid) {
  // For the system's kill call, 0 and negative numbers mean process groups or every reachable
  // process, so only a real process id may pass.
  if (pid < 1) return {net::ErrKind::Invalid, "invalid process id " + std::to_string(pid)};
  std::string err;
  if (!platform::killProcess(static_cast<int>(pid), err)) return platformError(err);
  return {};
}

namespace {

// Splits a parameter text the way a Windows program reads its command line: blanks
// separate arguments, double quotes group, \" is a literal quote and backslashes
// before a quote are halved.
std::vector<std::string> splitCommandLine(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      size_t n = 0;
      // Takes the whole run of backslashes, as its meaning depends on what follows. Three before a
      // quote give one backslash and a literal quote; two give one backslash and a quote that
      // opens or closes a group. Elsewhere, as in C:\dir, they stay as they are.
      while (i < s.size() && s[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) {
          cur += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        cur.append(n, '\\');
        // The run ended one character too far; stepping back lets the for loop read that character
        // next. In the quote case i stays on the quote, which is already dealt with.
        --i;
      }
      inArg = true;
    } else if (c == '"') {
      quoted = !quoted;
      // Set even if nothing follows, so that a pair of quotes with nothing between them yields an
      // empty argument.
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) out.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) out.push_back(cur);
  return out;
}

}  // namespace

net::Error RunExeElevated(const std::string& file, const std::string& params,
                          const std::string& folder, int /*show*/) {
  if (file.empty()) return {net::ErrKind::Invalid, "no program to start"};
  std::vector<std::string> argv;
  struct stat st {};
  // Checked first so that a missing file gets its own error; access() below would fail for it too
  // and look like a need for elevation.
  if (::stat(file.c_str(), &st) != 0) {
    return platformError("start " + file + ": " + std::strerror(errno));
  }
  // Elevation is only needed when this user may not change the program's file.
  if (::access(file.c_str(), W_OK) != 0) {
    std::string pkexec = platform::findInPath("pkexec");
    if (pkexec.empty()) return platformError("elevation is not available (pkexec not found)");
    argv.push_back(pkexec);
  }
  argv.push_back(file);
  for (auto& a : splitCommandLine(params)) argv.push_back(std::move(a));
  std::string err;
  if (!platform::startDetached(argv, folder, err)) return platformError(err);
  return {};
}

// The error text is dropped, so the caller isn't told when the start fails.
void ProcessStartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  platform::startDetached(argv, "", err);
}

net::Error OpenBrowser(const std::string& url) {
  // Only web addresses: the text reaches another program's command line.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return {net::ErrKind::Invalid, "not a web address: " + url};
  }
  std::string err;
  if (!platform::startDetached({"xdg-open", url}, "", err)) return platformError(err);
  return {};
}

// ---- Formatting ---------------------------------------------------------------------

std::string FormatBytes(int64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof(buf), "%lldB", static_cast<long long>(n));
  } else if (n < 1048576) {
    std::snprintf(buf, sizeof(buf), "%.2fKB", static_cast<double>(n) / 1024);
  } else if (n < 1073741824) {
    std::snprintf(buf, sizeof(buf), "%.2fMB", static_cast<double>(n) / 1048576);
  } else {
    std::snprintf(buf, sizeof(buf), "%.2fGB", static_cast<double>(n) / 1073741824);
  }
  return buf;
}

}  // namespace support
