// The proxy records on a direct-path stream (MessagePack maps), read byte by byte from
// the connection: one value only, and the bytes after it stay unread.
#include <memory>

#include "fuzz/fuzz_conn.h"
#include "p2p/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = fuzzing::text(data, size);
  {
    fuzzing::BufferConn c(input);
    std::string raw;
    if (!p2p::readMsgpackValue(c, raw, 4096)) {
      FUZZ_CHECK(raw.size() <= 4096);
      FUZZ_CHECK(c.consumed() == raw.size());
      FUZZ_CHECK(input.compare(0, raw.size(), raw) == 0);
    }
  }
  {
    fuzzing::BufferConn c(input);
    p2p::ConnResp resp;
    if (!p2p::readConnResp(c, resp)) {
      p2p::ConnResp again;
      fuzzing::BufferConn c2(p2p::encodeConnResp(resp));
      FUZZ_CHECK(!p2p::readConnResp(c2, again));
      FUZZ_CHECK(again.Code == resp.Code && again.Msg == resp.Msg);
    }
  }
  {
    fuzzing::BufferConn c(input);
    p2p::ConnReq req;
    if (!p2p::readConnReq(c, req)) {
      p2p::ConnReq again;
      fuzzing::BufferConn c2(p2p::encodeConnReq(req));
      FUZZ_CHECK(!p2p::readConnReq(c2, again));
      FUZZ_CHECK(again.Action == req.Action && again.Addr == req.Addr);
    }
  }
  return 0;
}
