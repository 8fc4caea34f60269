/*
 * Plays the box in a direct-path exchange. acceptLoop() starts a serve() task per control
 * connection, which reads the agent's line, finds a UDP port and public address, records the
 * exchange, answers, and then punches. In Quic mode handOver() afterwards binds the same port
 * again and starts a peer process on it. Results go into exchanges_ under mu_, and cv_ wakes
 * waitPunches(). Stopping goes from listener to tasks to processes to output threads, as each
 * stage can still create work for the next.
 */
#include "tools/peers/p2p_box.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/broker.h"
#include "net/udp.h"
#include "p2p/public_ip.h"
#include "p2p/punch.h"

namespace peers {

net::Error P2PBox::start(const std::string& controlAddr) {
  net::Error err;
  listener_ = net::TcpListener::listen(controlAddr, err);
  if (!listener_) return err;
  tasks_.spawn([this] { acceptLoop(); });
  return {};
}

void P2PBox::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    // acceptLoop() and handOver() test this flag under the same lock before they add to live_ and
    // peers_, so neither list grows once it is set.
    stopped_ = true;
    if (listener_) listener_->close();
    for (auto& c : live_) c->close();
  }
  // Punches in progress were given this event, and the join below waits for them.
  stop_.set();
  tasks_.join();
  std::vector<int> peers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    peers.swap(peers_);
  }
  for (int pid : peers) {
    ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the killed process so that it does not stay a zombie; a signal may interrupt the
    // wait, which is then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Their output ends with them.
  std::vector<std::thread> forwarders;
  {
    std::lock_guard<std::mutex> lk(mu_);
    forwarders.swap(forwarders_);
  }
  // Joined after the kills, because each thread reads until its peer's end of the pipe is closed.
  for (auto& t : forwarders) t.join();
}

// Returns the peer's process id, or -1 if none is running. err may be set together with a real id:
// the peer started but did not report in time. It then stays in peers_ for stop() to end.
int P2PBox::handOver(const std::string& localAddr, std::string& err) {
  sockaddr_storage sa{};
  unsigned len = 0;
  if (!net::parseSockaddr(localAddr, sa, len)) {
    err = "bad local address " + localAddr;
    return -1;
  }
  int fd = -1;
  // The socket has to be created inside the namespace callback. The resulting descriptor keeps
  // that namespace and can be used from here on by this thread.
  auto bindAgain = [&] {
    fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  };
  if (opts_.inUdpNamespace)
    opts_.inUdpNamespace(bindAgain);
  else
    bindAgain();
  if (fd < 0) {
    err = std::string("cannot bind ") + localAddr + " again: " + std::strerror(errno);
    return -1;
  }
  // Above the standard descriptors, so that the child's dup2 to 3 always clears
  // close-on-exec.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  // The peer's report lines come through a pipe, so that we see its "listening" line.
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. A stray copy of the
  // write end would keep the reader from seeing the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    err = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(high);
    return -1;
  }
  std::vector<std::string> args = {opts_.quicPeerPath,
                                   "-quic-fd",
                                   "3",
                                   "-alpn",
                                   opts_.alpnToken,
                                   "-answer",
                                   std::to_string(opts_.answerByte)};
  args.insert(args.end(), opts_.quicPeerArgs.begin(), opts_.quicPeerArgs.end());
  // argv points into the strings of args, so args must be complete by now and must outlive the
  // posix_spawn() call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Runs in the child: descriptor 3 becomes the UDP socket, matching the "-quic-fd 3" argument,
  // and standard output becomes the pipe.
  posix_spawn_file_actions_adddup2(&fa, high, 3);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(high);
  ::close(out[1]);
  // posix_spawn() returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(out[0]);
    err = "cannot start " + opts_.quicPeerPath + ": " + std::strerror(rc);
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // stop() has begun meanwhile, so the new process is ended here instead of being waited on for
    // its report.
    if (stopped_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(out[0]);
      return -1;
    }
    peers_.push_back(pid);
  }
  // A spawned child starts with a copy of every descriptor of this process, among them
  // the sockets other threads (a test's agent side) have just closed, and holds them
  // until its exec has closed them: their ports stay bound until then. The hand-over
  // ends when the peer reports that it listens on the port, long after its exec.
  if (!waitForLine(out[0], "listening ", std::chrono::seconds(60)))
    err = "the Go peer did not report listening on " + localAddr;
  // Its further lines go to our standard error, next to the test's own output.
  std::lock_guard<std::mutex> lk(mu_);
  // Starts after waitForLine() has finished, so the pipe has one reader at a time. The thread owns
  // the descriptor, and its steady reading keeps the peer from blocking on a full pipe.
  forwarders_.emplace_back([fd = out[0]] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)!::write(2, buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  return pid;
}

