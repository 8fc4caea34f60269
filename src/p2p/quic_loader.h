#pragma once
// Loads the QUIC module (libagent_quic.so) once per process, with local symbol binding
// so that the BoringSSL inside it never interposes on the OpenSSL that other libraries
// bring in. The module is looked for at $AGENT_QUIC_MODULE, else beside the executable.
#include "net/error.h"
#include "p2p/quic/quic_module.h"

namespace p2p {

// The module's interface, or nullptr with err set.
const agent_quic_api* quicModule(net::Error& err);

}  // namespace p2p
