// The network watcher on Windows: the IP Helper's notifications of interfaces
// (NotifyIpInterfaceChange), unicast addresses (NotifyUnicastIpAddressChange) and
// routes (NotifyRouteChange2) of both families. The system calls them on threads of
// its own; they only hand a description of the change to the watching thread, which
// collects changes close together and reports them. Parameter updates of an existing
// interface, address or route (metrics, lifetimes) are refreshes, not changes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
// winsock2.h before windows.h; the IP Helper headers after both.
#include <windows.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <condition_variable>
#include <mutex>

#include "platform/net_watch.h"
#include "platform/windows_text.h"

namespace platform {

namespace {

// What the system's callbacks hand to the watching thread.
struct ChangeQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pending;
  bool stopping = false;

  void add(std::string what) {
    {
      std::lock_guard<std::mutex> lock(mu);
      pending.push_back(std::move(what));
    }
    cv.notify_one();
  }
};

std::string addressText(const SOCKADDR_INET& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.si_family == AF_INET) {
    ::inet_ntop(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
  } else if (a.si_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string interfaceText(NET_IFINDEX index) { return "interface " + std::to_string(index); }

// Added or removed; nothing for a parameter update or the initial notification.
const char* kindText(MIB_NOTIFICATION_TYPE type) {
  switch (type) {
    case MibAddInstance:
      return "added";
    case MibDeleteInstance:
      return "removed";
    default:
      return nullptr;
  }
}

void CALLBACK onInterface(PVOID ctx, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  const char* kind = kindText(type);
  if (!kind || !row) return;
  static_cast<ChangeQueue*>(ctx)->add(
      std::string(row->Family == AF_INET6 ? "IPv6 " : "IPv4 ") + interfaceText(row->InterfaceIndex) +
      " " + kind);
}

void CALLBACK onAddress(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  const char* kind = kindText(type);
  if (!kind || !row) return;
  static_cast<ChangeQueue*>(ctx)->add(
      std::string("address ") + kind + " " + addressText(row->Address) + "/" +
      std::to_string(row->OnLinkPrefixLength) + " on " + interfaceText(row->InterfaceIndex));
}

void CALLBACK onRoute(PVOID ctx, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
  const char* kind = kindText(type);
  if (!kind || !row) return;
  const IP_ADDRESS_PREFIX& dst = row->DestinationPrefix;
  std::string text = dst.PrefixLength == 0
                         ? std::string("default")
                         : addressText(dst.Prefix) + "/" + std::to_string(dst.PrefixLength);
  std::string via = addressText(row->NextHop);
  if (!via.empty() && via != "0.0.0.0" && via != "::") text += " via " + via;
  static_cast<ChangeQueue*>(ctx)->add(std::string("route ") + kind + " " + text +
                                                 " on " + interfaceText(row->InterfaceIndex));
}

// Ends a registration; the call waits for callbacks that are running.
void cancel(HANDLE& h) {
  if (h) ::CancelMibChangeNotify2(h);
  h = nullptr;
}

}  // namespace

struct NetworkWatcher::Native {
  ChangeQueue queue;
  HANDLE interfaces = nullptr, addresses = nullptr, routes = nullptr;
};

NetworkWatcher::NetworkWatcher(Callback onChange, std::chrono::milliseconds quiet,
                               std::chrono::milliseconds maxDelay)
    : onChange_(std::move(onChange)), debounce_(quiet, maxDelay) {}

NetworkWatcher::~NetworkWatcher() { stop(); }

bool NetworkWatcher::start(std::string& err) {
  if (running_) return true;
  auto native = std::make_unique<Native>();
  DWORD code = ::NotifyIpInterfaceChange(AF_UNSPEC, onInterface, &native->queue, FALSE,
                                         &native->interfaces);
  if (code != NO_ERROR) {
    err = win::errorText("NotifyIpInterfaceChange", code);
    return false;
  }
  code = ::NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, &native->queue, FALSE,
                                        &native->addresses);
  if (code == NO_ERROR)
    code = ::NotifyRouteChange2(AF_UNSPEC, onRoute, &native->queue, FALSE, &native->routes);
  if (code != NO_ERROR) {
    err = win::errorText(native->addresses ? "NotifyRouteChange2" : "NotifyUnicastIpAddressChange",
                         code);
    cancel(native->routes);
    cancel(native->addresses);
    cancel(native->interfaces);
    return false;
  }
  native_ = std::move(native);
  running_ = true;
  thread_ = std::thread([this] { run(); });
  return true;
}

void NetworkWatcher::stop() {
  if (!native_) return;
  // No callback runs once the registrations are cancelled.
  cancel(native_->routes);
  cancel(native_->addresses);
  cancel(native_->interfaces);
  {
    std::lock_guard<std::mutex> lock(native_->queue.mu);
    native_->queue.stopping = true;
  }
  native_->queue.cv.notify_one();
  if (thread_.joinable()) thread_.join();
  running_ = false;
  native_.reset();
}

void NetworkWatcher::run() {
  ChangeQueue& n = native_->queue;
  std::unique_lock<std::mutex> lock(n.mu);
  for (;;) {
    auto ready = [&n] { return n.stopping || !n.pending.empty(); };
    if (auto due = debounce_.due()) {
      n.cv.wait_until(lock, *due, ready);
    } else {
      n.cv.wait(lock, ready);
    }
    if (n.stopping) return;
    const auto now = ChangeDebouncer::Clock::now();
    for (const auto& c : n.pending) debounce_.note(now, c);
    n.pending.clear();
    if (auto due = debounce_.due(); due && now >= *due) {
      std::string what = debounce_.take();
      lock.unlock();
      if (onChange_) onChange_(what);
      lock.lock();
    }
  }
}

}  // namespace platform
