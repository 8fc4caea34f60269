// A reply of the update service to the version query, then the rules that pick from it.
#include "fuzz/fuzz_conn.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int code = 0;
  std::string msg;
  std::vector<update::UpdateInfo> list;
  if (update::decodeVersionResp(fuzzing::text(data, size), code, msg, list)) return 0;
  std::vector<update::UpdateInfo> picked = update::FilterVersion("v1.5.1.0", "0123abcd", list);
  (void)update::makeUpdateDesc(picked);
  for (const auto& u : picked) (void)update::downloadFileUrl("https://dl.test", u.Path, u.Exe);
  return 0;
}
