// The networks of the machine on Windows: the IPv4 unicast addresses of the adapters
// that are up (GetAdaptersAddresses), each with its prefix as the mask. An interface
// is named by its friendly name ("Ethernet", "Wi-Fi"), as the settings list them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "box/discovery.h"
#include "platform/windows_text.h"

namespace box {

std::vector<Iface> GetIfaceList() {
  std::vector<Iface> out;
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET || u->OnLinkPrefixLength > 32) continue;
      Iface f;
      std::memcpy(f.IpNet.IP.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      const uint32_t mask =
          u->OnLinkPrefixLength == 0 ? 0 : ~uint32_t{0} << (32 - u->OnLinkPrefixLength);
      for (int i = 0; i < 4; ++i) {
        f.IpNet.Mask[i] = static_cast<uint8_t>(mask >> (24 - 8 * i));
        f.boardcastIpv4[i] = f.IpNet.IP[i] | static_cast<uint8_t>(~f.IpNet.Mask[i]);
      }
      f.name = a->FriendlyName ? platform::win::utf8(a->FriendlyName) : "";
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace box