bool P2PBox::waitForLine(int fd, const std::string& prefix, std::chrono::milliseconds limit) {
  const net::TimePoint deadline = net::deadlineAfter(limit);
  std::string pending;
  char c = 0;
  for (;;) {
    // Recomputed on each pass, so a peer that keeps printing other lines cannot stretch the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // One byte at a time, so that nothing after the matching line is consumed; the rest is left
    // for the forwarding thread.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending += c;
    if (c != '\n') continue;
    (void)!::write(2, pending.data(), pending.size());
    // Matches at the start of the line alone: "listening x" counts, "now listening x" does not.
    if (pending.rfind(prefix, 0) == 0) return true;
    pending.clear();
  }
}

std::string P2PBox::controlAddr() const { return listener_ ? listener_->addr() : ""; }

std::vector<P2PBox::Exchange> P2PBox::exchanges() {
  std::lock_guard<std::mutex> lk(mu_);
  return exchanges_;
}

bool P2PBox::waitPunches(size_t n, net::Duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts punches since the box was created, not since this call, so n is a running total. False
  // means the time ran out first.
  return cv_.wait_for(lk, timeout, [&] { return punchesDone_ >= n; });
}

void P2PBox::acceptLoop() {
  for (;;) {
    net::DialResult r = listener_->accept();
    if (r.err) return;
    net::ConnPtr c = r.conn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // A connection accepted while stop() runs is closed either here or by stop() through live_.
      if (stopped_) {
        c->close();
        return;
      }
      live_.push_back(c);
    }
    tasks_.spawn([this, c] { serve(c); });
  }
}

void P2PBox::serve(net::ConnPtr c) {
  core::LineResult line = core::recvJSONRawWithTimeout(*c, std::chrono::seconds(10));
  if (line.err) {
    c->close();
    return;
  }
  std::string agentAddr;
  try {
    // Text that is not a JSON object, or a pubAddr that is not a string, throws and leaves
    // agentAddr empty. The exchange is still recorded and answered.
    agentAddr = nlohmann::json::parse(line.line).value("pubAddr", "");
  } catch (const std::exception&) {
  }

  // The UDP side: a port of our own, and its public address.
  std::string localAddr, pubAddr;
  // The socket is opened to obtain a port and closed again, because the later steps bind that port
  // themselves. If listening or STUN fails, pubAddr stays empty, which is answered as such and
  // ends the exchange before the punch.
  auto prepareUdp = [&] {
    net::Error err;
    auto sock = net::UdpSocket::listen(net::joinHostPort(opts_.udpIp, opts_.udpPort), err, true);
    if (!sock) return;
    int port = sock->port();
    localAddr = sock->localAddr();
    sock->close();
    if (opts_.stunServers.empty()) {
      pubAddr = localAddr;
      return;
    }
    p2p::StunOptions so;
    so.servers = opts_.stunServers;
    so.drain = std::chrono::milliseconds(0);
    p2p::PublicIPResult r = p2p::GetPublicIP(port, false, so);
    if (!r.err) {
      localAddr = r.localAddr;
      pubAddr = r.publicAddr;
    }
  };
  if (opts_.inUdpNamespace)
    opts_.inUdpNamespace(prepareUdp);
  else
    prepareUdp();

  // The ordered type writes pubAddr before natType; the plain json type would sort the keys.
  nlohmann::ordered_json answer;
  answer["pubAddr"] = pubAddr;
  answer["natType"] = opts_.natType;
  Exchange ex;
  ex.agentLine = line.line;
  ex.answerLine = answer.dump();
  ex.localAddr = localAddr;
  size_t index;
  {
    std::lock_guard<std::mutex> lk(mu_);
    exchanges_.push_back(ex);
    // An index and not a reference, since another serve() may append and move the vector's
    // elements.
    index = exchanges_.size() - 1;
  }
  // Sent after the exchange is recorded, so a test that has seen the answer also finds it in
  // exchanges().
  net::Error werr = net::writeAll(*c, ex.answerLine + "\n");
  c->close();
  // Exchanges that end here do not raise punchesDone_, so waitPunches() must not be asked to count
  // them.
  if (werr || pubAddr.empty() || opts_.mode == P2PBoxOptions::Mode::Silent) return;

  net::Error perr;
  auto punch = [&] { perr = p2p::UDPPunch(stop_, localAddr, agentAddr, opts_.punchLimit); };
  if (opts_.inUdpNamespace)
    opts_.inUdpNamespace(punch);
  else
    punch();
  int pid = -1;
  std::string herr;
  if (!perr && opts_.mode == P2PBoxOptions::Mode::Quic) pid = handOver(localAddr, herr);
  {
    std::lock_guard<std::mutex> lk(mu_);
    exchanges_[index].punched = true;
    exchanges_[index].punchError = perr ? perr.text : herr;
    exchanges_[index].quicPeerPid = pid;
    // Raised under the same lock as the result fields, so whoever waitPunches() wakes finds them
    // filled in.
    ++punchesDone_;
  }
  cv_.notify_all();
}

}  // namespace peers
