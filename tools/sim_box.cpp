// The simulated print box as a program, for the demo and for use by hand.
//
//   sim_box --host 127.0.4.1 --record 9100,9101,9102,631 --echo 7000 --web 8080
//           [--out DIR] [--api-password PW] [--username ID]
//           [--p2p 127.0.4.1:9009] [--stun 127.0.5.1:3478] [--discovery 9000]
//
// Raw printing ports record what they receive; with --out, each finished connection
// is written to DIR/port<P>-<N>.bin (while the bytes kept stay under 512 MiB) and a line
// "received port=P bytes=B crc32=C" is printed, in the order the connections end. The web port
// serves the box API and answers any other path.
//
// --p2p opens the box's direct-path peer on that address (give it to the test broker as
// the device's "p2pAddr"): it answers the agent's address line with the address of a
// UDP socket of its own (learnt from --stun when given, else the socket's own address on
// --host) and punches back from that socket. --discovery answers LAN discovery probes on
// that UDP port from --host (probes to 127.255.255.255 on loopback), naming --username.
#include "tools/peers/sim_box.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "tools/peers/args.h"
#include "tools/peers/discovery_responder.h"
#include "tools/peers/p2p_box.h"
#include "tools/peers/simbox_api.h"

int main(int argc, char** argv) {
  peers::Args args(argc, argv);
  peers::blockStopSignals();

  std::string host = args.get("host", "127.0.4.1");
  std::string out = args.get("out");
  // Large benchmark streams are counted, not stored.
  peers::SimBox box(host, out.empty() ? 0 : (512u << 20));
  for (int p : args.list("record"))
    if (net::Error e = box.addRecordPort(p)) {
      std::cerr << "sim_box: port " << p << ": " << e.text << "\n";
      return 1;
    }
  for (int p : args.list("echo"))
    if (net::Error e = box.addEchoPort(p)) {
      std::cerr << "sim_box: port " << p << ": " << e.text << "\n";
      return 1;
    }
  peers::SimBoxApi api;
  api.setPassword(args.get("api-password", ""));
  api.setCloudUsername(args.get("username", ""));
  if (args.has("web")) {
    if (net::Error e = box.addWebPort(
            args.num("web", 8080), [&api](const peers::HttpRequest& r) { return api.handle(r); })) {
      std::cerr << "sim_box: web: " << e.text << "\n";
      return 1;
    }
  }
  std::unique_ptr<peers::P2PBox> p2pBox;
  if (args.has("p2p")) {
    peers::P2PBoxOptions po;
    po.udpIp = host;
    if (args.has("stun")) po.stunServers = {args.get("stun")};
    p2pBox = std::make_unique<peers::P2PBox>(po);
    if (net::Error e = p2pBox->start(args.get("p2p"))) {
      std::cerr << "sim_box: p2p: " << e.text << "\n";
      return 1;
    }
  }
  peers::DiscoveryResponder discovery;
  if (args.has("discovery")) {
    discovery.setAnswer({{"model", "simbox"}, {"username", args.get("username", "")}});
    if (net::Error e = discovery.start(host, args.num("discovery", 9000))) {
      std::cerr << "sim_box: discovery: " << e.text << "\n";
      return 1;
    }
  }
  std::cout << "sim_box: serving on " << host << std::endl;

  // Report finished connections until stopped.
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    // Each connection as it ends, whatever the order: one held open must not hold back
    // the report of those after it.
    std::map<int, std::vector<bool>> reported;
    while (!stop.load()) {
      for (int p : args.list("record")) {
        auto conns = box.received(p);
        auto& done = reported[p];
        done.resize(conns.size(), false);
        for (size_t i = 0; i < conns.size(); ++i) {
          if (done[i] || !conns[i].ended) continue;
          done[i] = true;
          std::printf("received port=%d bytes=%llu crc32=%08x\n", p,
                      static_cast<unsigned long long>(conns[i].bytes), conns[i].crc);
          // Only connections whose bytes were all kept (the store has a limit).
          if (!out.empty() && conns[i].data.size() == conns[i].bytes) {
            std::ofstream f(
                out + "/port" + std::to_string(p) + "-" + std::to_string(i + 1) + ".bin",
                std::ios::binary);
            f << conns[i].data;
          }
          std::fflush(stdout);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  peers::waitForStopSignal();
  stop.store(true);
  reporter.join();
  discovery.stop();
  if (p2pBox) p2pBox->stop();
  box.stop();
  return 0;
}
