/*
 * Both wrappers give the connection away to core::NewAutoCompress, naming the sending method
 * before the receiving one.
 */
#include "tools/peers/box_compress.h"

namespace peers {

core::AutoCompressResult NewBoxCompress(net::ConnPtr conn) {
  return core::NewAutoCompress(std::move(conn), "flate", "br");
}

core::AutoCompressResult WrapBoxSide(net::ConnPtr conn, const std::string& txCompress,
                                     const std::string& rxCompress) {
  return core::NewAutoCompress(std::move(conn), txCompress, rxCompress);
}

}  // namespace peers
