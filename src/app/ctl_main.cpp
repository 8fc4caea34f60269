// nordwick-ctl: sends one request to a running agent over its control pipe and prints
// the reply. Its arguments are checked here, before anything goes to the pipe; the
// exit statuses are in the help table below.
//
//   nordwick-ctl [--json] [--timeout SEC] COMMAND [ARGS]
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/ctl_diagnosis.h"
#include "session/control_protocol.h"
#include "session/pipe.h"
#include "support/program_help.h"
#include "support/settings.h"
#include "version/version.h"

namespace {

// These are the process's exit statuses, repeated as text in makeCtlHelp, so a change here needs
// one there. kUsage is returned before anything is sent; kNoAgent means that the pipe request
// failed.
enum Exit { kOk = 0, kAgentError = 1, kUsage = 2, kNoAgent = 3 };

// Builds the one table behind both --help and --man, so the two show the same content. The nested
// braces are matched to support::ProgramHelp by position: a section moved or left out would land
// in another field.
support::ProgramHelp makeCtlHelp() {
  support::ProgramHelp help{
      "nordwick-ctl",
      "controls a running Nordwick print agent over its control pipe",
      {"[--json] [--timeout SEC] COMMAND [ARGS]", "--help | --version"},
      {"nordwick-ctl sends one request to the nordwick-agent(1) running for this user and "
       "prints the reply: \"ok\" or \"error CODE\", the agent's message and state, then the "
       "reply's data one key a line.",
       "The arguments are checked before anything is sent: an unknown command, a missing or "
       "extra argument, a connect policy other than keepalive or on_demand, or an idle time "
       "that is not a non-negative whole number is a usage error (status 2)."},
      {{"show", "bring the agent's window to the front"},
       {"start", "start all devices whose connect policy is not on_demand"},
       {"stop", "stop all devices"},
       {"reload", "reload the device list file and apply it: removed devices stop, added "
                  "and changed ones start as at start-up, the others run on"},
       {"exit", "end the agent"},
       {"connect DEVICE SESSION", "open a print session of an on_demand device, starting it "
                                  "when it is not running"},
       {"disconnect DEVICE [SESSION]", "end a print session (without SESSION: all of the "
                                       "device's sessions); the device stops three minutes "
                                       "after its last session, at once with --force. A "
                                       "SESSION that is not open is reported (status 1)"},
       {"policy DEVICE keepalive|on_demand [IDLE_SEC]",
        "change a device's connect policy and, when IDLE_SEC is above 0, its idle limit in "
        "seconds"},
       {"state DEVICE", "show a device's state and its number of open sessions"},
       {"list [DEVICE]", "list every device (or one): id, remark, connect policy, run and device "
                         "state, path (broker, lan or p2p), local address and ports, traffic"},
       {"add DEVICE PASSWORD|- [EDIT OPTIONS]",
        "add a device to the list, save it and, while the agent's devices are started, start "
        "it; a PASSWORD of - (or --password-stdin) is read from the first line of standard "
        "input, so that it does not show in the process list"},
       {"set DEVICE [EDIT OPTIONS]", "change a device's entry (the options given only), save it "
                                     "and start the device again when it runs"},
       {"remove DEVICE", "stop a device (its listeners close) and remove it from the list"}},
      {{"--json", "print the agent's reply as it came (one JSON line)"},
       {"--timeout SEC", "wait at most SEC seconds (a whole number above 0) for the reply; "
                         "default 60"},
       {"--force", "with disconnect: stop the device at once"},
       {"--remark TEXT", "edit option: the device's note"},
       {"--policy keepalive|on_demand", "edit option: the connect policy (add: keepalive)"},
       {"--local-ip ADDR", "edit option: the loopback or local address the device's ports "
                           "listen on (add: the first free one from 127.8.8.1)"},
       {"--port BOX[:LOCAL]", "edit option, repeatable: map the box's port BOX to the local "
                              "port LOCAL (default: the same number); BOX 80 is the web port. "
                              "With add the ports given replace the default set; with set each "
                              "replaces the mapping of its box port"},
       {"--compress, --no-compress", "edit option: compress the device's streams or not"},
       {"--no-direct, --direct", "edit option: forbid or allow the direct (LAN or P2P) path"},
       {"--password-stdin", "with add or set: read the password from the first line of standard "
                            "input"},
       {"--version", "print the version and exit"},
       {"-h, --help", "print this help and exit"}},
      {{"/etc/nordwick-agent/agent-settings.json",
        "Deployment settings; their pipe prefix names the agent's control pipe."}},
      {{"AGENT_SETTINGS", "the deployment settings file to read instead, as the agent does"}},
      {{"0", "the agent answered with success"},
       {"1", "the agent answered with an error, its reply was unreadable, or disconnect named "
             "a session that is not open"},
       {"2", "bad usage: unknown command or option, missing, extra or invalid argument"},
       {"3", "no agent is running, or it did not answer in time"}},
      {{"nordwick-ctl state box1", "show the state of device box1"},
       {"nordwick-ctl connect box1 job-42",
        "open the print session job-42 of device box1"},
       {"nordwick-ctl disconnect box1 job-42", "end that session"},
       {"nordwick-ctl policy box1 on_demand 600",
        "make box1 an on_demand device that is disconnected after 10 idle minutes"},
       {"nordwick-ctl --json state box1", "the same state as the agent's JSON reply"},
       {"echo \"$PW\" | nordwick-ctl add box2 - --port 9100 --port 80:28080",
        "add box2 with its raw port 9100 and its web page on local port 28080"},
       {"nordwick-ctl set box2 --port 9100:9200", "box2's port 9100 is now local port 9200"},
       {"nordwick-ctl --json list", "every device as JSON"}},
      {"nordwick-agent(1)"}};
  // The diagnosis commands keep their help beside their own code and join the end of the command
  // table here.
  for (auto& e : ctl::diagnosisCommandHelp()) help.commands.push_back(e);
  return help;
}

// The table is built on the first call and kept until the process ends, so the returned reference
// stays valid and a run that prints no help never builds it.
const support::ProgramHelp& ctlHelp() {
  static const support::ProgramHelp help = makeCtlHelp();
  return help;
}

// Returns the status as well as printing, so that main can end with "return usage(...)". The text
// goes to standard error and leaves standard output to replies.
int usage(const std::string& why) {
  std::cerr << "nordwick-ctl: " << why << " (see nordwick-ctl --help)\n";
  return kUsage;
}

// A whole number of digits only, at most max.
std::optional<long long> wholeNumber(const std::string& s, long long max) {
  // Eighteen digits at most keep v within long long, whose largest value has 19 digits, so the sum
  // cannot overflow before it is compared with max. Leading zeros count toward the 18. An empty
  // string is refused, not read as 0.
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    // Signs, spaces and points are refused here, so "-5", "+5" and "1.5" all fail.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

struct Request {
  // ordered_json keeps keys in the order they are added, so they go out in the order buildRequest
  // sets them.
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  std::string cmd;
};

// The edit options of add and set, as given on the command line.
struct EditOptions {
  // Set along with every edit option, so that buildRequest can refuse them all for other commands
  // with one test.
  bool any = false;
  bool passwordStdin = false;
  // An optional tells an option that was not given from one given an empty value: --remark ""
  // still sends an empty remark.
  std::optional<std::string> remark, policy, localIp;
  std::optional<bool> compress, noDirect;
  // Kept as typed; addEditParams parses them, so that an error can quote the original text.
  std::vector<std::string> ports;
};

// "BOX" or "BOX:LOCAL", each a port from 1 to 65535.
std::optional<std::pair<long long, long long>> portArg(const std::string& s) {
  size_t colon = s.find(':');
  // Without a colon, substr takes the whole string and both ports are the same: "9100" gives 9100
  // and 9100. "80:28080" gives 80 and 28080. "80:" fails on its empty second part, and "1:2:3" on
  // the colon left in "2:3".
  std::optional<long long> box = wholeNumber(s.substr(0, colon), 65535);
  std::optional<long long> local =
      colon == std::string::npos ? box : wholeNumber(s.substr(colon + 1), 65535);
  // wholeNumber accepts 0, so the lower bound of the port range is checked here.
  if (!box || !local || *box == 0 || *local == 0) return std::nullopt;
  return std::make_pair(*box, *local);
}

// The first line of standard input, without its line end.
std::optional<std::string> readPasswordLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // getline removes only the newline, so a line ended by CR LF would otherwise leave a carriage
  // return in the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // An empty line is treated like the end of input: the caller reports that there is no password.
  if (line.empty()) return std::nullopt;
  return line;
}

// Adds the edit options to a request of add or set; false with why on a bad value.
bool addEditParams(const EditOptions& o, Request& r, std::string& why) {
  if (o.remark) r.params["remark"] = *o.remark;
  if (o.policy) {
    if (*o.policy != "keepalive" && *o.policy != "on_demand") {
      why = "--policy: the connect policy is keepalive or on_demand, not \"" + *o.policy + "\"";
      return false;
    }
    r.params["connectPolicy"] = *o.policy;
  }
  if (o.localIp) r.params["localIp"] = *o.localIp;
  // This tests whether the option was given, not its value: --no-compress holds false and is still
  // sent.
  if (o.compress) r.params["useCompress"] = *o.compress;
  if (o.noDirect) r.params["disableP2P"] = *o.noDirect;
  if (!o.ports.empty()) {
    // The entries keep the order typed: "--port 9100 --port 80:28080" becomes 9100 to 9100, then
    // 80 to 28080. The list is stored only once every entry has parsed.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : o.ports) {
      auto pr = portArg(p);
      if (!pr) {
        why = "--port: BOX or BOX:LOCAL, each a port from 1 to 65535, not \"" + p + "\"";
        return false;
      }
      // The library reads a braced list of pairs whose first parts are strings as one object, not
      // as nested arrays.
      list.push_back({{"box", pr->first}, {"local", pr->second}});
    }
    r.params["ports"] = list;
  }
  return true;
}

