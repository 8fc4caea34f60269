#include "tests/testsupport/proxies.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "net/socket.h"
#include "tests/testsupport/fixtures.h"

namespace testsupport {

namespace {

net::Error writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f) return {net::ErrKind::Other, "cannot write " + path};
  return {};
}

// Runs a program (no shell) and waits for it; a non-zero exit is an error.
net::Error runProgram(const std::vector<std::string>& argv) {
  ChildProcess p;
  if (net::Error e = p.start(argv)) return e;
  int st = p.wait(std::chrono::minutes(1));
  if (st != 0) return {net::ErrKind::Other, argv[0] + " failed: " + std::to_string(st)};
  return {};
}

}  // namespace

net::Error TinyProxy::start(const std::string& ip, int port, const std::string& user,
                            const std::string& password, const std::vector<std::string>& prefix) {
  std::string dir = tempDir();
  log_ = dir + "/tinyproxy.log";
  std::string conf = "Port " + std::to_string(port) + "\nListen " + ip + "\nBind " + ip +
                     "\nLogFile \"" + log_ + "\"" +
                     "\nTimeout 60\nLogLevel Info\nMaxClients 64\nAllow 127.0.0.0/8\nAllow 10.9.0.0/24\n"
                     "ConnectPort 9999\n";
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  if (net::Error e = writeText(dir + "/tinyproxy.conf", conf)) return e;
  std::vector<std::string> argv = prefix;
  for (const std::string& a : {std::string("tinyproxy"), std::string("-d"), std::string("-c"),
                               dir + "/tinyproxy.conf"})
    argv.push_back(a);
  if (net::Error e = proc_.start(argv)) return e;
  if (prefix.empty() && !waitListening(net::joinHostPort(ip, port)))
    return {net::ErrKind::Timeout, "tinyproxy does not listen"};
  return {};
}

net::Error Dante::start(const std::string& ip, int port, bool withUsername,
                        const std::vector<std::string>& prefix) {
  std::string dir = tempDir();
  log_ = dir + "/danted.log";
  std::string conf = "logoutput: " + log_ + "\ninternal: " + ip + " port = " +
                     std::to_string(port) + "\nexternal: " + ip +
                     "\nsocksmethod: " + (withUsername ? "username" : "none") +
                     "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: root\n"
                     "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                     "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n";
  if (net::Error e = writeText(dir + "/danted.conf", conf)) return e;
  std::vector<std::string> argv = prefix;
  for (const std::string& a : {std::string("danted"), std::string("-f"), dir + "/danted.conf",
                               std::string("-p"), dir + "/danted.pid"})
    argv.push_back(a);
  if (net::Error e = proc_.start(argv)) return e;
  if (prefix.empty() && !waitListening(net::joinHostPort(ip, port)))
    return {net::ErrKind::Timeout, "danted does not listen"};
  return {};
}

net::Error ProxyUser::create(const std::string& password) {
  if (::geteuid() != 0) return {net::ErrKind::Other, "making a system user needs root"};
  static std::atomic<int> n{0};
  std::string name = "nwkpx" + std::to_string(::getpid()) + "x" + std::to_string(n++);
  if (net::Error e = runProgram({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name})) return e;
  name_ = name;
  // The password as its crypt(3) hash, by openssl, so that nothing reads stdin.
  ChildProcess hash;
  if (net::Error e = hash.start({"openssl", "passwd", "-6", password})) return e;
  std::string hashed;
  if (!hash.readLine(hashed, std::chrono::seconds(30)) || hashed.empty())
    return {net::ErrKind::Other, "openssl passwd gave nothing"};
  hash.wait(std::chrono::seconds(30));
  return runProgram({"usermod", "-p", hashed, name});
}

ProxyUser::~ProxyUser() {
  if (!name_.empty()) runProgram({"userdel", name_});
}

bool waitListening(const std::string& addr) {
  return waitUntil([&] {
    auto d = net::dialTcp(addr, net::deadlineAfter(std::chrono::seconds(2)));
    if (d.err) return false;
    d.conn->close();
    return true;
  });
}

}  // namespace testsupport
