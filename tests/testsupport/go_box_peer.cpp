#include "tests/testsupport/go_box_peer.h"

#include <sys/stat.h>

#include <cstdlib>

#include "tests/testsupport/build_paths.h"

namespace testsupport {

std::string goBoxPeerPath() { return binaryDir() + "/tools/go/boxpeer"; }

bool haveGoBoxPeer() {
  struct stat st {};
  return ::stat(goBoxPeerPath().c_str(), &st) == 0;
}

net::Error GoBoxPeer::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {goBoxPeerPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return proc_.start(argv);
}

net::Error GoBoxPeer::listen(const std::vector<std::string>& args) {
  if (net::Error e = start(args)) return e;
  std::string rest = waitLine("listening ");
  if (rest.rfind("<no line", 0) == 0) return {net::ErrKind::Other, "the Go box peer did not start"};
  addr_ = rest;
  return {};
}

std::string GoBoxPeer::waitLine(const std::string& prefix) {
  std::string line;
  while (proc_.readLine(line, lineLimit_))
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "<no line " + prefix + ">";
}

void echoUntilEnd(net::Conn& c, size_t bufSize) {
  std::vector<char> buf(bufSize);
  for (;;) {
    net::IoResult r = c.read(buf.data(), buf.size());
    if (r.err || net::writeAll(c, buf.data(), r.n)) break;
  }
  c.close();
}

GreetingEcho::GreetingEcho(const std::string& host, std::string greeting) {
  net::Error err;
  listener_ = net::TcpListener::listen(host + ":0", err);
  if (!listener_) return;
  tasks_.spawn([this, greeting = std::move(greeting)] {
    for (;;) {
      auto acc = listener_->accept();
      if (acc.err) return;
      tasks_.spawn([c = acc.conn, greeting] {
        if (!greeting.empty() && net::writeAll(*c, greeting)) return;
        echoUntilEnd(*c);
      });
    }
  });
}

GreetingEcho::~GreetingEcho() {
  if (listener_) listener_->close();
  tasks_.join();
}

int GreetingEcho::port() const {
  const std::string a = addr();
  return a.empty() ? 0 : std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

net::Error acceptEchoStreams(p2p::MuxSession& session, int n, std::set<uint32_t>& ids,
                             std::vector<std::thread>& echoes) {
  for (int i = 0; i < n; ++i) {
    auto r = session.Accept();
    if (r.err) return r.err;
    ids.insert(r.stream->id());
    echoes.emplace_back([s = r.stream] { echoUntilEnd(*s, 256); });
  }
  return {};
}

}  // namespace testsupport
