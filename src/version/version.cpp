#include "version/version.h"

#include "build_info.h"

#ifdef AGENT_VERSION_OVERRIDE
#define AGENT_THIS_VERSION AGENT_VERSION_OVERRIDE
#else
#define AGENT_THIS_VERSION AGENT_VERSION
#endif

namespace buildinfo {

namespace {
constexpr char kStampKey[] = "NORDWICK-AGENT-VERSION:";
}

// The version stamp, kept in the executable so that the version of an agent program
// can be read from its file (the counterpart of a version resource).
extern const char kAgentVersionStamp[];
[[gnu::used]] const char kAgentVersionStamp[] = "NORDWICK-AGENT-VERSION:" AGENT_THIS_VERSION;

const char* version() { return kAgentVersionStamp + sizeof(kStampKey) - 1; }
const char* versionText() { return "v" AGENT_THIS_VERSION; }
const char* gitHash() { return AGENT_GIT_HASH; }
const char* buildTime() { return AGENT_BUILD_TIME; }

}  // namespace buildinfo
