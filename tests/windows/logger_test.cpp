// The logger's Windows side under a real Windows API (Wine here): a standard output
// that nobody reads holds up no log line and no close, lines it could not take are
// counted in one line once it takes lines again, and the file has every line.
#include <gtest/gtest.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/logger.h"

namespace {

std::string tempFolder() {
  wchar_t base[MAX_PATH + 2] = {0};
  ::GetTempPathW(MAX_PATH + 1, base);
  std::filesystem::path p = std::filesystem::path(base) /
                            (L"agent-logger-test-" + std::to_wstring(::GetCurrentProcessId()));
  std::filesystem::create_directories(p);
  return p.string();
}

size_t countLines(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

struct Pipe {
  HANDLE rd = nullptr, wr = nullptr;
  int fd = -1;
  Pipe() {
    ::CreatePipe(&rd, &wr, nullptr, 4096);
    fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(wr), _O_WRONLY);
  }
  ~Pipe() {
    if (fd >= 0) ::_close(fd);  // closes wr too
    if (rd) ::CloseHandle(rd);
  }
};

constexpr int kLines = 5000;  // about 1 MB: more than the pipe and the sink's queue hold

TEST(WindowsLogger, AnUnreadStandardOutputHoldsUpNothing) {
  const std::string dir = tempFolder();
  const std::string file = dir + "\\agent.log";
  std::error_code ec;
  std::filesystem::remove(file, ec);  // an earlier run's
  ASSERT_FALSE(logx::InitLogger(file, false));
  Pipe pipe;
  ASSERT_GE(pipe.fd, 0);
  logx::setStandardOutputSink(pipe.fd);
  const std::string filler(180, 'x');
  for (int i = 0; i < kLines; ++i) logx::print("line", i, filler);

  // Now the output is read: what was queued comes through, then the count of the lines
  // that were dropped, then the next line.
  std::mutex mu;
  std::string got;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[65536];
    DWORD n = 0;
    while (!stop && ::ReadFile(pipe.rd, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> lk(mu);
      got.append(buf, n);
    }
  });
  auto has = [&](const std::string& text) {
    std::lock_guard<std::mutex> lk(mu);
    return got.find(text) != std::string::npos;
  };
  // The next lines go out once the queue has room again; the count comes first.
  for (int i = 0; !has("after the reader"); ++i) {
    logx::print("after the reader", i);
    ::Sleep(1);
  }
  logx::resetLogger();
  stop = true;
  ::_close(pipe.fd);  // the reader's end of the stream
  pipe.fd = -1;
  reader.join();
  {
    std::lock_guard<std::mutex> lk(mu);
    size_t note = got.find("log lines dropped (the output did not take them in time)");
    ASSERT_NE(note, std::string::npos) << got.substr(0, 300);
    EXPECT_LT(note, got.find("after the reader"));
  }
  EXPECT_EQ(countLines(file, filler), static_cast<size_t>(kLines));
}

TEST(WindowsLogger, ClosingDoesNotWaitForAnUnreadOutput) {
  const std::string dir = tempFolder();
  ASSERT_FALSE(logx::InitLogger(dir + "\\agent2.log", false));
  Pipe pipe;
  logx::setStandardOutputSink(pipe.fd);
  const std::string filler(180, 'y');
  for (int i = 0; i < kLines; ++i) logx::print("line", i, filler);
  // The sink's thread is blocked in a write to the full pipe: the close cancels it.
  logx::resetLogger();
  SUCCEED();
}

}  // namespace
