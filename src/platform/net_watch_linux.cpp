// The network watcher on Linux: a netlink route socket subscribed to the address and
// route groups of both families. The addresses and routes it has seen are kept as
// sets, so a message that only refreshes an entry (a lifetime, a router
// advertisement) changes nothing.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net_watch.h"

namespace platform {

// ---- NetworkWatcher -------------------------------------------------------------------

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// A read buffer on the heap, for the length of one read: as a thread_local it would be
// part of every thread of the process (static thread storage is set up, and zeroed, for
// each thread the process starts, a copy thread of a forwarded connection too).
std::unique_ptr<nlmsghdr[]> readBuffer() {
  // An array of nlmsghdr gives the alignment the message headers need. The memory is left unset,
  // so only the bytes recv reports may be read.
  return std::make_unique_for_overwrite<nlmsghdr[]>(kReadBuffer / sizeof(nlmsghdr));
}

// data must point to 4 bytes for AF_INET and 16 for AF_INET6. When inet_ntop fails, the zeroed
// buffer gives an empty text.
std::string ipText(int family, const void* data) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, data, buf, sizeof buf);
  return buf;
}

std::string ifName(int index) {
  char buf[IF_NAMESIZE] = {};
  // The lookup fails once the interface is gone, as it can be when its removal is read; index 5
  // then gives "interface 5".
  if (index > 0 && if_indextoname(static_cast<unsigned>(index), buf)) return buf;
  return "interface " + std::to_string(index);
}

// Reads errno, so it must come straight after the call that failed.
std::string sysError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

NetworkWatcher::NetworkWatcher(Callback onChange, std::chrono::milliseconds quiet,
                               std::chrono::milliseconds maxDelay)
    : onChange_(std::move(onChange)), debounce_(quiet, maxDelay) {}

NetworkWatcher::~NetworkWatcher() { stop(); }

bool NetworkWatcher::start(std::string& err) {
  if (running_) return true;
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    err = sysError("netlink socket");
    return false;
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  // Room for bursts of messages. The results of both setsockopt calls are not checked: the kernel
  // may grant less, and an overflow shows up as ENOBUFS in readMessages.
  int rcvbuf = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{2, 0};  // a dump that never ends must not hold the start
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Binding subscribes to the groups before the dumps ask for the present state, so a change made
  // during a dump still reaches this socket. The dumps run one after the other because a netlink
  // socket handles one at a time; dump returns true only once its end was read.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = sysError("netlink bind");
  } else if (dump(RTM_GETADDR, err) && dump(RTM_GETROUTE, err)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) err = sysError("eventfd");
  }
  // One test covers a failed bind, dump or eventfd: wakeFd_ is -1 on entry, from its initializer
  // or from stop, and only a successful eventfd changes that.
  if (wakeFd_ < 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Set before the thread starts, since run leaves its loop when it reads false.
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

// May be called again or without a start. It must not be called from onChange_, which runs on the
// very thread joined here.
void NetworkWatcher::stop() {
  if (thread_.joinable()) {
    running_ = false;
    // run may be in a poll without a time limit, where it would not see running_ change; the write
    // wakes it. The descriptors are closed only after the join because the thread polls them until
    // then.
    uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
      // The eventfd cannot be full after one write; nothing else to do.
    }
    thread_.join();
  }
  running_ = false;
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

bool NetworkWatcher::dump(int type, std::string& err) {
  struct {
    nlmsghdr h;
    union {
      ifaddrmsg ifa;
      rtmsg rt;
    } body;
  } req{};
  // The length depends on the kind of dump: 16 + 8 = 24 bytes for addresses, 16 + 12 = 28 for
  // routes. The family stays 0 (AF_UNSPEC), which asks for both IPv4 and IPv6.
  req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(rtmsg));
  req.h.nlmsg_type = static_cast<uint16_t>(type);
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A new number for each dump, so that the end or error message of another request does not end
  // this one.
  req.h.nlmsg_seq = ++seq_;
  const unsigned seq = seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    err = sysError("netlink dump request");
    return false;
  }
  std::unique_ptr<nlmsghdr[]> mem = readBuffer();
  char* buf = reinterpret_cast<char*>(mem.get());
  for (;;) {
    ssize_t n = ::recv(fd_, buf, kReadBuffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Also reached when nothing arrives for the 2 s set in start: recv then fails with EAGAIN.
      err = sysError("netlink dump");
      return false;
    }
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq == seq && h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_seq == seq && h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends the error as a negative errno, so -EPERM becomes the text of EPERM.
        err = std::string("netlink dump: ") + std::strerror(-e->error);
        return false;
      }
      apply(h);  // the dump's answers and any news in between: what is there now
    }
  }
}

