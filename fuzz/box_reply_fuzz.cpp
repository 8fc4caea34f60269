// Replies of the box HTTP API: the envelope, then what the client reads from "data" and
// from the raw text of the overview.
#include "box/api_request.h"
#include "box/box_api.h"
#include "box/json_read.h"
#include "fuzz/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body = fuzzing::text(data, size);
  box::APIResp resp;
  if (box::decodeAPIResp(body, resp)) {
    const box::Json& d = resp.Data;
    (void)box::readText(d, {"token"});
    (void)box::readBool(d, {"vhusbd"});
    (void)box::readInt(d, {"config", "TCPPort"});
    (void)box::readInt(d, {"config", "port"});
    (void)box::readText(d, {"baseinfo", "software"});
    (void)d.dump();
  }
  std::vector<box::RawMember> members;
  auto walk = [&](std::optional<std::string_view> raw) {
    if (!raw || !box::rawMembers(*raw, members)) return;
    for (const auto& m : members) {
      (void)box::usbDeviceFrom(m.key, m.raw);
      (void)box::readText(box::parseOrNull(m.raw), {"ipaddr"});
    }
  };
  walk(box::rawAt(body, {"data", "interface"}));
  walk(box::rawAt(body, {"data", "usb"}));
  return 0;
}
