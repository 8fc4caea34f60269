// The process-wide logger with a standard output that nobody reads: logging goes on,
// the file gets every line, and the output gets whole lines in order plus one line
// with the number it missed once it is read again.
#include "support/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "net/sync.h"
#include "tests/testsupport/fixtures.h"

using namespace std::chrono_literals;

namespace {

// Everything the pipe holds now (its read end is non-blocking).
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class StalledStandardOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: few lines fill it
    file_ = testsupport::tempDir() + "/agent.log";
    ASSERT_FALSE(logx::InitLogger(file_, false));
    logx::setStandardOutputSink(pipe_[1]);
  }
  void TearDown() override {
    logx::resetLogger();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  int pipe_[2] = {-1, -1};
  std::string file_;
};

}  // namespace

TEST_F(StalledStandardOutput, LoggingGoesOnAndTheOutputCatchesUpWithACount) {
  constexpr int kLines = 400;  // about 60 KiB: fifteen times what the pipe holds
  const std::string pad(120, 'x');
  net::Event done;
  std::thread logging([&] {
    for (int i = 0; i < kLines; ++i) logx::print("line", i, pad);
    done.set();
  });
  bool returned = done.waitUntil(net::deadlineAfter(120s));
  if (!returned) {
    // Stuck behind the pipe: read it until the thread gets through, then fail.
    while (!done.waitUntil(net::deadlineAfter(10ms))) drain(pipe_[0]);
  }
  logging.join();
  ASSERT_TRUE(returned) << "logging waited for a standard output nobody reads";

  // The file has every line, in order.
  std::vector<std::string> fileLines = splitLines(testsupport::readFile(file_));
  ASSERT_EQ(fileLines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(fileLines[i].find(" line " + std::to_string(i) + " " + pad), std::string::npos) << i;

  // The output is read again; the next line brings the count of the missed ones first.
  std::string out = drain(pipe_[0]);
  logx::print("after the reader came back");
  out += drain(pipe_[0]);
  std::vector<std::string> got = splitLines(out);
  ASSERT_GE(got.size(), 3u) << out;
  ASSERT_EQ(out.back(), '\n');
  EXPECT_NE(got.back().find(" after the reader came back"), std::string::npos) << got.back();
  const std::string& note = got[got.size() - 2];
  auto at = note.find(" standard output: ");
  ASSERT_NE(at, std::string::npos) << note;
  int dropped = std::stoi(note.substr(at + 18));
  EXPECT_NE(note.find(" log lines dropped"), std::string::npos) << note;
  // Before it: whole lines, in order, each one once; they and the count make up all.
  size_t before = got.size() - 2;
  int next = 0;
  for (size_t k = 0; k < before; ++k) {
    std::string want = " line ";
    int n = -1;
    auto pos = got[k].find(want);
    ASSERT_NE(pos, std::string::npos) << got[k];
    ASSERT_EQ(got[k].substr(got[k].size() - pad.size()), pad) << "line cut: " << got[k];
    n = std::stoi(got[k].substr(pos + want.size()));
    EXPECT_GE(n, next) << "out of order or repeated: " << got[k];
    next = n + 1;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<int>(before) + dropped, kLines);
  // Nothing more is missing: the count is written once.
  logx::print("and one more");
  std::string rest = drain(pipe_[0]);
  EXPECT_EQ(rest.find("dropped"), std::string::npos) << rest;
  EXPECT_NE(rest.find(" and one more\n"), std::string::npos) << rest;
}

// Lines logged before the log file is set up go to standard error. A parent that never
// reads it (a launcher holding a pipe) must not stop the process there: logging goes
// on, and once the output is read again the next line says how many went missing.
TEST(EarlyLogging, AStuckStandardErrorDoesNotHoldUpLogging) {
  logx::resetLogger();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ASSERT_EQ(::dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  constexpr int kLines = 400;  // about 60 KiB: fifteen times what the pipe holds
  const std::string pad(120, 'x');
  net::Event done;
  std::thread logging([&] {
    for (int i = 0; i < kLines; ++i) logx::print("early", i, pad);
    done.set();
  });
  bool returned = done.waitUntil(net::deadlineAfter(120s));
  if (!returned)
    while (!done.waitUntil(net::deadlineAfter(10ms))) drain(p[0]);
  logging.join();
  std::string out = drain(p[0]);
  logx::print("read again");
  out += drain(p[0]);
  logx::resetLogger();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(returned) << "early logging waited for a standard error nobody reads";
  std::vector<std::string> got = splitLines(out);
  ASSERT_GE(got.size(), 2u) << out;
  EXPECT_NE(got.back().find(" read again"), std::string::npos) << got.back();
  EXPECT_NE(got[got.size() - 2].find(" standard error: "), std::string::npos) << out;
  EXPECT_NE(got[got.size() - 2].find(" log lines dropped"), std::string::npos) << out;
}

// A value with line ends and terminal controls (a pipe request, a box's answer) is
// written escaped: it cannot end its line, forge the next one or drive the terminal.
// UTF-8 text passes as it is.
TEST(LogLineEscaping, ControlBytesAreEscapedAndUtf8Stays) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\r\n2027/01/05 00:00:00.000000 === APP EXIT ===",
       "a\\r\\n2027/01/05 00:00:00.000000 === APP EXIT ==="},
      {"\x1b[2J\x07"
       "bell",
       "\\x1b[2J\\x07bell"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"打印机 已连接 \xc3\xa9", "打印机 已连接 \xc3\xa9"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(logx::escapeControls(in), want) << want;

  // Through the logger to its file: one line per call, the forged line inside it.
  const std::string file = testsupport::tempDir() + "/agent.log";
  ASSERT_FALSE(logx::InitLogger(file, false));
  logx::print("localserver recv:", std::string("{\"cmd\":\"x\"}\r\n=== APP EXIT ===\x1b[1A"));
  logx::printf("name %s end", std::string("\n设备\x07"));
  logx::resetLogger();
  std::vector<std::string> lines = splitLines(testsupport::readFile(file));
  ASSERT_EQ(lines.size(), 2u) << testsupport::readFile(file);
  EXPECT_NE(lines[0].find(" localserver recv: {\"cmd\":\"x\"}\\r\\n=== APP EXIT ===\\x1b[1A"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('\r'), std::string::npos);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(lines[1].find(" name \\n设备\\x07 end"), std::string::npos) << lines[1];
}

namespace {

// A logger on a file of the test's own, back to the defaults afterwards.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = testsupport::tempDir() + "/agent.log";
    ASSERT_FALSE(logx::InitLogger(file_, false));
  }
  void TearDown() override {
    logx::setLevel(logx::Level::Info);
    logx::setRotateBytes(10485760);
    logx::setDebugEnabled(false);
    logx::resetLogger();
  }
  std::string text() const { return testsupport::readFile(file_); }
  std::string file_;
};

}  // namespace