// Reads until the socket is empty and never waits in its own recv. With counting false the
// messages still update the sets but are not reported.
bool NetworkWatcher::readMessages(bool counting, std::vector<std::string>& changes) {
  std::unique_ptr<nlmsghdr[]> mem = readBuffer();
  char* buf = reinterpret_cast<char*>(mem.get());
  bool changed = false;
  for (;;) {
    ssize_t n = ::recv(fd_, buf, kReadBuffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // Messages were lost: learn the sets again and count it as a change.
        addresses_.clear();
        routes_.clear();
        std::string err;
        if (dump(RTM_GETADDR, err)) dump(RTM_GETROUTE, err);
        changes.push_back("netlink messages lost");
        changed = true;
        continue;
      }
      return changed;  // EAGAIN: all read
    }
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      std::optional<std::string> c = apply(h);
      if (c && counting) {
        changes.push_back(*c);
        changed = true;
      }
    }
  }
}

std::optional<std::string> NetworkWatcher::apply(const void* msg) {
  const auto* h = static_cast<const nlmsghdr*>(msg);
  const uint16_t type = h->nlmsg_type;
  if (type == RTM_NEWADDR || type == RTM_DELADDR) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return std::nullopt;
    const void* local = nullptr;
    const void* address = nullptr;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL this host's, so
    // IFA_LOCAL goes first. IPv6 addresses usually carry IFA_ADDRESS alone.
    const void* ip = local ? local : address;
    if (!ip) return std::nullopt;
    const std::string text = ipText(ifa->ifa_family, ip) + "/" + std::to_string(ifa->ifa_prefixlen);
    const std::string key = std::to_string(ifa->ifa_index) + " " + text;
    const bool added = type == RTM_NEWADDR;
    if (added ? !addresses_.insert(key).second : addresses_.erase(key) == 0) return std::nullopt;
    return std::string(added ? "address added " : "address removed ") + text + " on " +
           ifName(static_cast<int>(ifa->ifa_index));
  }
  if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return std::nullopt;
    if (rt->rtm_flags & RTM_F_CLONED) return std::nullopt;  // cache entries
    if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_UNREACHABLE &&
        rt->rtm_type != RTN_BLACKHOLE && rt->rtm_type != RTN_PROHIBIT)
      return std::nullopt;  // local, broadcast and multicast entries follow the addresses
    uint32_t table = rt->rtm_table;
    std::string dst, gateway;
    int oif = 0;
    uint32_t priority = 0;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_TABLE:
          // rtm_table has only 8 bits; a table number such as 1000 comes in full only in this
          // attribute.
          std::memcpy(&table, RTA_DATA(a), sizeof table);
          break;
        case RTA_DST:
          dst = ipText(rt->rtm_family, RTA_DATA(a));
          break;
        case RTA_GATEWAY:
          gateway = ipText(rt->rtm_family, RTA_DATA(a));
          break;
        case RTA_OIF:
          std::memcpy(&oif, RTA_DATA(a), sizeof oif);
          break;
        case RTA_PRIORITY:
          std::memcpy(&priority, RTA_DATA(a), sizeof priority);
          break;
        default:
          break;
      }
    }
    // Tested after the loop, because RTA_TABLE may have replaced the number from the header.
    if (table == RT_TABLE_LOCAL) return std::nullopt;
    std::string text = dst.empty() && rt->rtm_dst_len == 0
                           ? std::string("default")
                           : dst + "/" + std::to_string(rt->rtm_dst_len);
    if (!gateway.empty()) text += " via " + gateway;
    if (oif > 0) text += " on " + ifName(oif);
    // The family keeps the IPv4 and IPv6 "default" apart, and the priority keeps apart two
    // otherwise equal routes with metrics 100 and 600. Without them, removing one would take away
    // the entry of the other.
    const std::string key = std::to_string(rt->rtm_family) + " " + std::to_string(table) + " " +
                            text + " " + std::to_string(oif) + " " + std::to_string(priority);
    const bool added = type == RTM_NEWROUTE;
    if (added ? !routes_.insert(key).second : routes_.erase(key) == 0) return std::nullopt;
    return std::string(added ? "route added " : "route removed ") + text;
  }
  return std::nullopt;
}

void NetworkWatcher::run() {
  while (running_) {
    // With no changes waiting, poll sleeps until a message or stop arrives.
    int timeout = -1;
    if (auto due = debounce_.due()) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and make the loop
      // spin until the time is reached. The lower bound of 0 matters too, since poll takes a
      // negative timeout as no limit.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - ChangeDebouncer::Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    // A stop ends the loop at once; changes still waiting in debounce_ are not reported.
    if (fds[1].revents) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::vector<std::string> changes;
      readMessages(true, changes);
      const auto now = ChangeDebouncer::Clock::now();
      for (const auto& c : changes) debounce_.note(now, c);
    }
    // Asked again because the changes just noted may have moved the time. onChange_ runs on this
    // thread, so while it works new messages wait in the socket's buffer.
    if (auto due = debounce_.due(); due && ChangeDebouncer::Clock::now() >= *due) {
      std::string what = debounce_.take();
      if (onChange_) onChange_(what);
    }
  }
}

}  // namespace platform
