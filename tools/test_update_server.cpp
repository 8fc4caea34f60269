// The test update service as a program, for the demo and for use by hand.
//
//   test_update_server --addr 127.0.5.1:8443 [--pki DIR] --file PATH --version 1.5.2
//                      [--force] [--exe NAME] [--path /builds/next] [--desc TEXT]
//                      [--reply FILE]
//
// HTTPS with a certificate of the test CA (the PKI folder gets ca.pem, the trust anchor
// for the agent's "updateCaFile", on first use). "/toolsUpdate" answers with one entry
// for the file (its MD5 computed here), and the file is served at /dl<path>/<exe>; so
// the agent's settings are updateUrl = https://<addr>, downloadUrl = https://<addr>/dl.
// --reply FILE answers "/toolsUpdate" with that file's bytes instead.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/sysutil.h"
#include "tools/peers/args.h"
#include "tools/peers/test_pki.h"
#include "tools/peers/update_server.h"

namespace {

std::string readAll(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  std::string addr = args.get("addr", "127.0.5.1:8443");
  std::string host = addr.substr(0, addr.rfind(':'));
  std::string pkiDir =
      args.has("pki") ? args.get("pki") : peers::freshTempDir("test_update_server-pki");
  if (pkiDir.empty()) {
    std::cerr << "test_update_server: cannot make a folder for the test CA\n";
    return 1;
  }
  if (!args.has("pki")) std::cout << "test_update_server: test CA in " << pkiDir << "\n" << std::flush;
  peers::TestPki pki{pkiDir + "/ca.pem", pkiDir + "/server.pem", pkiDir + "/server.key"};
  if (!std::filesystem::exists(pki.certFile)) {
    if (net::Error e = peers::makeTestPki(pkiDir, {"update.test"}, {host}, pki)) {
      std::cerr << "test_update_server: " << e.text << "\n";
      return 1;
    }
  }
  peers::blockStopSignals();  // before any thread starts

  peers::UpdateServer server;
  std::string exe = args.get("exe", "nordwick-agent");
  std::string path = args.get("path", "/builds/next");
  if (args.has("file")) {
    bool ok = false;
    std::string bytes = readAll(args.get("file"), ok);
    if (!ok) {
      std::cerr << "test_update_server: cannot read " << args.get("file") << "\n";
      return 1;
    }
    server.addFile("/dl" + path + "/" + exe, bytes);
    server.setVersions({peers::UpdateServer::entry(
        args.get("version", "0.0.1"), args.has("force"), exe, support::Md5sum(bytes), path,
        args.get("date", "2026-12-01"), args.get("desc", "test build"))});
  }
  if (args.has("reply")) {
    bool ok = false;
    std::string body = readAll(args.get("reply"), ok);
    if (!ok) {
      std::cerr << "test_update_server: cannot read " << args.get("reply") << "\n";
      return 1;
    }
    server.setReply(200, body);
  }
  if (net::Error e = server.start(addr, pki)) {
    std::cerr << "test_update_server: " << e.text << "\n";
    return 1;
  }
  std::cout << "test_update_server: " << server.baseUrl() << " (CA " << pki.caFile << ")"
            << std::endl;
  peers::waitForStopSignal();
  server.stop();
  std::cout << "test_update_server: " << server.queries().size() << " queries, "
            << server.downloads().size() << " downloads" << std::endl;
  return 0;
}
