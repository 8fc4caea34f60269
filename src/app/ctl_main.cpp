// nordwick-ctl: sends one request to a running agent over its control pipe and prints
// the reply. Exit status 0 only when the agent answered with success.
//
//   nordwick-ctl [--json] [--timeout SEC] COMMAND [ARGS]
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session/control_protocol.h"
#include "session/pipe.h"
#include "support/settings.h"

namespace {

const char* kUsage =
    "usage: nordwick-ctl [--json] [--timeout SEC] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  show                                  bring the agent's window to the front\n"
    "  start | stop                          start or stop all devices\n"
    "  reload                                reload the configuration file\n"
    "  exit                                  end the agent\n"
    "  connect DEVICE SESSION                open a print session of an on_demand device\n"
    "  disconnect DEVICE [SESSION] [--force] end a print session (--force: stop at once)\n"
    "  policy DEVICE keepalive|on_demand [IDLE_SEC]\n"
    "                                        change a device's connect policy\n"
    "  state DEVICE                          show a device's state\n"
    "\n"
    "--json prints the agent's reply as it came. Exit status: 0 success, 1 the agent\n"
    "answered with an error, 2 bad usage, 3 no agent is running.\n";

int usage(const std::string& why) {
  if (!why.empty()) std::cerr << "nordwick-ctl: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool raw = false, force = false;
  int timeoutSec = 60;  // a start may probe every device first
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      raw = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--timeout" && i + 1 < args.size()) {
      timeoutSec = std::atoi(args[++i].c_str());
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty()) return usage("");
  const std::string& cmd = pos[0];
  auto need = [&](size_t n) { return pos.size() >= n + 1; };
  nlohmann::ordered_json req;
  req["sender"] = "nordwick-ctl";
  req["id"] = std::to_string(::getpid());
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  if (cmd == "show" || cmd == "start" || cmd == "stop" || cmd == "reload" || cmd == "exit") {
    req["cmd"] = cmd;
  } else if (cmd == "connect" && need(2)) {
    req["cmd"] = "connect_device";
    params["deviceId"] = pos[1];
    params["sessionId"] = pos[2];
  } else if (cmd == "disconnect" && need(1)) {
    req["cmd"] = "disconnect_device";
    params["deviceId"] = pos[1];
    params["sessionId"] = pos.size() > 2 ? pos[2] : "";
    params["force"] = force;
  } else if (cmd == "policy" && need(2)) {
    req["cmd"] = "set_device_policy";
    params["deviceId"] = pos[1];
    params["connectPolicy"] = pos[2];
    if (pos.size() > 3) params["idleDisconnectSec"] = std::atoi(pos[3].c_str());
  } else if (cmd == "state" && need(1)) {
    req["cmd"] = "query_device_state";
    params["deviceId"] = pos[1];
  } else {
    return usage("unknown command or missing arguments: " + cmd);
  }
  req["params"] = params;

  // The agent's pipe prefix comes from the same settings file as the agent's.
  support::Settings settings;
  if (const char* path = std::getenv("AGENT_SETTINGS"); path && *path)
    (void)support::loadSettings(path, settings);
  support::setSettings(settings);

  auto [reply, err] = session::pipeRequest(session::kControlPipe, req.dump() + "\n",
                                           std::chrono::seconds(timeoutSec));
  if (err) {
    if (err.is(net::ErrKind::Refused) || err.is(net::ErrKind::Other))
      std::cerr << "nordwick-ctl: no agent is running (" << err.text << ")\n";
    else
      std::cerr << "nordwick-ctl: " << err.text << "\n";
    return 3;
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply);
  } catch (const std::exception&) {
    std::cerr << "nordwick-ctl: unreadable reply: " << reply << "\n";
    return 1;
  }
  const auto& ret = j.value("ret", nlohmann::json::object());
  int code = ret.value("code", -1);
  if (raw) {
    std::cout << reply << "\n";
  } else {
    std::cout << (code == 0 ? "ok" : "error " + std::to_string(code)) << ": "
              << ret.value("msg", "");
    if (ret.contains("state")) std::cout << " (state " << ret.value("state", "") << ")";
    std::cout << "\n";
    if (ret.contains("data"))
      for (auto& [k, v] : ret["data"].items()) std::cout << "  " << k << ": " << v << "\n";
  }
  return code == 0 ? 0 : 1;
}
