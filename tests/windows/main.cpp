// The Windows tests' program. It is also the program the process tests start (the
// child modes of test_util.h).
#include <gtest/gtest.h>

#include "test_util.h"

int main(int argc, char** argv) {
  int code = 0;
  if (wintest::runChildMode(argc, argv, code)) return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
