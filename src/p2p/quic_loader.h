#pragma once
// Loads the QUIC module (libagent_quic.so) once per process, with local symbol binding
// so that the BoringSSL inside it never interposes on the OpenSSL that other libraries
// bring in. The module is looked for at $AGENT_QUIC_MODULE, else beside the executable.
#include "net/error.h"
#include "p2p/quic/quic_module.h"

namespace p2p {

// The module's interface, or nullptr with err set.
const agent_quic_api* quicModule(net::Error& err);

// Makes the direct path's TLS identity once per process (an ECDSA P-256 key and its
// self-signed certificate, kept inside the module) and logs "generateTLSConfig..."
// before and "generateTLSConfig FIN" after making it. Later calls return the first
// result.
net::Error getTLSConfig();

}  // namespace p2p
