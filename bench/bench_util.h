#pragma once
// Small helpers shared by the relay benchmarks: steady-clock timing, per-process
// figures from /proc, order statistics, payload generators and the bare Brotli
// encoder they are compared against.
#include <brotli/encode.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using SteadyClock = std::chrono::steady_clock;

inline double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// CPU time of the calling thread: steadier than wall time on a busy machine.
inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The first three fields of /proc/loadavg: how busy the machine was around a run.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status); -1 when unknown.
inline long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Threads of a process (Threads: of /proc/<pid>/status); -1 when unknown.
inline long threadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// User plus system CPU seconds a process has used so far (/proc/<pid>/stat); 0 when
// the process is not there (pid 0 means "not given").
inline double cpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: fields are counted after its closing parenthesis.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The q-quantile (0..1) of samples, nearest rank.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Incompressible filler for plain throughput runs.
inline std::string randomBlock(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::copy(reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8, out.begin() + i);
  }
  return out;
}

// A print-job-like payload: PJL/PostScript text, then pages of PCL raster rows where
// blank rows and repeats of the previous row dominate, with dithered rows in between.
// The same generator and seed as compress_bench, so the figures compare.
inline std::string makePrintJob(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(size + 8192);
  out += "\x1b%-12345X@PJL JOB NAME=\"bench\"\r\n@PJL SET RESOLUTION=600\r\n";
  out +=
      "@PJL ENTER LANGUAGE=PCL\r\n\x1b"
      "E";
  std::string row, prev;
  int page = 0;
  while (out.size() < size) {
    ++page;
    char head[256];
    std::snprintf(head, sizeof(head),
                  "%%%%Page: %d %d\n/Helvetica findfont 10 scalefont setfont\n"
                  "72 %d moveto (Invoice page %d of the monthly statement) show\n"
                  "\x1b*p0x0Y\x1b*t600R\x1b*r1A",
                  page, page, 700 - page % 50, page);
    out += head;
    const size_t width = 600 + rng() % 5 * 150;
    const int rows = 2000 + static_cast<int>(rng() % 2000);
    for (int r = 0; r < rows && out.size() < size; ++r) {
      uint64_t pick = rng() % 100;
      if (pick < 30) {
        row.assign(width, '\0');
      } else if (pick < 60 && !prev.empty()) {
        row = prev;
      } else {
        row.assign(width, '\0');
        size_t from = rng() % width, to = std::min(width, from + 100 + rng() % 600);
        for (size_t i = from; i < to; ++i) {
          static const char kPatterns[] = {'\x88', '\x22', '\xaa', '\x55', '\xff', '\x11'};
          row[i] = rng() % 4 == 0 ? static_cast<char>(rng()) : kPatterns[(i + r) % 6];
        }
      }
      char cmd[32];
      std::snprintf(cmd, sizeof(cmd), "\x1b*b%zuW", row.size());
      out += cmd;
      out += row;
      prev = row;
    }
    out += "\x1b*rC\x0c";
  }
  out.resize(size);
  return out;
}

// The bare encoder as the agent drives it: quality 5, window 10, one flush per write of
// `chunk` bytes. Returns the compressed size.
inline size_t bareBrotli(const std::string& data, size_t chunk) {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 10);
  std::vector<uint8_t> out(32 * 1024);
  size_t total = 0;
  auto run = [&](BrotliEncoderOperation op, const uint8_t* p, size_t n) {
    size_t availIn = n;
    const uint8_t* nextIn = p;
    for (;;) {
      size_t availOut = out.size();
      uint8_t* nextOut = out.data();
      BrotliEncoderCompressStream(s, op, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      total += out.size() - availOut;
      if (availOut != 0 && availIn == 0 && !BrotliEncoderHasMoreOutput(s)) return;
    }
  };
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t off = 0; off < data.size(); off += chunk) {
    run(BROTLI_OPERATION_PROCESS, p + off, std::min(chunk, data.size() - off));
    run(BROTLI_OPERATION_FLUSH, nullptr, 0);
  }
  run(BROTLI_OPERATION_FINISH, nullptr, 0);
  BrotliEncoderDestroyInstance(s);
  return total;
}

// How many cores this machine really gives at once: a fixed piece of CPU work alone,
// then two of them in two threads; 2.0 means two full cores. On shared virtual machines
// it can be near 1, and then every multi-process chain pays the sum of its processes'
// CPU time.
inline double effectiveCores() {
  auto work = [] {
    volatile uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 60000000; ++i) {
      uint64_t v = x;
      v ^= v << 13;
      v ^= v >> 7;
      v ^= v << 17;
      x = v;
    }
  };
  auto t0 = SteadyClock::now();
  work();
  double one = secondsSince(t0);
  t0 = SteadyClock::now();
  std::thread other(work);
  work();
  other.join();
  double two = secondsSince(t0);
  return two > 0 ? 2 * one / two : 0;
}

// One "PASS"/"MISS" line against a target.
// Figures that could not be measured in this run (a failed transfer, a dead peer). A
// benchmark program exits with kUnmeasured when there is any, whatever the targets say.
inline int& unmeasuredFigures() {
  static int n = 0;
  return n;
}
constexpr int kUnmeasured = 3;
inline int exitCode() { return unmeasuredFigures() > 0 ? kUnmeasured : 0; }

// One ratio against its target; measured false: the run could not produce it.
inline void verdict(const char* what, double ratio, const char* rule, bool measured, bool met) {
  if (!measured) {
    ++unmeasuredFigures();
    std::printf("%-44s %8s   target %-8s NOT MEASURED\n", what, "-", rule);
    return;
  }
  std::printf("%-44s %8.3f   target %-8s %s\n", what, ratio, rule, met ? "PASS" : "MISS");
}

}  // namespace bench
