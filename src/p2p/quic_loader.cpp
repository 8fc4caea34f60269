#include "p2p/quic_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "support/logger.h"

namespace p2p {

namespace {

// RTLD_DEEPBIND makes the module resolve its own symbols (BoringSSL) before the
// process's (OpenSSL 3, brought in by libcurl). The address and thread sanitizers refuse
// RTLD_DEEPBIND, and without it BoringSSL's unversioned symbols would bind to OpenSSL's,
// so sanitizer builds do not load the module at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCanLoad = false;
constexpr int kOpenFlags = 0;
#else
constexpr bool kCanLoad = true;
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

struct Loaded {
  const agent_quic_api* api = nullptr;
  net::Error err;
};

Loaded load() {
  if (!kCanLoad)
    return {nullptr,
            {net::ErrKind::Other,
             "the QUIC module cannot be loaded in a sanitizer build (no RTLD_DEEPBIND)"}};
  std::string path;
  if (const char* env = std::getenv("AGENT_QUIC_MODULE"); env && *env)
    path = env;
  else
    path = platform::executableDir() + "/libagent_quic.so";
  void* h = ::dlopen(path.c_str(), kOpenFlags);
  if (!h) {
    const char* why = ::dlerror();
    return {nullptr,
            {net::ErrKind::Other, "cannot load the QUIC module: " + std::string(why ? why : path)}};
  }
  // The module stays loaded for the life of the process.
  auto get = reinterpret_cast<agent_quic_get_api_fn>(::dlsym(h, "agent_quic_get_api"));
  const agent_quic_api* api = get ? get() : nullptr;
  if (!api || api->version != AGENT_QUIC_API_VERSION)
    return {nullptr,
            {net::ErrKind::Other, "the QUIC module at " + path + " does not match this agent"}};
  return {api, {}};
}

}  // namespace

const agent_quic_api* quicModule(net::Error& err) {
  static const Loaded loaded = load();
  err = loaded.err;
  return loaded.api;
}

net::Error getTLSConfig() {
  static const net::Error result = [] {
    net::Error err;
    const agent_quic_api* api = quicModule(err);
    if (!api) return err;
    logx::print("generateTLSConfig...");
    const int rc = api->tls_identity_init();
    logx::print("generateTLSConfig FIN");
    if (rc != 0) return net::Error{net::ErrKind::Tls, "cannot make the direct path's TLS identity"};
    return net::Error{};
  }();
  return result;
}

}  // namespace p2p
