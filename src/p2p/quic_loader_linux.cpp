#include "p2p/quic_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/quic_module_image.h"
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

constexpr char kLoadError[] = "cannot load the QUIC module: ";

struct QuicModuleImage {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// Set before main by the executable's built-in image, if it has one (constant
// initialisation: ready before any start-up code runs).
constinit QuicModuleImage g_image{};

struct Loaded {
  const agent_quic_api* api = nullptr;
  std::string origin;
  net::Error err;
};

Loaded failed(const std::string& why) { return {nullptr, "", {net::ErrKind::Other, kLoadError + why}}; }

std::string dlopenError(const std::string& what) {
  const char* why = ::dlerror();
  return why ? std::string(why) : what;
}

std::string errnoText(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Copies the image into a sealed anonymous memory file and opens it through its
// /proc/self/fd name: the dynamic loader maps it like any file, with the same flags, so
// the module keeps its own symbol scope. The descriptor is closed once the module is
// mapped (the mapping keeps the memory).
void* openImage(const QuicModuleImage& image, std::string& err) {
  int fd = ::memfd_create("libagent_quic.so", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    err = errnoText("memfd_create");
    return nullptr;
  }
  size_t done = 0;
  while (done < image.size) {
    ssize_t n = ::write(fd, image.data + done, image.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errnoText("writing the module image");
      ::close(fd);
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  // Nothing may change the image once it is written.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    err = errnoText("sealing the module image");
    ::close(fd);
    return nullptr;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(path.c_str(), kOpenFlags);
  if (!h) err = dlopenError(path);
  ::close(fd);
  return h;
}

Loaded load() {
  if (!kCanLoad)
    return failed("a sanitizer build cannot load it (no RTLD_DEEPBIND)");
  void* h = nullptr;
  std::string origin;
  if (const char* env = std::getenv("AGENT_QUIC_MODULE"); env && *env) {
    origin = env;
    h = ::dlopen(env, kOpenFlags);
    if (!h) return failed(dlopenError(origin));
  } else if (g_image.size > 0) {
    origin = "built in";
    std::string why;
    h = openImage(g_image, why);
    if (!h) return failed("the built-in module: " + why);
  } else {
    return failed(
        "this agent was built without it (BoringSSL or ngtcp2 was missing), so it has no "
        "direct path");
  }
  // The module stays loaded for the life of the process.
  auto get = reinterpret_cast<agent_quic_get_api_fn>(::dlsym(h, "agent_quic_get_api"));
  const agent_quic_api* api = get ? get() : nullptr;
  if (!api)
    return failed(origin + " has no agent_quic_get_api");
  if (api->version != AGENT_QUIC_API_VERSION)
    return failed(origin + " has interface version " + std::to_string(api->version) +
                  ", this agent needs version " + std::to_string(AGENT_QUIC_API_VERSION));
  return {api, origin, {}};
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

void registerQuicModuleImage(const unsigned char* begin, const unsigned char* end) {
  g_image.data = begin;
  g_image.size = static_cast<size_t>(end - begin);
}

const agent_quic_api* quicModule(net::Error& err) {
  err = loaded().err;
  return loaded().api;
}

std::string quicModuleOrigin() { return loaded().origin; }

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
