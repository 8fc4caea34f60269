#pragma once
// Named requests of the print box's HTTP API (its administration web port): the login
// token, the services it offers and on which ports, and the overview with its network
// interfaces and USB printers.
//
// The address is what the caller passes: normally the loopback address and web port of
// the device's own mapping for box port 80 ("127.8.8.3:28000"), so every request
// travels the device's path; during LAN discovery the box's LAN IP without a port.
//
// All operations are synchronous, may run on any thread at the same time, and report
// failure in their result's err; nothing is thrown.
#include <optional>
#include <string>
#include <vector>

#include "box/json_read.h"
#include "net/error.h"

namespace box {

// One USB port of the box as the overview reports it.
struct USBDevice {
  int PortUSB = 0;   // USB port number, from the entry's key ("usb2" -> 2)
  int Port910n = 0;  // raw printing TCP port the box serves for it (9100 and up)
  std::string PID;
  std::string VID;
  bool IsPrinter = false;
  std::string Manufacturer;
  std::string Product;
  std::string Ieee1284;
  std::string RawJson;  // the entry exactly as the box wrote it
};

struct TokenResult {
  std::string token;
  net::Error err;
};

struct ApiResult {
  std::string body;  // raw reply body
  Json data;         // the reply's "data" value
  net::Error err;
};

struct VusbPortResult {
  int port = 0;  // 0: no USB-over-IP service
  net::Error err;
};

struct IppConfigResult {
  bool enabled = false;
  int port = 0;
  net::Error err;
};

struct DeviceOverview {
  std::string body;  // raw reply body; the shell stores its "data"
  // The network interface whose "ipaddr" equals the address asked (all empty when none).
  std::string ifaceName;
  std::string macaddr;
  std::string proto;
  std::string software;        // "baseinfo" -> "software"
  std::vector<USBDevice> usb;  // in reply order
  net::Error err;
};

// The user name of every box API login.
inline constexpr const char* kBoxApiUser = "admin";

// Logs in with the given password: "POST /api/token". The token may be empty when the
// box leaves it out.
TokenResult LoginGetToken(const std::string& addr, const std::string& password);

// The cached token for the exact address text, or a fresh login with the deployment's
// box API password (stored on success only).
TokenResult getToken(const std::string& addr);

// A request that carries the token in the "token" header. A "token expired" refusal
// drops the cached token, logs in again and repeats the request once; that second
// result is final. body may be null (no body sent).
ApiResult DeviceRequestWithToken(const std::string& method, const std::string& addr,
                                 const std::string& path, const Json* body = nullptr);

// The USB-over-IP service port; 0 without error when the box does not run the service.
VusbPortResult GetVusbPort(const std::string& addr);

// The IPP service: enabled only when the box reports "enabled" as the text "1".
IppConfigResult GetIppConfig(const std::string& addr);

// The overview (no token needed).
DeviceOverview GetDeviceOverview(const std::string& addr);

// Removes every cached token (tests; a deployment's password change).
void clearTokenCache();

// Parses a USB port entry of the overview.
USBDevice usbDeviceFrom(const std::string& key, std::string_view rawEntry);

}  // namespace box
