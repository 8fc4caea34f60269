/*
 * Answers UDP probes from one background task. start binds the sockets, creates an eventfd and
 * spawns serve, which polls them and hands each datagram to onDatagram; replies leave through the
 * box's own socket, whichever one heard the probe. stop wakes the loop through the eventfd, joins
 * the task and only then closes the descriptors, so the loop never polls a closed one. mu_ guards
 * the answer, which a test may change while the task runs.
 */
#include "tools/peers/discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/base64.h"

namespace peers {

namespace {

int bindUdp(const std::string& ip, int port, bool labAddresses, net::Error& err) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    err = {net::ErrKind::Invalid, "not an IPv4 address: " + ip};
    return -1;
  }
  // Only loopback: the responder is a test peer and must never face a real network
  // (other addresses only inside a network namespace a test made).
  if (!labAddresses && (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
    err = {net::ErrKind::Invalid, "not a loopback address: " + ip};
    return -1;
  }
  // Non-blocking, because a datagram that poll announced can still be dropped before it is read,
  // and serve must not hang in recvfrom.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = net::errnoError(errno, "socket");
    return -1;
  }
  // Must be set before bind, or a second responder could not share the broadcast address and port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    err = net::errnoError(errno, "bind " + ip + ":" + std::to_string(port));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

net::Error DiscoveryResponder::start(const std::string& boxIp, int port,
                                     const std::string& broadcastIp) {
  net::Error err;
  ownFd_ = bindUdp(boxIp, port, labAddresses_, err);
  if (err) return err;
  if (!broadcastIp.empty()) {
    recvFd_ = bindUdp(broadcastIp, port, labAddresses_, err);
    if (err) {
      ::close(ownFd_);
      ownFd_ = -1;
      return err;
    }
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    err = net::errnoError(errno, "eventfd");
    ::close(ownFd_);
    if (recvFd_ >= 0) ::close(recvFd_);
    ownFd_ = recvFd_ = -1;
    return err;
  }
  // Set only after every step succeeded, so stop does nothing after a failed start, which has
  // closed its own descriptors.
  started_ = true;
  tasks_.spawn([this] { serve(); });
  return {};
}

void DiscoveryResponder::stop() {
  if (!started_) return;
  started_ = false;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof(one));
  tasks_.join();
  for (int* fd : {&ownFd_, &recvFd_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void DiscoveryResponder::setAnswer(Json answer) {
  std::lock_guard<std::mutex> lk(mu_);
  answer_ = std::move(answer);
  // The latest setter wins: a raw answer left in place would keep hiding the JSON one.
  rawAnswer_.reset();
}

void DiscoveryResponder::setRawAnswer(std::string bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  rawAnswer_ = std::move(bytes);
}

bool DiscoveryResponder::waitProbes(int n, net::TimePoint deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  auto enough = [&] { return probes_.load() >= n; };
  if (deadline == net::kNoDeadline) {
    probeCv_.wait(lk, enough);
    return true;
  }
  return probeCv_.wait_until(lk, deadline, enough);
}

void DiscoveryResponder::serve() {
  char buf[2048];
  for (;;) {
    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {ownFd_, POLLIN, 0}, {recvFd_, POLLIN, 0}};
    // Without a broadcast socket the last entry, holding -1, is left out.
    int nfds = recvFd_ >= 0 ? 3 : 2;
    if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (int i = 1; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t got =
          ::recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (got < 0) continue;
      onDatagram(std::string(buf, static_cast<size_t>(got)), &from, fromLen);
    }
  }
}

void DiscoveryResponder::onDatagram(const std::string& payload, const void* from,
                                    unsigned fromLen) {
  std::string decoded;
  Json probe;
  if (support::base64Decode(payload, decoded)) {
    probe = Json::parse(decoded, nullptr, /*allow_exceptions=*/false);
  }
  // Bad Base64 leaves probe null and bad JSON gives a discarded value; neither is an object. A
  // missing "cmd" compares as null and is ignored too.
  if (!probe.is_object() || probe.value("cmd", Json()) != "Ping") {
    ++ignored_;
    return;
  }
  std::string reply;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reply = rawAnswer_ ? *rawAnswer_ : support::base64Encode(answer_.dump());
    // Counting under the lock keeps waitProbes from missing the wake-up between its check and its
    // sleep. It happens before the send, so answers() may still lag when a waiter wakes.
    ++probes_;
  }
  probeCv_.notify_all();
  if (::sendto(ownFd_, reply.data(), reply.size(), 0, static_cast<const sockaddr*>(from),
               static_cast<socklen_t>(fromLen)) >= 0) {
    ++answers_;
  }
}

}  // namespace peers
