// Qt tests run with a QApplication on the test's main thread (offscreen unless the
// environment names another platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/settings.h"
#include "tests/testsupport/fixtures.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Private runtime and config folders: start-at-login entries land in the test's own.
  std::string home = testsupport::tempDir();
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  // Pipes of this process only: windows claim the single-instance guard and the control
  // pipe, and test processes run side by side.
  support::Settings s;
  s.pipePrefix = "nordwick-shelltest-" + std::to_string(::getpid()) + "-";
  support::setSettings(s);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
