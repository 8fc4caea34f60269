// Where the agent keeps its device list: the program's own folder for an unpacked copy,
// the user's private folder for a packaged program, for root as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell_core/startup.h"
#include "tests/testsupport/fixtures.h"

TEST(WorkFolder, PackagedProgramsUseThePrivateUserFolder) {
  const std::string home = testsupport::tempDir();
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  std::string saved = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const std::string userFolder = home + "/orvane/nordwick";
  const std::string unpacked = testsupport::tempDir();
  // A writable folder outside /usr: the program's own. /usr/bin: the user's folder, even
  // when this user (root) may write there.
  EXPECT_EQ(shell::workFolder(unpacked), unpacked);
  EXPECT_EQ(shell::workFolder("/usr/bin"), userFolder);
  struct stat st {};
  ASSERT_EQ(::stat(userFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A folder an older version made open is tightened.
  ASSERT_EQ(::chmod(userFolder.c_str(), 0755), 0);
  EXPECT_EQ(shell::workFolder("/usr/bin"), userFolder);
  ASSERT_EQ(::stat(userFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}
