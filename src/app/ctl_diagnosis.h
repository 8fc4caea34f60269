#pragma once
// nordwick-ctl's diagnosis commands: status, why, netcheck and bugreport. Their
// requests and the text form of their replies; the main program sends them.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/program_help.h"

namespace ctl {

struct DiagnosisRequest {
  std::string cmd;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
};

// Whether pos[0] names a diagnosis command.
bool isDiagnosisCommand(const std::string& name);
// The request for the positional arguments, or nothing with a usage error in why.
std::optional<DiagnosisRequest> buildDiagnosisRequest(const std::vector<std::string>& pos,
                                                      std::string& why);
// Prints a successful reply's "ret" in text (or, for bugreport, writes the file named
// by pos[1], else a new file in the working folder); returns the exit status.
int printDiagnosisReply(const std::vector<std::string>& pos, const nlohmann::json& ret,
                        bool json);

// Their lines of the help's command table.
std::vector<support::HelpEntry> diagnosisCommandHelp();

}  // namespace ctl
