#pragma once
// The connection, listener and stream functions of the module's C interface.
#include "p2p/quic/quic_module.h"

namespace aq {

void fillConnApi(agent_quic_api& api);

}  // namespace aq
