// A request on the control pipe from a local client.
#include "fuzz/fuzz_conn.h"
#include "session/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  session::PipeReq req;
  // Input that does not decode ends here, so the getters below run only on decoded requests.
  if (!session::decodePipeReq(fuzzing::text(data, size), req)) return 0;
  (void)session::getParamString(req.Params, "deviceId");
  (void)session::getParamInt(req.Params, "timeout", 0);
  (void)session::getParamBool(req.Params, "force", false);
  session::PipeRet ret;
  // Echoing the request's Data sends input-derived content through the reply encoder too.
  ret.Data = req.Data;
  (void)session::encodePipeResp(session::replyTo(req, ret));
  return 0;
}
