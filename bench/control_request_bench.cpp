// The cost of decoding a control pipe request by its number of top-level keys: a
// request is at most 64 KiB, but its decoding should grow with its size and no faster,
// so that many tiny keys cost about what one long text does.
//
//   control_request_bench [max-keys]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "session/control_protocol.h"

namespace {

std::string requestWithKeys(long keys) {
  std::string text = "{";
  for (long i = 0; i < keys; ++i) text += "\"" + std::to_string(i) + "\":0,";
  return text + R"("cmd":"show"})";
}

}  // namespace

int main(int argc, char** argv) {
  long maxKeys = argc > 1 ? std::atol(argv[1]) : 100000;
  std::printf("%10s %12s %14s %14s\n", "keys", "bytes", "cpu ms/decode", "ns/key");
  for (long keys = 1000; keys <= maxKeys; keys *= 10) {
    std::string text = requestWithKeys(keys);
    int runs = keys >= 100000 ? 3 : 20;
    double t0 = bench::threadCpuSeconds();
    for (int r = 0; r < runs; ++r) {
      session::PipeReq req;
      if (!session::decodePipeReq(text, req) || req.Cmd != "show") {
        std::fprintf(stderr, "decode failed at %ld keys\n", keys);
        return 1;
      }
    }
    double perDecode = (bench::threadCpuSeconds() - t0) / runs;
    std::printf("%10ld %12zu %14.3f %14.1f\n", keys, text.size(), perDecode * 1e3,
                perDecode * 1e9 / static_cast<double>(keys));
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
