#pragma once
// Free loopback addresses and ports for the controller's new device entries: the
// address a new entry's listeners take (127.8.8.1 and up) and its web port. Each probe
// opens a listener and closes it at once; nothing is kept, so every function may run
// on any thread.
#include <string>
#include <vector>

namespace shell {

// True when a TCP listener (IPv4) can be opened on "ip:port"; it is closed at once.
bool IsAddrAvailable(const std::string& addr);

// True when "ip:port" can be listened on, dialled, and the dialled connection is
// accepted. Takes at most about 4 seconds (2 s dial plus 2 s accept wait).
bool IsAddrConnectable(const std::string& addr);

// True when IsAddrAvailable holds for ip with every port; stops at the first failure.
bool isAllPortAvailable(const std::string& ip, const std::vector<int>& ports);

// A loopback address for a new device: the first address from 127.8.8.1 up to
// 127.8.9.253 that is not in used and on which all ports are free; 127.0.0.1 when
// the 127.8.8.x range cannot be dialled; empty when nothing fits.
std::string PickOneValidIP(const std::vector<int>& ports, const std::vector<std::string>& used);

// The first port in [first, last] that can be listened on at 0.0.0.0, or 0.
int PickOneValidPort(int first, int last);

}  // namespace shell
