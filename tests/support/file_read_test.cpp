// Reading a whole file of outside input: regular files only, within a size limit, and
// never waiting in open() (a FIFO without a writer, a device).
#include "support/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/testsupport/fixtures.h"

namespace {

void writeBytes(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string bytes(n, 'a');
  ASSERT_EQ(::write(fd, bytes.data(), n), static_cast<ssize_t>(n));
  ::close(fd);
}

}  // namespace

TEST(BoundedFileRead, OnlyRegularFilesWithinTheLimit) {
  const std::string dir = testsupport::tempDir();
  writeBytes(dir + "/small", 1000);
  writeBytes(dir + "/at-limit", 4096);
  writeBytes(dir + "/over-limit", 4097);
  std::filesystem::create_directory(dir + "/folder");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);  // nobody ever writes to it
  std::filesystem::create_symlink(dir + "/small", dir + "/link");
  struct Case {
    std::string path;
    support::ReadResult want;
    size_t bytes;
    const char* why;  // in the error text
  };
  const Case cases[] = {
      {dir + "/small", support::ReadResult::Ok, 1000, ""},
      {dir + "/link", support::ReadResult::Ok, 1000, ""},
      {dir + "/at-limit", support::ReadResult::Ok, 4096, ""},
      {dir + "/over-limit", support::ReadResult::Failed, 0, "larger than the limit of 4096 bytes"},
      {dir + "/missing", support::ReadResult::Missing, 0, "No such file"},
      {dir + "/small/below", support::ReadResult::Missing, 0, "Not a directory"},
      {dir + "/folder", support::ReadResult::Failed, 0, "not a regular file"},
      {dir + "/fifo", support::ReadResult::Failed, 0, "not a regular file"},
      {"/dev/zero", support::ReadResult::Failed, 0, "not a regular file"},
      {std::string("/etc/hostname\0x", 15), support::ReadResult::Failed, 0, "invalid file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "old";
    net::Error err;
    EXPECT_EQ(support::readWholeFile(c.path, out, err, 4096), c.want);
    EXPECT_EQ(out.size(), c.bytes);
    EXPECT_NE(err.text.find(c.why), std::string::npos) << err.text;
    if (c.want != support::ReadResult::Ok) {
      EXPECT_NE(err.text.find("read " + c.path), std::string::npos);
    }
  }
}

// The default limit: a file just over it (sparse, so it costs no disk) is refused
// without being read; the limit itself is what the configuration loader uses.
TEST(BoundedFileRead, DefaultLimitRefusesAnOversizedFile) {
  const std::string path = testsupport::tempDir() + "/big";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(support::kMaxInputFileBytes) + 1), 0);
  ::close(fd);
  std::string out;
  net::Error err;
  EXPECT_EQ(support::readWholeFile(path, out, err), support::ReadResult::Failed);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.text.find("larger than the limit of 67108864 bytes"), std::string::npos)
      << err.text;
}
