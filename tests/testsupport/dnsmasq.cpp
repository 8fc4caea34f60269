#include "tests/testsupport/dnsmasq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

net::Error Dnsmasq::start(const std::string& ip, int port,
                          const std::vector<std::pair<std::string, std::string>>& rules) {
  addr_ = ip + ":" + std::to_string(port);
  std::vector<std::string> argv = {"dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-poll",
                                   "--bind-interfaces",
                                   "--listen-address=" + ip,
                                   "--port=" + std::to_string(port),
                                   "--pid-file=",
                                   "--cache-size=0",
                                   "--log-facility=/dev/null"};
  for (const auto& [domain, addr] : rules) argv.push_back("--address=/" + domain + "/" + addr);
  if (net::Error e = proc_.start(argv)) return e;
  // Ready once it answers; the rules' first domain is the probe.
  if (!rules.empty() &&
      queryA(addr_, "ready." + rules.front().first, std::chrono::seconds(30)).empty()) {
    proc_.kill();
    return {net::ErrKind::Other, "dnsmasq on " + addr_ + " does not answer"};
  }
  return {};
}

net::Error Dnsmasq::pause() {
  if (::kill(proc_.pid(), SIGSTOP) != 0) return {net::ErrKind::Other, "SIGSTOP dnsmasq failed"};
  return {};
}

net::Error Dnsmasq::resume() {
  if (::kill(proc_.pid(), SIGCONT) != 0) return {net::ErrKind::Other, "SIGCONT dnsmasq failed"};
  return {};
}

std::string queryA(const std::string& addr, const std::string& name,
                   std::chrono::milliseconds limit) {
  auto colon = addr.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr) != 1) return "";
  // Header: id 0x5151, recursion desired, one question.
  std::string q("\x51\x51\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t from = 0;
  while (from <= name.size()) {
    size_t dot = name.find('.', from);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - from);
    q += name.substr(from, dot - from);
    from = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);  // end of name, type A, class IN
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string found;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    unsigned char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The answer's last record is the A record when there is one: its data are the
    // final four bytes, after a data length of 4.
    if (n >= static_cast<ssize_t>(q.size()) + 16 && buf[0] == 0x51 && buf[1] == 0x51 &&
        (buf[7] | buf[6] << 8) > 0 && buf[n - 6] == 0 && buf[n - 5] == 4) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, buf + n - 4, text, sizeof text)) found = text;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace testsupport
