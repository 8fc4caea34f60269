/*
 * Builds small test networks by running ip and nft as child processes and, for code of the test
 * itself, by moving a thread into a namespace. Callers use short names, which fullName turns into
 * names with the process id. Each successful add is remembered, and the destructor deletes those
 * namespaces. The topology helpers are sequences of ip commands that stop at the first error, and
 * cleanup is left to the destructor.
 */
#include "tests/testsupport/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"

namespace testsupport {

namespace {

constexpr const char* kPrefix = "nwk-";

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Removes namespaces of test processes that no longer run.
void removeStale() {
  // The process id is read back out of the name: for "nwk-123-wan" strtol stops at the second dash
  // and gives 123. Names are collected first and deleted after closedir, so the directory is not
  // changed by this loop while it is being read.
  DIR* d = opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) != 0) continue;
    long pid = std::strtol(n.c_str() + std::strlen(kPrefix), nullptr, 10);
    // Names without a number give 0, which kill would take as this process's own group.
    if (pid <= 0) continue;
    // Signal 0 only tests whether the process exists. ESRCH alone counts as gone; with EPERM the
    // process is running under another user.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(n);
  }
  closedir(d);
  for (const auto& n : stale) {
    ChildProcess p;
    if (!p.start({"ip", "netns", "del", n})) p.wait(std::chrono::seconds(30));
  }
}

}  // namespace

// Labs of one process share this prefix, so two that are alive together need different namespace
// names.
NetnsLab::NetnsLab() : prefix_(std::string(kPrefix) + std::to_string(getpid()) + "-") {
  removeStale();
}

NetnsLab::~NetnsLab() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) run({"ip", "netns", "del", *it});
}

std::string NetnsLab::unavailableReason() {
  if (geteuid() != 0) return "network namespaces need root";
  if (findProgram("ip").empty()) return "ip (iproute2) is not installed";
  if (findProgram("nft").empty()) return "nft (nftables) is not installed";
  // The cheap checks come first; then a real namespace and a real NAT table are tried, because
  // only the kernel can tell whether it allows them. The destructor of probe removes the namespace
  // on each return path.
  NetnsLab probe;
  if (net::Error e = probe.add("probe")) return "cannot make a network namespace: " + e.text;
  if (net::Error e = probe.nft("probe",
                               "table ip t {\n"
                               "  chain c {\n"
                               "    type nat hook postrouting priority srcnat; masquerade\n"
                               "  }\n"
                               "}\n"))
    return "nftables NAT is not available: " + e.text;
  return "";
}

std::string NetnsLab::fullName(const std::string& name) const { return prefix_ + name; }

net::Error NetnsLab::run(const std::vector<std::string>& argv) {
  ChildProcess p;
  if (net::Error e = p.start(argv)) return e;
  int status = p.wait(std::chrono::seconds(60));
  if (status == -1) return {net::ErrKind::Timeout, joined(argv) + ": still running"};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {net::ErrKind::Other, joined(argv) + ": exit status " + std::to_string(status)};
  return {};
}

net::Error NetnsLab::add(const std::string& name) {
  std::string full = fullName(name);
  if (net::Error e = run({"ip", "netns", "add", full})) return e;
  // Recorded before loopback is brought up, so the namespace is still deleted when that step
  // fails.
  made_.push_back(full);
  return ip(name, {"link", "set", "lo", "up"});
}

net::Error NetnsLab::ip(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", fullName(ns)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::vector<std::string> NetnsLab::execPrefix(const std::string& ns) const {
  return {"ip", "netns", "exec", fullName(ns)};
}

net::Error NetnsLab::exec(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = execPrefix(ns);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

net::Error NetnsLab::nft(const std::string& ns, const std::string& ruleset) {
  std::string file = tempDir() + "/rules.nft";
  {
    // The inner scope closes the stream, which flushes the rules to disk before nft opens the
    // file.
    std::ofstream f(file);
    f << ruleset;
  }
  return exec(ns, {"nft", "-f", file});
}

net::Error NetnsLab::runIn(const std::string& ns, const std::function<void()>& fn) {
  std::string path = "/run/netns/" + fullName(ns);
  net::Error err;
  // setns changes the network namespace of the calling thread alone, so a separate thread keeps
  // the caller where it is. If open or setns fails, fn is not run. The join makes it valid to read
  // err afterwards and to capture locals by reference.
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = net::errnoError(errno, "open " + path);
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      err = net::errnoError(errno, "setns " + path);
      ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return err;
}

net::Error NetnsLab::ipAll(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& steps) {
  for (const auto& [ns, args] : steps)
    if (net::Error e = ip(ns, args)) return e;
  return {};
}

net::Error NetnsLab::linkRouterToWan(const std::string& r, const std::string& w,
                                     const std::string& wanIp, const std::string& rIp) {
  // The order matters: the veth pair is made with its far end already in the wan namespace, and
  // the default route comes last because wanIp is reachable only once wan0 has its address and is
  // up.
  if (net::Error e = ipAll({
          {r, {"link", "add", "wan0", "type", "veth", "peer", "name", w, "netns", fullName("wan")}},
          {"wan", {"addr", "add", wanIp + "/30", "dev", w}},
          {"wan", {"link", "set", w, "up"}},
          {r, {"addr", "add", rIp + "/30", "dev", "wan0"}},
          {r, {"link", "set", "wan0", "up"}},
          {r, {"route", "add", "default", "via", wanIp}},
      }))
    return e;
  // Forwarding is a setting of each network namespace, so sysctl has to run inside r.
  return exec(r, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
}

net::Error NetnsLab::addHostBehindRouter(const std::string& x, int n) {
  const std::string r = "r" + x, h = "h" + x;
  const std::string lan = "10.0." + std::to_string(n) + ".";
  if (net::Error e = add(r)) return e;
  if (net::Error e = add(h)) return e;
  // Each router gets its own /30 block: n = 1 gives .1 and .2, n = 2 gives .5 and .6. n runs from
  // 1 to 64, where the pair is .253 and .254. The wan end is named after x because the routers'
  // links share that namespace, while "lan0" and "eth0" can repeat.
  if (net::Error e = linkRouterToWan(r, "w" + x, "198.51.100." + std::to_string(4 * n - 3),
                                     "198.51.100." + std::to_string(4 * n - 2)))
    return e;
  return ipAll({
      {r, {"link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", fullName(h)}},
      {r, {"addr", "add", lan + "1/24", "dev", "lan0"}},
      {r, {"link", "set", "lan0", "up"}},
      {h, {"addr", "add", lan + "2/24", "dev", "eth0"}},
      {h, {"link", "set", "eth0", "up"}},
      {h, {"route", "add", "default", "via", lan + "1"}},
  });
}

std::string masqueradeRules(const std::string& flags, const std::string& pre) {
  // flags are joined directly to "masquerade", so they need their own leading space; pre has to be
  // complete chains that end with a newline.
  return "table ip nat {\n" + pre +
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat;\n"
         "    oifname \"wan0\" masquerade" +
         flags +
         "\n"
         "  }\n"
         "}\n";
}

std::string dropUnsolicitedRules() {
  // Replies to a host's own flows are translated back before routing and then forwarded, so they
  // do not pass this input hook.
  return "table ip filter {\n"
         "  chain input {\n"
         "    type filter hook input priority 0;\n"
         "    iifname \"wan0\" ct state new drop\n"
         "  }\n"
         "}\n";
}

}  // namespace testsupport
