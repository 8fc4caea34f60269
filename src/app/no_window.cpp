// The program built without its window (AGENT_WITH_WINDOW=OFF): a start without
// --headless runs headless as well, and says so.
#include "shell/desktop.h"
#include "support/logger.h"

namespace shell {

int runDesktop(AgentCore& agent, const CommandLine& cl, int& /*argc*/, char** /*argv*/) {
  logx::print("this program has no window: running headless");
  // As main() does for --headless (on Windows: the console control handler).
  blockStopSignals();
  return runHeadless(agent, cl);
}

}  // namespace shell
