#pragma once
// The box's side of the compressed stream: it sends raw Deflate and receives Brotli,
// the mirror of what the agent does. It is the agent's own wrapper with the methods
// swapped, so both ends of a test are the code that ships.
#include <string>

#include "core/compress.h"

namespace peers {

// Wraps a relayed connection the way the box does for a compressed target.
core::AutoCompressResult NewBoxCompress(net::ConnPtr conn);

// Wraps by the connect target's query, which names the methods from the box's view
// ("txCompress=flate&rxCompress=br"); empty or unknown methods give a pass-through.
core::AutoCompressResult WrapBoxSide(net::ConnPtr conn, const std::string& txCompress,
                                     const std::string& rxCompress);

}  // namespace peers
