#pragma once
// The diagnosis commands' data for this agent: its registry (state, path, traffic), the
// direct-path records (p2p/path_report), the session counts, the configuration and the
// deployment settings. Secrets (device passwords, the box API password) never leave
// it: the bug report is scrubbed of every one of them as a last step.
#include <functional>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "core/broker.h"
#include "core/registry.h"
#include "session/diagnosis_commands.h"
#include "support/settings.h"

namespace shell {

struct DiagnosisDeps {
  core::Registry* registry = nullptr;
  core::BrokerLink* link = nullptr;  // null: netcheck has no broker step
  support::Settings settings;
  std::function<config::AgentConfigT()> config;
  std::function<int(const std::string&)> sessionCount;  // empty: 0
};

class AgentDiagnosis : public session::DiagnosisSource {
 public:
  explicit AgentDiagnosis(DiagnosisDeps deps) : deps_(std::move(deps)) {}
  bool hasDevice(const std::string& deviceId) override;
  nlohmann::json deviceStatus(const std::string& deviceId) override;
  nlohmann::json deviceWhy(const std::string& deviceId) override;
  nlohmann::json netcheck() override;
  nlohmann::json bugReport() override;

 private:
  nlohmann::json statusOf(const config::ProxyInfoT& entry);
  DiagnosisDeps deps_;
};

// Replaces every occurrence of each secret (empty ones skipped) with "******".
std::string scrubSecrets(std::string text, const std::vector<std::string>& secrets);

// The last `limit` bytes of a file (from the start of a line), or "" when it cannot be read.
std::string fileTail(const std::string& path, size_t limit);

}  // namespace shell