// The request for the command line's positional arguments, or a usage error in why.
std::optional<Request> buildRequest(const std::vector<std::string>& pos, bool force,
                                    const EditOptions& edit, std::string& why) {
  // pos must hold at least the command name; main refuses an empty list before calling. With none,
  // the unsigned subtraction below would wrap round.
  const std::string& cmd = pos[0];
  size_t args = pos.size() - 1;
  // A branch may index pos only after this has accepted the count, since the reads themselves are
  // not guarded.
  auto count = [&](size_t min, size_t max, const char* form) {
    if (args >= min && args <= max) return true;
    why = std::string(args < min ? "missing" : "too many") + " arguments: " + form;
    return false;
  };
  // Checked before any branch runs, because an empty session id in a disconnect request means that
  // no session was named. Without this, a script's unset variable in disconnect box1 "$JOB" would
  // ask to end all of the device's sessions.
  for (size_t i = 1; i < pos.size(); ++i) {
    if (pos[i].empty()) {
      why = cmd + ": an argument is empty";
      return std::nullopt;
    }
  }
  Request r;
  // An option that does not apply to the command is a usage error, so that it is not silently
  // dropped.
  if (force && cmd != "disconnect") {
    why = "--force goes with disconnect only";
    return std::nullopt;
  }
  if (edit.any && cmd != "add" && cmd != "set") {
    why = "the edit options go with add and set only";
    return std::nullopt;
  }
  if (cmd == "show" || cmd == "start" || cmd == "stop" || cmd == "reload" || cmd == "exit") {
    if (!count(0, 0, cmd.c_str())) return std::nullopt;
    r.cmd = cmd;
  } else if (cmd == "connect") {
    if (!count(2, 2, "connect DEVICE SESSION")) return std::nullopt;
    r.cmd = "connect_device";
    r.params["deviceId"] = pos[1];
    r.params["sessionId"] = pos[2];
  } else if (cmd == "disconnect") {
    if (!count(1, 2, "disconnect DEVICE [SESSION]")) return std::nullopt;
    r.cmd = "disconnect_device";
    r.params["deviceId"] = pos[1];
    // The key is sent even when no session is named, with an empty string as its value.
    r.params["sessionId"] = args > 1 ? pos[2] : "";
    r.params["force"] = force;
  } else if (cmd == "policy") {
    if (!count(2, 3, "policy DEVICE keepalive|on_demand [IDLE_SEC]")) return std::nullopt;
    if (pos[2] != "keepalive" && pos[2] != "on_demand") {
      why = "policy: the connect policy is keepalive or on_demand, not \"" + pos[2] + "\"";
      return std::nullopt;
    }
    r.cmd = "set_device_policy";
    r.params["deviceId"] = pos[1];
    r.params["connectPolicy"] = pos[2];
    if (args > 2) {
      // Without IDLE_SEC the key is left out of the request altogether, while a typed 0 is sent as
      // 0.
      std::optional<long long> idle = wholeNumber(pos[3], INT_MAX);
      if (!idle) {
        why = "policy: IDLE_SEC is a whole number of seconds from 0 to " +
              std::to_string(INT_MAX) + ", not \"" + pos[3] + "\"";
        return std::nullopt;
      }
      r.params["idleDisconnectSec"] = *idle;
    }
  } else if (cmd == "state") {
    if (!count(1, 1, "state DEVICE")) return std::nullopt;
    r.cmd = "query_device_state";
    r.params["deviceId"] = pos[1];
  } else if (cmd == "list") {
    if (!count(0, 1, "list [DEVICE]")) return std::nullopt;
    r.cmd = "list_devices";
    if (args > 0) r.params["deviceId"] = pos[1];
  } else if (cmd == "remove") {
    if (!count(1, 1, "remove DEVICE")) return std::nullopt;
    r.cmd = "remove_device";
    r.params["deviceId"] = pos[1];
  } else if (cmd == "add" || cmd == "set") {
    bool add = cmd == "add";
    // The first condition that holds picks the form. With --password-stdin, add takes the device
    // alone; otherwise it needs a password or "-" as its second argument. set takes no positional
    // password in either case.
    if (add && edit.passwordStdin ? !count(1, 1, "add DEVICE --password-stdin [EDIT OPTIONS]")
        : add                     ? !count(2, 2, "add DEVICE PASSWORD|- [EDIT OPTIONS]")
                                  : !count(1, 1, "set DEVICE [EDIT OPTIONS]"))
      return std::nullopt;
    r.cmd = add ? "add_device" : "set_device";
    r.params["deviceId"] = pos[1];
    // The order of these tests matters: add with --password-stdin has no pos[2], and || stops
    // before reading it. Standard input is read only after the count is accepted, so a command
    // with missing arguments fails at once and does not wait for a line.
    if (edit.passwordStdin || (add && pos[2] == "-")) {
      std::optional<std::string> pw = readPasswordLine();
      if (!pw) {
        why = cmd + ": no password on standard input";
        return std::nullopt;
      }
      r.params["password"] = *pw;
    } else if (add) {
      r.params["password"] = pos[2];
    }
    if (!addEditParams(edit, r, why)) return std::nullopt;
    // deviceId is in the request by now, so a size of 1 means that no option added a key. The test
    // has to follow both the password and addEditParams: "set box1 --password-stdin" alone counts
    // as a change.
    if (!add && r.params.size() == 1) {
      why = "set: nothing to change (give an edit option)";
      return std::nullopt;
    }
  } else {
    why = "unknown command \"" + cmd + "\"";
    return std::nullopt;
  }
  return r;
}

