#pragma once
// Loads the QUIC module (libagent_quic.so) once per process, with local symbol binding
// so that the BoringSSL inside it never interposes on the OpenSSL that other libraries
// bring in. The agent executable carries the module inside itself (see
// quic_module_image.h) and loads it from an anonymous memory file; $AGENT_QUIC_MODULE
// names a module file to load instead (tests, benchmarks).
#include <string>

#include "net/error.h"
#include "p2p/quic/quic_module.h"

namespace p2p {

// The module's interface, or nullptr with err set ("cannot load the QUIC module: ...").
const agent_quic_api* quicModule(net::Error& err);

// Where the loaded module came from: "built in", or the path $AGENT_QUIC_MODULE named.
// Loads the module if that has not happened yet; "" when it cannot be loaded.
std::string quicModuleOrigin();

// Makes the direct path's TLS identity once per process (an ECDSA P-256 key and its
// self-signed certificate, kept inside the module) and logs "generateTLSConfig..."
// before and "generateTLSConfig FIN" after making it. Later calls return the first
// result.
net::Error getTLSConfig();

}  // namespace p2p
