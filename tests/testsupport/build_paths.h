#pragma once
// Where this checkout and its build are, and the programs the tests start. Only the one
// source file behind these functions knows the absolute paths, so every other test
// object is the same in any checkout (and the compiler cache can share it).
#include <string>

namespace testsupport {

std::string sourceDir();     // the checkout's top folder
std::string binaryDir();     // the build folder
std::string agentExe();      // the agent program of this build
std::string ctlExe();        // nordwick-ctl of this build
std::string agentNextExe();  // the same agent, its version one patch higher (update tests)

}  // namespace testsupport
