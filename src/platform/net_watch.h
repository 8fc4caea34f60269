#pragma once
// Tells when the machine's network changes: an IPv4 or IPv6 address or route appears
// or goes (a cable, a Wi-Fi network, a VPN, a DHCP lease, the resume from system sleep
// all show up this way). Linux: a netlink route socket; Windows: the IP Helper's
// interface and address notifications. Refreshes of what is already
// there (address lifetimes, router advertisements) are not changes.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// Collects changes that arrive close together and tells when to report them: once
// `quiet` has passed without a new change, or `maxDelay` after the first one, whichever
// comes first. Pure logic on the times it is given.
class ChangeDebouncer {
 public:
  using Clock = std::chrono::steady_clock;
  ChangeDebouncer(std::chrono::milliseconds quiet, std::chrono::milliseconds maxDelay)
      : quiet_(quiet), maxDelay_(maxDelay) {}
  void note(Clock::time_point at, const std::string& what);
  // When the collected changes are due; nothing when none are waiting.
  std::optional<Clock::time_point> due() const;
  // The collected changes as one text ("a; b; c", at most 8 named), cleared.
  std::string take();

 private:
  std::chrono::milliseconds quiet_, maxDelay_;
  std::optional<Clock::time_point> first_, last_;
  std::vector<std::string> changes_;
  size_t count_ = 0;
};

class NetworkWatcher {
 public:
  using Callback = std::function<void(const std::string& changes)>;
  explicit NetworkWatcher(Callback onChange,
                          std::chrono::milliseconds quiet = std::chrono::milliseconds(1000),
                          std::chrono::milliseconds maxDelay = std::chrono::milliseconds(5000));
  ~NetworkWatcher();  // stop()
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  // Opens the socket in the calling thread's network namespace, reads the current
  // addresses and routes, and starts the watching thread, which calls onChange with a
  // description of the changes ("address added 10.0.1.2/24 on eth0; route removed
  // default via 10.0.1.1 on eth0"). False with err when the socket cannot be used.
  bool start(std::string& err);
  void stop();

 private:
  void run();
  // Reads what waits on the socket; true when the set of addresses or routes changed,
  // with the changes noted.
  bool readMessages(bool counting, std::vector<std::string>& changes);
  bool dump(int type, std::string& err);
  // Applies one netlink message to the known sets; a description when it changed them.
  std::optional<std::string> apply(const void* msg);

  Callback onChange_;
  ChangeDebouncer debounce_;
  int fd_ = -1;
  int wakeFd_ = -1;
  unsigned seq_ = 0;
  std::set<std::string> addresses_, routes_;
  std::thread thread_;
  std::atomic<bool> running_{false};
#ifdef _WIN32
  // The notification handles and the changes the system's callbacks hand over.
  struct Native;
  std::unique_ptr<Native> native_;
#endif
};

}  // namespace platform
