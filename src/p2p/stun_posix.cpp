// The local interface addresses of the STUN check on POSIX systems: getifaddrs().
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "p2p/stun.h"

namespace p2p::stun {

bool isLocalInterfaceIp(const std::string& ip) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = head; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf,
                sizeof(buf));
      found = ip == buf;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof(buf));
      found = ip == buf;
    }
  }
  freeifaddrs(head);
  return found;
}

}  // namespace p2p::stun