TEST_F(LogFile, LevelsKeepTheDefaultLinesAndFilterTheOthers) {
  struct Case {
    logx::Level level;
    bool info, warn, debug, debugHandshake;
  } cases[] = {
      {logx::Level::Error, false, false, false, false},
      {logx::Level::Warn, false, true, false, false},
      {logx::Level::Info, true, true, false, false},
      {logx::Level::Debug, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(logx::levelName(c.level));
    logx::setDebugEnabled(false);
    logx::setLevel(c.level);
    const std::string tag = logx::levelName(c.level);
    logx::print("plain line", tag);
    logx::printAt(logx::Level::Warn, "warn line", tag);
    logx::printAt(logx::Level::Debug, "debug line", tag);
    logx::printAt(logx::Level::Error, "error line", tag);
    const std::string t = text();
    EXPECT_EQ(t.find(" plain line " + tag + "\n") != std::string::npos, c.info);
    EXPECT_EQ(t.find(" warn line " + tag + "\n") != std::string::npos, c.warn);
    EXPECT_EQ(t.find(" debug line " + tag + "\n") != std::string::npos, c.debug);
    EXPECT_NE(t.find(" error line " + tag + "\n"), std::string::npos);
    EXPECT_EQ(logx::debugEnabled(), c.debugHandshake);
  }
  EXPECT_TRUE(logx::parseLevel("DEBUG", *std::make_unique<logx::Level>()));
  logx::Level l;
  EXPECT_FALSE(logx::parseLevel("verbose", l));
}

TEST_F(LogFile, AFileThatGrowsPastTheLimitMovesToItsBackupWhileRunning) {
  logx::setRotateBytes(4000);
  const std::string line(100, 'x');
  for (int i = 0; i < 35; ++i) logx::print(i, line);  // 131-byte lines: 4.6 kB
  const std::string bak = testsupport::readFile(file_ + ".bak");
  const std::string cur = text();
  // Every line is in one of the two files, whole and once; the backup holds the first
  // ones, the file the lines after the move.
  EXPECT_GT(bak.size(), 4000u);
  EXPECT_LT(cur.size(), 1000u);
  EXPECT_NE(bak.find(" 0 " + line + "\n"), std::string::npos);
  EXPECT_NE(cur.find(" 34 " + line + "\n"), std::string::npos);
  EXPECT_EQ(bak.find(" 34 " + line), std::string::npos);
  // A second time: the backup is replaced by the newer lines.
  for (int i = 35; i < 70; ++i) logx::print(i, line);
  EXPECT_EQ(testsupport::readFile(file_ + ".bak").find(" 0 " + line), std::string::npos);
  logx::setRotateBytes(0);
  for (int i = 0; i < 80; ++i) logx::print(i, line);
  EXPECT_GT(text().size(), 8000u) << "0: no rotation while running";
}
