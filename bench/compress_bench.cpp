// Throughput of the compressed connection's sending side ("br") over loopback TCP,
// against the bare Brotli encoder with the same settings and the same write sizes on
// the same data. The gap is the wrapper's cost: buffering, counting, socket writes; the
// run over a discarding connection shows the part that is not the socket's.
//
// Usage: compress_bench [megabytes]   (default 200)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/compress.h"
#include "net/socket.h"

namespace {

// Write size of the forwarding copy.
constexpr size_t kWriteSize = 16384;

// A connection that takes every byte and keeps nothing: the wrapper's cost without
// the socket's.
class DiscardConn : public net::Conn {
 public:
  net::IoResult read(void*, size_t) override { return {0, net::eofError()}; }
  net::IoResult write(const void*, size_t len) override { return {len, {}}; }
  net::Error close() override { return {}; }
  std::string localAddr() const override { return ""; }
  std::string remoteAddr() const override { return ""; }
  void setReadDeadline(net::TimePoint) override {}
  void setWriteDeadline(net::TimePoint) override {}
};

// Sends data through a "br" wrapper in writes of kWriteSize and closes it.
net::Error sendAll(core::AutoCompressConn& c, const std::string& data) {
  for (size_t off = 0; off < data.size(); off += kWriteSize) {
    size_t n = std::min(kWriteSize, data.size() - off);
    net::IoResult r = c.write(data.data() + off, n);
    if (r.err) return r.err;
  }
  return c.close();
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  if (mb == 0) mb = 200;
  const std::string data = bench::makePrintJob(mb * 1000 * 1000, 20240305);
  std::printf("payload: %zu bytes of print-job-like data, writes of %zu bytes\n", data.size(),
              kWriteSize);

  auto t0 = std::chrono::steady_clock::now();
  double c0 = bench::threadCpuSeconds();
  size_t bareOut = bench::bareBrotli(data, kWriteSize);
  double bareCpu = bench::threadCpuSeconds() - c0;
  double bareSec = bench::secondsSince(t0);

  auto discard = core::NewAutoCompress(std::make_shared<DiscardConn>(), "br", "");
  c0 = bench::threadCpuSeconds();
  if (net::Error e = sendAll(*discard.conn, data)) std::fprintf(stderr, "%s\n", e.str().c_str());
  double discardCpu = bench::threadCpuSeconds() - c0;

  net::Error err;
  auto listener = net::TcpListener::listen("127.0.0.1:0", err);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", err.str().c_str());
    return 1;
  }
  net::DialResult dialed =
      net::dialTcp(listener->addr(), net::deadlineAfter(std::chrono::seconds(10)));
  net::DialResult accepted = listener->accept();
  if (dialed.err || accepted.err) {
    std::fprintf(stderr, "connect: %s %s\n", dialed.err.str().c_str(), accepted.err.str().c_str());
    return 1;
  }
  auto wrapped = core::NewAutoCompress(dialed.conn, "br", "");
  size_t received = 0;
  auto t1 = std::chrono::steady_clock::now();
  double c1 = bench::threadCpuSeconds();
  std::thread drain([&] {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      net::IoResult r = accepted.conn->read(buf.data(), buf.size());
      received += r.n;
      if (r.err) return;
    }
  });
  if (net::Error e = sendAll(*wrapped.conn, data))
    std::fprintf(stderr, "send: %s\n", e.str().c_str());
  double connCpu = bench::threadCpuSeconds() - c1;
  drain.join();
  double connSec = bench::secondsSince(t1);
  accepted.conn->close();

  const double mbytes = static_cast<double>(data.size()) / 1e6;
  std::printf("%-34s %9s %8s %9s %12s\n", "", "MB/s", "wall s", "cpu s", "out bytes");
  std::printf("%-34s %9.1f %8.2f %9.2f %12zu (%.2f%%)\n", "bare brotli encoder", mbytes / bareSec,
              bareSec, bareCpu, bareOut, 100.0 * bareOut / data.size());
  std::printf("%-34s %9.1f %8.2f %9.2f %12zu (%.2f%%)\n", "AutoCompressConn br, loopback TCP",
              mbytes / connSec, connSec, connCpu, received, 100.0 * received / data.size());
  std::printf("%-34s %9s %8s %9.2f\n", "AutoCompressConn br, discarding", "", "", discardCpu);
  std::printf("wrapper/bare throughput (wall): %.3f   writer cpu, bare/wrapper: %.3f\n",
              bareSec / connSec, bareCpu / connCpu);
  if (received != wrapped.conn->txCompressedCnt() || wrapped.conn->txRawCnt() != data.size()) {
    std::fprintf(stderr, "counter mismatch: sent %llu raw %llu received %zu\n",
                 static_cast<unsigned long long>(wrapped.conn->txCompressedCnt()),
                 static_cast<unsigned long long>(wrapped.conn->txRawCnt()), received);
    return 1;
  }
  return 0;
}
