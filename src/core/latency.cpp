// The latency probe: an HTTP request to the device's own web-port mapping, carried
// to the box by the forwarding like any printer tool's request.
#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/device.h"
#include "support/logger.h"

namespace core {

namespace {

constexpr auto kProbeIdleClose = std::chrono::seconds(120);
// How often the sweeper looks at the clock while a kept connection waits. The clock may
// be a test's, which moves without waking anybody.
constexpr auto kSweepTick = std::chrono::milliseconds(500);

// One probe client for the process: at most one idle connection in all, closed once it
// has been idle for 120 seconds. Each probe borrows a transfer handle; the handle keeps
// its connection when it goes back to the (one-place) idle slot, otherwise it is closed.
// The idle connection is a forwarded local connection that holds a relayed connection
// and counts as active on its device, so it is closed for real (the handle is cleaned
// up), not merely kept from reuse: a sweeper task does that on the clock of the device
// that left it.
class ProbeClient {
 public:
  ~ProbeClient() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    if (idle_) curl_easy_cleanup(idle_);
  }

  CURL* borrow() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (idle_) return takeIdleLocked();
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* h = curl_easy_init();
    if (h) {
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kProbeIdleClose.count()));
    }
    return h;
  }

  // Parks h (with its connection, if it kept one) for owner, whose clock times the idle
  // limit; when the slot is taken, h and its connection are closed.
  void giveBack(CURL* h, const AgentDevice* owner, const net::WallClock* clock) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_ && !quit_) {
        idle_ = h;
        owner_ = owner;
        clock_ = clock;
        idleSince_ = clock->now();
        if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
        h = nullptr;
      }
    }
    cv_.notify_all();
    if (h) curl_easy_cleanup(h);
  }

  // The device goes away: its clock may go with it, so its kept connection closes now.
  void drop(const AgentDevice* owner) {
    CURL* h = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (idle_ && owner_ == owner) h = takeIdleLocked();
    }
    if (h) curl_easy_cleanup(h);
  }

 private:
  CURL* takeIdleLocked() {
    CURL* h = idle_;
    idle_ = nullptr;
    owner_ = nullptr;
    clock_ = nullptr;
    return h;
  }

  void sweep() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
      if (!idle_) {
        cv_.wait(lk, [&] { return quit_ || idle_; });
        continue;
      }
      if (clock_->now() - idleSince_ >= kProbeIdleClose) {
        CURL* h = takeIdleLocked();
        lk.unlock();
        curl_easy_cleanup(h);  // closes the kept connection
        lk.lock();
        continue;
      }
      cv_.wait_for(lk, kSweepTick);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  CURL* idle_ = nullptr;
  const AgentDevice* owner_ = nullptr;
  const net::WallClock* clock_ = nullptr;
  SysTime idleSince_{};
  bool quit_ = false;
  std::thread sweeper_;
};

ProbeClient& probeClient() {
  static ProbeClient client;
  return client;
}

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

}  // namespace

void AgentDevice::dropProbeConnection() { probeClient().drop(this); }

std::string AgentDevice::getLatencyCheckUrl() {
  for (ProxyInfoT* p : proxies())
    if (p->RemotePort.load() == 80)
      return "http://" + p->LocalIp + ":" + std::to_string(p->LocalPort) + "/api/404";
  return "";
}

AgentDevice::LatencyResult AgentDevice::Latency(std::chrono::milliseconds limit, bool closeConn) {
  auto [run, dev, msg] = GetState();
  if (run == state::kStopped || run == state::kStopping)
    return {-1, false, {net::ErrKind::Other, "stopped"}};
  if (run != state::kStarted) return {-1, true, {net::ErrKind::Other, "not started yet"}};
  if (dev == state::kBoxBanned || dev == state::kBoxPasswordErr || dev == state::kBoxAccountErr)
    return {-2, false, {net::ErrKind::Other, "box in bad state"}};
  for (ProxyInfoT* p : proxies()) {
    if (p->RemotePort.load() != 80) continue;
    if (std::get<0>(p->GetState()) == state::kPortInUse)
      return {-2, false, {net::ErrKind::Other, "portInUse"}};
    break;
  }
  std::string url = getLatencyCheckUrl();
  CURL* h = probeClient().borrow();
  if (!h) {
    logx::print("latency NewRequest error", DeviceId, "cannot create request");
    return {-2, true, {net::ErrKind::Other, "unknownErr"}};
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, closeConn ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  CURLcode rc = curl_easy_perform(h);
  curl_off_t firstByteUs = 0;
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);
  probeClient().giveBack(h, this, ctx_->clock);

  if (rc == CURLE_OK) {
    StateT now = std::get<1>(GetState());
    if (now == state::kConnBoxFail || now == state::kConnBrokerFail) setDeviceState(state::kOk, "");
    return {static_cast<int>(firstByteUs / 1000), true, {}};
  }
  if (rc == CURLE_COULDNT_CONNECT) return {-2, true, {net::ErrKind::Refused, "connection refused"}};
  logx::print("latency client.Do error", DeviceId, curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) return {-2, true, {net::ErrKind::Timeout, "timeout"}};
  return {-2, true, {net::ErrKind::Other, "unknownErr"}};
}

}  // namespace core
