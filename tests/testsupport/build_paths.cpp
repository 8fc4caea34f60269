/*
 * Turns the source and build folders fixed at compile time into the paths of programs and files
 * the tests use.
 */
#include "tests/testsupport/build_paths.h"

namespace testsupport {

std::string sourceDir() { return AGENT_SOURCE_DIR; }
std::string binaryDir() { return AGENT_BINARY_DIR; }
std::string agentExe() { return AGENT_BINARY_DIR "/src/nordwick-agent"; }
std::string ctlExe() { return AGENT_BINARY_DIR "/src/nordwick-ctl"; }
std::string agentNextExe() { return AGENT_BINARY_DIR "/tests/nordwick-agent-next"; }

}  // namespace testsupport
