// The networks of the machine on Linux and other POSIX systems: getifaddrs().
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "box/discovery.h"

namespace box {

namespace {

// The 4 bytes of an IPv4 address, from its own form or the IPv4-mapped IPv6 form.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const sockaddr* sa) {
  std::array<uint8_t, 4> out{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(a6)) return std::nullopt;
    std::memcpy(out.data(), a6->s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

// A mask in either family: the last 4 bytes of an IPv6 mask go with a mapped address.
std::optional<std::array<uint8_t, 4>> maskBytes(const sockaddr* sa) {
  std::array<uint8_t, 4> out{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(out.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Iface> ifaceListFrom(IfaddrsGetFn get, IfaddrsFreeFn release) {
  std::vector<Iface> out;
  ifaddrs* head = nullptr;
  if (get(&head) != 0) return out;
  for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    auto ip = ipv4Bytes(a->ifa_addr);
    auto mask = maskBytes(a->ifa_netmask);
    if (!ip || !mask) continue;  // IPv6 networks are not probed
    Iface f;
    f.IpNet.IP = *ip;
    f.IpNet.Mask = *mask;
    for (int i = 0; i < 4; ++i) f.boardcastIpv4[i] = (*ip)[i] | static_cast<uint8_t>(~(*mask)[i]);
    f.name = a->ifa_name ? a->ifa_name : "";
    out.push_back(f);
  }
  release(head);
  return out;
}

std::vector<Iface> GetIfaceList() { return ifaceListFrom(::getifaddrs, ::freeifaddrs); }

}  // namespace box