// What a result code means, for a reply whose message does not say it.
std::string codeMeaning(int code) {
  // A code not listed gets the general text, including the -1 that main uses when a reply has no
  // integer code.
  switch (code) {
    case session::code::kAccountRejected:
      return "the box refused the device id or password";
    case session::code::kBoxOffline:
      return "the box is offline or unknown to the broker";
    case session::code::kNameNotResolved:
      return "the broker's name of the box could not be resolved";
    case session::code::kConnectionFailed:
      return "the connection to the broker or the box failed";
    case session::code::kPortInvalid:
      return "a port of the device is invalid";
    default:
      return "the device reported an error";
  }
}

// A string is printed bare and anything else as JSON, so a port looks the same whether it arrives
// as 9100 or "9100".
std::string text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// list_devices' data, one line per device.
void printDevices(const nlohmann::json& devices) {
  // main passes an empty array when the reply has no "devices" key, so that case ends here too.
  if (!devices.is_array() || devices.empty()) {
    std::cout << "no devices\n";
    return;
  }
  for (const auto& d : devices) {
    // value() throws on anything but an object, so other entries are skipped.
    if (!d.is_object()) continue;
    // An empty string is the default for a missing field, and the optional parts below are printed
    // only when theirs is not empty.
    std::string run = d.value("connState", ""), dev = d.value("deviceState", "");
    std::cout << d.value("deviceId", "") << "\n";
    if (!d.value("remark", "").empty()) std::cout << "  remark: " << d.value("remark", "") << "\n";
    std::cout << "  policy: " << d.value("connectPolicy", "");
    if (d.value("idleDisconnectSec", 0) > 0)
      std::cout << ", idle limit " << d.value("idleDisconnectSec", 0) << " s";
    std::cout << "\n  state: " << (run.empty() ? "not started" : run);
    if (!dev.empty()) std::cout << ", device " << dev;
    if (!d.value("stateMsg", "").empty()) std::cout << " (" << d.value("stateMsg", "") << ")";
    if (!d.value("path", "").empty()) std::cout << ", path " << d.value("path", "");
    // A mapping of box port 80 to local port 28080 prints as "80->28080".
    std::cout << "\n  local address: " << d.value("localIp", "") << "\n  ports (box -> local):";
    if (d.contains("ports") && d["ports"].is_array())
      for (const auto& p : d["ports"])
        if (p.is_object()) std::cout << " " << text(p.value("box", nlohmann::json())) << "->"
                                     << text(p.value("local", nlohmann::json()));
    std::cout << "\n  compress: " << (d.value("useCompress", false) ? "yes" : "no")
              << ", direct path: " << (d.value("disableP2P", false) ? "off" : "allowed")
              << "\n  traffic: " << text(d.value("trafficSent", nlohmann::json(0)))
              << " bytes sent, " << text(d.value("trafficReceived", nlohmann::json(0)))
              << " bytes received, " << text(d.value("activeConnections", nlohmann::json(0)))
              << " connections open\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool raw = false, force = false;
  EditOptions edit;
  long long timeoutSec = 60;  // a start may probe every device first
  std::vector<std::string> pos;
  // One pass from left to right, so options may stand before, between or after the positional
  // arguments. The first bad option ends the run, and --help or --version takes effect where it is
  // reached: an unknown option ahead of it still gives a usage error.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      raw = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--remark" || a == "--policy" || a == "--local-ip" || a == "--port") {
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      // The next argument is taken as the value whatever it looks like: "--remark --json" sets the
      // remark to "--json". a still refers to the option afterwards, since args itself does not
      // change.
      const std::string& v = args[++i];
      if (a == "--remark") edit.remark = v;
      if (a == "--policy") edit.policy = v;
      if (a == "--local-ip") edit.localIp = v;
      // Ports add up, while a repeat of one of the other three replaces the earlier value.
      if (a == "--port") edit.ports.push_back(v);
      edit.any = true;
    } else if (a == "--compress" || a == "--no-compress") {
      edit.compress = a == "--compress";
      edit.any = true;
    } else if (a == "--direct" || a == "--no-direct") {
      // Both spellings set one field, so the later one wins. It is true for --no-direct because
      // the request key, disableP2P, is negative too.
      edit.noDirect = a == "--no-direct";
      edit.any = true;
    } else if (a == "--password-stdin") {
      edit.passwordStdin = true;
      edit.any = true;
    } else if (a == "--timeout") {
      if (i + 1 >= args.size()) return usage("--timeout needs a number of seconds");
      // The limit is one day, 86400 seconds. After ++i, args[i] is the value, which is what the
      // error message quotes.
      std::optional<long long> t = wholeNumber(args[++i], 24 * 3600);
      if (!t || *t == 0)
        return usage("--timeout: a whole number of seconds from 1 to 86400, not \"" + args[i] +
                     "\"");
      timeoutSec = *t;
    } else if (a == "-h" || a == "--help") {
      std::cout << support::helpText(ctlHelp(), "nordwick-ctl");
      return kOk;
    } else if (a == "--version") {
      std::cout << "nordwick-ctl " << buildinfo::versionText() << " (" << buildinfo::gitHash()
                << ", built " << buildinfo::buildTime() << ")\n";
      return kOk;
    } else if (a == "--man") {  // the build writes the manual page this way
      std::cout << support::manPage(ctlHelp(), buildinfo::version());
      return kOk;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here: it is kept as a positional argument, which add reads as a
      // password on standard input.
      return usage("unknown option " + a);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.empty()) return usage("no command given");
  std::string why;
  std::optional<Request> built;
  // Both builders follow one contract: an empty result comes with its reason in why, so a single
  // test after them covers either path.
  if (ctl::isDiagnosisCommand(pos[0])) {
    if (force) return usage("--force goes with disconnect only");
    auto d = ctl::buildDiagnosisRequest(pos, why);
    // Request holds params before cmd, the reverse of DiagnosisRequest, so the order inside these
    // braces matters.
    if (d) built = Request{d->params, d->cmd};
  } else {
    built = buildRequest(pos, force, edit, why);
  }
  if (!built) return usage(why);

  // The envelope is the same for every command; only cmd and params differ. The process id is sent
  // as a string.
  nlohmann::ordered_json req;
  req["sender"] = "nordwick-ctl";
  req["id"] = std::to_string(::getpid());
  req["cmd"] = built->cmd;
  req["params"] = built->params;

  // The agent's pipe prefix comes from the same settings file as the agent's.
  support::Settings settings;
  if (const char* path = std::getenv("AGENT_SETTINGS"); path && *path)
    (void)support::loadSettings(path, settings);
  // The settings have to be in place before pipeRequest is called, since the pipe's prefix comes
  // from them.
  support::setSettings(settings);

  // dump() without an indent writes a single line and escapes line breaks inside strings, so the
  // newline added here is the only one and marks the end of the request.
  auto [reply, err] = session::pipeRequest(session::kControlPipe, req.dump() + "\n",
                                           std::chrono::seconds(timeoutSec));
  // The kind of error changes only the wording; each failure of the exchange ends with status 3.
  if (err) {
    if (err.is(net::ErrKind::Refused) || err.is(net::ErrKind::Other))
      std::cerr << "nordwick-ctl: no agent is running (" << err.text << ")\n";
    else
      std::cerr << "nordwick-ctl: " << err.text << "\n";
    return kNoAgent;
  }
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is not an object, so the one test below covers bad syntax and a wrong type alike.
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object()) {
    std::cerr << "nordwick-ctl: unreadable reply: " << reply << "\n";
    return kAgentError;
  }
  // A "ret" that is missing or not an object becomes an empty one, so the lookups below need no
  // further check of its type.
  nlohmann::json ret = j.value("ret", nlohmann::json::object());
  if (!ret.is_object()) ret = nlohmann::json::object();
  // Without an integer code the result is -1, so such a reply counts as an error and not as
  // success.
  int code = ret.contains("code") && ret["code"].is_number_integer() ? ret["code"].get<int>() : -1;
  // With --json, a diagnosis reply goes on to the raw branch below, except for bugreport, whose
  // text still goes to its file. That leaves no case for the function's own JSON form, hence the
  // false. A failed diagnosis command also goes on, to be reported like any other error.
  if (code == 0 && ctl::isDiagnosisCommand(pos[0]) && (!raw || pos[0] == "bugreport"))
    return ctl::printDiagnosisReply(pos, ret, false);
  if (raw) {
    std::cout << reply << "\n";
  } else if (code == 0 && built->cmd == "list_devices" && ret.contains("data") &&
             ret["data"].is_object()) {
    printDevices(ret["data"].value("devices", nlohmann::json::array()));
  } else {
    std::string msg = ret.value("msg", "");
    // The agent answers "ok" as the message of a device error whose device left its
    // message empty: say what the code means instead.
    if (code != 0 && (msg.empty() || msg == "ok")) {
      // For the offline code with the message "ok", the output changes from "ok" to "the box is
      // offline or unknown to the broker", followed by the device state when the reply has one.
      msg = codeMeaning(code);
      if (ret.contains("data") && ret["data"].is_object() &&
          !ret["data"].value("deviceState", "").empty())
        msg += " (device state " + ret["data"].value("deviceState", "") + ")";
    }
    std::cout << (code == 0 ? "ok" : "error " + std::to_string(code)) << ": " << msg;
    if (ret.contains("state")) std::cout << " (state " << ret.value("state", "") << ")";
    std::cout << "\n";
    // Values are written as JSON, so strings keep their quotes here.
    if (ret.contains("data") && ret["data"].is_object())
      for (auto& [k, v] : ret["data"].items()) std::cout << "  " << k << ": " << v << "\n";
  }
  // Tested after the printing and for the raw form too, so a script that uses --json can still
  // rely on the exit status.
  if (code != 0) return kAgentError;
  // The agent marks a named session that was not open (and changed nothing for it).
  const nlohmann::json& data = ret.contains("data") ? ret["data"] : nlohmann::json();
  // Applies only when a session was named and the reply holds an explicit false; a reply without
  // the key counts as success. The reply has already been printed, and this line goes to standard
  // error, so JSON on standard output stays intact.
  if (built->cmd == "disconnect_device" && pos.size() > 2 && data.is_object() &&
      data.contains("sessionOpen") && data["sessionOpen"] == false) {
    std::cerr << "nordwick-ctl: session \"" << pos[2] << "\" is not open on device \"" << pos[1]
              << "\"\n";
    return kAgentError;
  }
  return kOk;
}
