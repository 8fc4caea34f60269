#pragma once
// The agent's configuration file ("agentConfig.json" in the working folder): the record,
// its exact file format, loading (with the one-time import of the older table file) and
// saving. The main window owns the in-memory record; these functions keep no state.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.h"

namespace config {

inline constexpr char kConfigFileName[] = "agentConfig.json";
inline constexpr char kPolicyKeepalive[] = "keepalive";
inline constexpr char kPolicyOnDemand[] = "on_demand";
// Idle limit that replaces a negative "idleDisconnectSec" when the record is normalised.
inline constexpr int kDefaultIdleDisconnectSec = 1800;

// One configured device (a print box) of the configuration file. Not to be confused with
// the agent core's port mapping record of the same name.
struct ProxyInfoT {
  std::string DeviceId;       // "deviceId": unique key, compared byte for byte
  std::string DeviceKey;      // "password"
  std::string ConnectPolicy;  // "connectPolicy", left out of the file when empty
  int IdleDisconnectSec = 0;  // "idleDisconnectSec", left out when 0 (never idle out)
  std::string LocalIp;        // "localIp": loopback address offering the box's ports
  std::string Remark;         // "remark"
  bool PortChecked = false;   // "portChecked": service ports read from the box
  int WebPort = 0;            // "webPort": local port mapped to box port 80
  // "portMap": local port -> box port; absent (written as null) until first set.
  std::optional<std::map<int, int>> PortMap;
  bool DisableP2P = false;   // "disableP2P"
  bool UseCompress = false;  // "useCompress"
  int Mems = 0;              // "mems"
  // "overviewJson": raw bytes of the box overview's "data" object, Base64 in the file;
  // absent (written as null) until first set.
  std::optional<std::string> OverviewJson;

  bool operator==(const ProxyInfoT&) const = default;
};

// The whole configuration file.
struct AgentConfigT {
  bool AutoStart = false;    // "autoStart"
  bool WarnOffline = false;  // "warnOffline"
  // "proxyList" in display order; absent (written as null) until a device is added.
  std::optional<std::vector<ProxyInfoT>> ProxyList;
  int ConnTimeout = 0;  // "connTimeout", milliseconds; 0 or below keeps the core's default

  bool operator==(const AgentConfigT&) const = default;
};

// Reads the file at path. ok is false when the file cannot be decoded (truncated, not
// JSON, a value of the wrong type); the caller then keeps its own record and the file
// is left as it is until the next save. When the file does not exist, the older table
// file is imported once (see tryReadLegacyTable), saved to path and returned with ok.
std::pair<AgentConfigT, bool> loadConfig(const std::string& path);

// loadConfig with the reason when nothing was loaded.
struct ConfigLoad {
  AgentConfigT cfg;
  bool ok = false;
  // The file is there but could not be read or decoded. It holds the user's settings in
  // a form this load could not take: nothing may write over it until a load succeeds.
  bool fileKept = false;
  net::Error err;  // why nothing was loaded (no file, unreadable, not a valid configuration)
};
ConfigLoad loadConfigFile(const std::string& path);

// Writes the record to path, replacing the file whole: the bytes go to a temporary file
// in the same folder, are flushed to disk and then renamed over the old file, so that a
// crash or a full disk leaves either the old or the new file, never a mix. Saves within
// the process run one at a time. A new file gets mode 0644 (less the umask); an existing
// file keeps its mode.
net::Error saveConfig(const std::string& path, const AgentConfigT& cfg);

// The exact bytes saveConfig writes: indented JSON (four blanks a level), keys in field
// order, "portMap" keys in ascending order of their decimal texts, no trailing newline.
std::string encodeConfig(const AgentConfigT& cfg);

// Decodes file bytes; object keys match field names without regard to case and unknown
// keys are ignored. Returns false on malformed JSON or a value of the wrong type.
bool decodeConfig(std::string_view bytes, AgentConfigT& out);
// The same; on failure why says where and what: "line 3, column 17: ..." for a JSON
// error, or the key path and the type it holds ("proxyList[0].webPort: is a text,
// expected a whole number ...") for a value of the wrong type.
bool decodeConfig(std::string_view bytes, AgentConfigT& out, std::string& why);
// The entries a device could not start from: no id, no address, or a web port or port
// map entry outside 1 to 65535 (a missing "webPort" reads as 0, which would listen on a
// port the system picks). One line per fault, empty when there is none.
std::string checkEntries(const AgentConfigT& cfg);

// "on_demand" when the trimmed, lower-cased text is "on_demand", else "keepalive".
std::string normalizePolicy(std::string_view policy);

// Normalises every device's policy and replaces a negative idle limit by 1800. Run on a
// freshly loaded record.
void normalizeConfigPolicies(AgentConfigT& cfg);

}  // namespace config
