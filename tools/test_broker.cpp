// The test broker as a program, for the demo and for use by hand.
//
//   test_broker --host 127.0.3.1 [--port 9999] --zone print.test [--pki DIR]
//               --devices devices.json [--plain] [--no-tickets]
//
// --plain: plain TCP instead of TLS (for a TLS terminator such as stunnel in front);
// --no-tickets: no TLS 1.3 session tickets (they are sent by default, as OpenSSL and Go
// servers do).
//
// devices.json: {"<device id>": {"password": "...", "boxHost": "127.0.4.1",
//                 "portRemap": {"80": 8080}, "p2pAddr": "127.0.4.1:9009", "answer": "accept" | "refuse",
//                 "code": "...", "msg": "...", "flow": {"totalTx": 0, "version": "..."}}}
// The PKI folder gets ca.pem (the trust anchor for the agent) on first use. Without
// --pki a fresh folder under the temporary folder is made and named on standard output,
// so that a run from a checkout leaves nothing in it.
#include "tools/peers/test_broker.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tools/peers/args.h"
#include "tools/peers/test_pki.h"

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  std::string host = args.get("host", "127.0.3.1");
  std::string zone = args.get("zone", "print.test");
  std::string pkiDir = args.has("pki") ? args.get("pki") : peers::freshTempDir("test_broker-pki");
  if (pkiDir.empty()) {
    std::cerr << "test_broker: cannot make a folder for the test CA\n";
    return 1;
  }
  if (!args.has("pki")) std::cout << "test_broker: test CA in " << pkiDir << "\n" << std::flush;
  peers::TestPki pki{pkiDir + "/ca.pem", pkiDir + "/server.pem", pkiDir + "/server.key"};
  if (!std::filesystem::exists(pki.certFile)) {
    if (net::Error e = peers::makeTestPki(pkiDir, {"wp." + zone}, {}, pki)) {
      std::cerr << "test_broker: " << e.text << "\n";
      return 1;
    }
  }
  peers::blockStopSignals();  // before any thread starts

  peers::TestBroker broker(host, {pki.certFile, pki.keyFile}, args.num("port", 9999));
  broker.setPlain(args.has("plain"));
  if (args.has("no-tickets")) broker.setSessionTickets(false);
  if (args.has("devices")) {
    std::ifstream in(args.get("devices"));
    nlohmann::json j;
    try {
      in >> j;
    } catch (const std::exception& e) {
      std::cerr << "test_broker: bad devices file: " << e.what() << "\n";
      return 1;
    }
    for (auto& [id, v] : j.items()) {
      peers::BrokerDevice d;
      d.password = v.value("password", "");
      d.boxHost = v.value("boxHost", "127.0.0.1");
      d.p2pAddr = v.value("p2pAddr", "");
      if (v.value("answer", "accept") == "refuse") {
        d.answer = peers::BrokerAnswer::Refuse;
        d.code = v.value("code", "");
        d.msg = v.value("msg", "");
      }
      if (v.contains("portRemap"))
        for (auto& [from, to] : v["portRemap"].items())
          d.portRemap[std::stoi(from)] = to.get<int>();
      if (v.contains("flow")) {
        auto& f = v["flow"];
        d.flow.TotalTx = f.value("totalTx", 0LL);
        d.flow.TotalRx = f.value("totalRx", 0LL);
        d.flow.PeriodTx = f.value("periodTx", 0LL);
        d.flow.PeriodRx = f.value("periodRx", 0LL);
        d.flow.CloudVersion = f.value("version", "");
      }
      broker.setDevice(id, d);
    }
  }
  if (net::Error e = broker.start()) {
    std::cerr << "test_broker: " << e.text << "\n";
    return 1;
  }
  std::cout << "test_broker: listening on " << broker.addr() << " as wp." << zone << std::endl;
  peers::waitForStopSignal();
  broker.stop();
  std::cout << "test_broker: " << broker.relays() << " relays" << std::endl;
  return 0;
}
