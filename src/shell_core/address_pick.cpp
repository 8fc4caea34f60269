#include "shell_core/address_pick.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "net/socket.h"
#include "net/sync.h"
#include "support/logger.h"

namespace shell {

namespace {

constexpr uint32_t kFirstDeviceIp = (127u << 24) | (8u << 16) | (8u << 8) | 1u;  // 127.8.8.1
constexpr uint32_t kDeviceIpEnd = (127u << 24) | (8u << 16) | (9u << 8) | 254u;  // 127.8.9.254
constexpr const char* kFallbackIp = "127.0.0.1";
constexpr auto kProbeLimit = std::chrono::seconds(2);

std::string ipText(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
         std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool IsAddrAvailable(const std::string& addr) {
  net::Error err;
  auto l = net::TcpListener::listen(addr, err, /*ipv4Only=*/true);
  if (!l) return false;
  l->close();
  return true;
}

bool IsAddrConnectable(const std::string& addr) {
  net::Error err;
  auto l = net::TcpListener::listen(addr, err, /*ipv4Only=*/true);
  if (!l) return false;

  // Room for one report, so the worker never blocks on it.
  net::BoundedQueue<bool> accepted(1);
  std::thread worker([&] {
    auto r = l->accept();
    if (r.conn) r.conn->close();
    accepted.push(!r.err && r.conn != nullptr);
  });

  bool ok = false;
  auto d = net::dialTcp(addr, net::Clock::now() + kProbeLimit);
  if (d.conn) {
    d.conn->close();
    auto got = accepted.pop(net::Clock::now() + kProbeLimit);
    ok = got.has_value() && *got;
  }
  // Must come before the join: after a failed dial, accept may have nothing to return and the join
  // would wait for good. The join in turn keeps l and accepted alive while the worker uses them.
  l->close();  // also ends a worker still waiting in accept
  worker.join();
  return ok;
}

bool isAllPortAvailable(const std::string& ip, const std::vector<int>& ports) {
  // With no ports the loop body does not run and the answer is true.
  for (int port : ports) {
    if (!IsAddrAvailable(logx::format("%s:%d", {ip, port}))) return false;
  }
  return true;
}

std::string PickOneValidIP(const std::vector<int>& ports, const std::vector<std::string>& used) {
  bool rangeUsable =
      !ports.empty() && IsAddrConnectable(ipText(kFirstDeviceIp) + ":" + std::to_string(ports[0]));
  if (!rangeUsable) {
    logx::print(
        "PickOneValidIP: 127.8.8.x loopback dial failed (StrongHostModel?), will fallback to "
        "127.0.0.1");
  } else {
    for (uint32_t ip = kFirstDeviceIp; ip < kDeviceIpEnd; ++ip) {
      std::string text = ipText(ip);
      if (contains(used, text)) continue;
      if (isAllPortAvailable(text, ports)) return text;
    }
  }
  // Reached when the range could not be dialled or ports is empty, and also when the walk found
  // nothing.
  if (contains(used, kFallbackIp)) return "";
  if (isAllPortAvailable(kFallbackIp, ports)) {
    logx::print("PickOneValidIP: using fallback 127.0.0.1");
    return kFallbackIp;
  }
  return "";
}

int PickOneValidPort(int first, int last) {
  for (int port = first; port <= last; ++port) {
    if (isAllPortAvailable("0.0.0.0", {port})) return port;
  }
  return 0;
}

}  // namespace shell
