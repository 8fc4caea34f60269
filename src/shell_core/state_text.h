#pragma once
// The texts of the device list: the state column (a fixed table from the core's run
// state, device state, message and mapping states), the connection mode, the initial
// row, and the latency and traffic cells. Pure functions, shared by the window, the
// headless program and the tests.
#include <map>
#include <string>
#include <vector>

#include "core/device.h"
#include "shell_core/shell_view.h"

namespace shell {

struct StateTextT {
  std::string text;
  bool notConnected = true;  // the device is not (yet) connected
  bool operator==(const StateTextT&) const = default;
};

// The state column text. policy is normalised here; ports maps "ip:localPort@boxPort"
// to the mapping's state (the core's PortState).
StateTextT stateText(const core::StateT& run, const core::StateT& device, const std::string& msg,
                     const std::string& policy, const std::map<std::string, core::StateT>& ports);

// "云盒端口无效:<box port>，请检查云盒端口配置" per invalid mapping and
// "端口被占用:<local port>" per busy one, in key order.
std::vector<std::string> portProblemTexts(const std::map<std::string, core::StateT>& ports);

// The broker's message for the generic error row; a connection-limit refusal becomes
// a fixed text with the current count taken from the message.
std::string rewriteErrorMessage(const std::string& msg);

// The connection mode column: "-" when not connected, else the path's name, with
// "(已禁用P2P)" appended when the direct path is disabled for the device.
std::string connModeText(bool notConnected, const std::string& proxyMode, bool disableP2P);

// "等待打印" for an "on_demand" entry, "未连接" otherwise.
std::string initialStateText(const std::string& policy);

// The eleven cells of a new row.
RowT initialRow(const std::string& deviceId, const std::string& remark, const std::string& localIp,
                const std::string& policy);

// The broker-reported client version, "-" when there is none (the one placeholder of a
// cell without a value).
std::string cloudVersionText(const std::string& version);

// "%dms" when ms > 0, else "-".
std::string latencyText(int ms);

// "↑: <tx> ↓: <rx>" with FormatBytes; the period text adds the compression line when
// something was compressed.
std::string periodFlowText(const core::DeviceInfoT& f);
std::string totalFlowText(const core::DeviceInfoT& f);

}  // namespace shell
