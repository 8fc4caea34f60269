// Qt tests run with a QApplication on the test's main thread (offscreen unless the
// environment names another platform).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/settings.h"
#include "tests/testsupport/fixtures.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Private runtime and config folders: start-at-login entries and the remembered window
  // land in the test's own.
  std::string home = testsupport::tempDir();
  // The offscreen platform's screen is 800 x 600 unless configured: give it the size of
  // a common desktop, so that the window's first size has room to show every column.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || std::string(platform) == "offscreen") {
    std::string screens = home + "/offscreen.json";
    std::ofstream(screens) << R"({"synchronousWindowSystemEvents": false,
      "windowFrameMargins": true, "screens": [{"name": "OffscreenScreen", "x": 0, "y": 0,
      "width": 1600, "height": 900, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
  }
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
