// The latency probe: an HTTP request to the device's own web-port mapping, carried
// to the box by the forwarding like any printer tool's request.
#include <curl/curl.h>

#include <mutex>

#include "core/device.h"
#include "net/inet.h"
#include "support/logger.h"

namespace core {

namespace {

// Each probe is a request of its own on a new local connection, closed after the answer:
// the figure is then always a full trip through the path the device uses now (the
// broker dial included), and no kept connection holds a relayed connection that counts
// as an active job connection or answers while the broker is gone.
struct ProbeHandle {
  ProbeHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    h = curl_easy_init();
  }
  ~ProbeHandle() {
    if (h) curl_easy_cleanup(h);
  }
  ProbeHandle(const ProbeHandle&) = delete;
  ProbeHandle& operator=(const ProbeHandle&) = delete;
  CURL* h = nullptr;
};

size_t discardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Opens the probe's socket bound to a known loopback port, so that the device can tell
// the probe's connection from a job's when its listener accepts it.
struct ProbeSocket {
  AgentDevice* dev = nullptr;
  std::string local;  // "127.0.0.1:port" once bound
};

curl_socket_t openProbeSocket(void* clientp, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* ps = static_cast<ProbeSocket*>(clientp);
  net::SocketHandle fd = net::openSocket(addr->family, addr->socktype, addr->protocol);
  if (fd == net::kNoSocket) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && addr->family == AF_INET && ps->local.empty()) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      ps->local = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
      ps->dev->addProbePeer(ps->local);
    }
  }
  return fd;
}

}  // namespace

void AgentDevice::addProbePeer(const std::string& addr) {
  std::lock_guard<std::mutex> lk(probeMu_);
  probePeers_.insert(addr);
}

void AgentDevice::removeProbePeer(const std::string& addr) {
  std::lock_guard<std::mutex> lk(probeMu_);
  probePeers_.erase(addr);
}

bool AgentDevice::isProbePeer(const std::string& addr) const {
  std::lock_guard<std::mutex> lk(probeMu_);
  return probePeers_.count(addr) > 0;
}

std::string AgentDevice::getLatencyCheckUrl() {
  for (ProxyInfoT* p : proxies())
    if (p->RemotePort.load() == 80)
      return "http://" + p->LocalIp + ":" + std::to_string(p->LocalPort) + "/api/404";
  return "";
}

// closeConn is what the caller wants; every probe closes its connection anyway.
AgentDevice::LatencyResult AgentDevice::Latency(std::chrono::milliseconds limit,
                                                bool /*closeConn*/) {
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
  ProbeHandle probe;
  CURL* h = probe.h;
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
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  ProbeSocket ps{this, {}};
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openProbeSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ps);
  CURLcode rc = curl_easy_perform(h);
  // The listener has read the request by the time the answer came; a connection it has
  // not taken yet is gone with the probe's socket anyway.
  if (!ps.local.empty()) removeProbePeer(ps.local);
  curl_off_t firstByteUs = 0;
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &firstByteUs);

  if (rc == CURLE_OK) {
    StateT now = std::get<1>(GetState());
    if (now == state::kConnBoxFail || now == state::kConnBrokerFail) setDeviceState(state::kOk, "");
    counters.lastLatencyMs.store(firstByteUs / 1000, std::memory_order_relaxed);
    return {static_cast<int>(firstByteUs / 1000), true, {}};
  }
  if (rc == CURLE_COULDNT_CONNECT) return {-2, true, {net::ErrKind::Refused, "connection refused"}};
  logx::print("latency client.Do error", DeviceId, curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) return {-2, true, {net::ErrKind::Timeout, "timeout"}};
  return {-2, true, {net::ErrKind::Other, "unknownErr"}};
}

}  // namespace core
