#pragma once
// The desktop program: the toolkit application, the forms created once, the message
// loop. Returns the exit code.
#include "shell_core/command_line.h"
#include "shell_core/startup.h"

namespace shell {

int runDesktop(AgentCore& agent, const CommandLine& cl, int& argc, char** argv);

}  // namespace shell
