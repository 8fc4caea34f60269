#include "p2p/proxy.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "support/logger.h"
#include "support/sysutil.h"

namespace p2p {

namespace {

constexpr double kMiB = 1048576.0;

net::Error badRecord(const std::string& what) {
  return {net::ErrKind::Invalid, "msgpack: " + what};
}

// "1.234s", "12.345ms": elapsed times in log lines.
std::string durationText(net::Duration d) {
  // Trailing zeros stay: 1.5 s gives "1.500000s" and 12.345 ms gives "12.345ms".
  double secs = std::chrono::duration<double>(d).count();
  char buf[64];
  if (secs >= 1)
    std::snprintf(buf, sizeof buf, "%.6fs", secs);
  else
    std::snprintf(buf, sizeof buf, "%.3fms", secs * 1000);
  return buf;
}

double seconds(net::Duration d) { return std::chrono::duration<double>(d).count(); }

// IoDualCopy stops a direction by closing both connections, so for a copy loop Closed is as normal
// an end as Eof.
bool endsQuietly(const net::Error& e) {
  return e.is(net::ErrKind::Eof) || e.is(net::ErrKind::Closed);
}

}  // namespace

// ---- records ----

std::string encodeConnReq(const ConnReq& r) {
  // The ordered type keeps act before addr on the wire. {"tcp", "a:80"} becomes 19 bytes: 1 for
  // the map head, 4 + 4 for act and its value, 5 + 5 for addr and its value.
  nlohmann::ordered_json j;
  j["act"] = r.Action;
  j["addr"] = r.Addr;
  auto v = nlohmann::ordered_json::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

std::string encodeConnResp(const ConnResp& r) {
  nlohmann::ordered_json j;
  j["code"] = r.Code;
  j["msg"] = r.Msg;
  auto v = nlohmann::ordered_json::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

// Collects the raw bytes of one msgpack value in out without decoding them. It reads only what the
// heads announce, so data behind the record stays in the connection. The value may take at most
// limit bytes; after an error out can hold a partial record.
net::Error readMsgpackValue(net::Conn& c, std::string& out, size_t limit) {
  out.clear();
  auto take = [&](size_t n) -> net::Error {
    if (out.size() + n > limit) return badRecord("record too long");
    size_t at = out.size();
    out.resize(at + n);
    return net::readFull(c, out.data() + at, n);
  };
  auto bigEndian = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(out[at + i]);
    return v;
  };
  // Children still to read of each map or array that is open, outermost first.
  std::vector<uint64_t> open;
  // Each round reads one head and its payload. For {"code": 0} the head 0x81 opens 2 children,
  // 0xa4 plus 4 bytes leaves 1, and 0x00 leaves 0, which closes the map after 7 bytes.
  for (;;) {
    if (net::Error err = take(1)) return err;
    const auto b = static_cast<unsigned char>(out.back());
    uint64_t payload = 0;  // bytes that follow the head
    uint64_t children = 0;
    const bool container = (b >= 0x80 && b <= 0x9f) || (b >= 0xdc && b <= 0xdf);
    // Tested before the child count is known, so an empty container at the depth limit is refused
    // as well.
    if (container && open.size() >= kMaxMsgpackDepth) return badRecord("nested too deeply");
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      // fixints, nil, booleans: the head is all
    } else if (b <= 0x8f) {
      // A pair counts as two children, key and value, so 0x82 gives 4.
      children = 2 * (b & 0x0f);
    } else if (b <= 0x9f) {
      children = b & 0x0f;
    } else if (b <= 0xbf) {
      payload = b & 0x1f;
    } else {
      // Heads with a length field of n bytes, then payload or children.
      size_t lenBytes = 0;
      uint64_t fixed = 0;
      int kind = 0;  // 0: payload of the length, 1: that many values, 2: that many pairs, 3: ext
      switch (b) {
        case 0xc4:
        case 0xd9:
          lenBytes = 1;
          break;
        case 0xc5:
        case 0xda:
          lenBytes = 2;
          break;
        case 0xc6:
        case 0xdb:
          lenBytes = 4;
          break;
        case 0xc7:
          lenBytes = 1;
          kind = 3;
          break;
        case 0xc8:
          lenBytes = 2;
          kind = 3;
          break;
        case 0xc9:
          lenBytes = 4;
          kind = 3;
          break;
        case 0xca:
          fixed = 4;
          break;
        case 0xcb:
          fixed = 8;
          break;
        case 0xcc:
        case 0xd0:
          fixed = 1;
          break;
        case 0xcd:
        case 0xd1:
          fixed = 2;
          break;
        case 0xce:
        case 0xd2:
          fixed = 4;
          break;
        case 0xcf:
        case 0xd3:
          fixed = 8;
          break;
        // The fixed-size ext heads are followed by a type byte and then the data, so the sizes are
        // 1 + 1, 1 + 2, 1 + 4, 1 + 8 and 1 + 16.
        case 0xd4:
          fixed = 2;
          break;
        case 0xd5:
          fixed = 3;
          break;
        case 0xd6:
          fixed = 5;
          break;
        case 0xd7:
          fixed = 9;
          break;
        case 0xd8:
          fixed = 17;
          break;
        case 0xdc:
          lenBytes = 2;
          kind = 1;
          break;
        case 0xdd:
          lenBytes = 4;
          kind = 1;
          break;
        case 0xde:
          lenBytes = 2;
          kind = 2;
          break;
        case 0xdf:
          lenBytes = 4;
          kind = 2;
          break;
        default:
          // Only 0xc1 arrives here, a byte that msgpack assigns to no type.
          return badRecord("invalid type byte");
      }
      if (lenBytes) {
        size_t at = out.size();
        if (net::Error err = take(lenBytes)) return err;
        uint64_t n = bigEndian(at, lenBytes);
        if (kind == 0) payload = n;
        if (kind == 1) children = n;
        if (kind == 2) children = 2 * n;
        // An ext length leaves out the type byte, hence the extra 1. The sums are 64-bit, so even
        // a doubled 4-byte length cannot overflow.
        if (kind == 3) payload = n + 1;
      } else {
        payload = fixed;
      }
    }
    // take() keeps out within limit, so the subtraction cannot wrap. Every child needs at least
    // one byte, so a count above the remaining room can be refused at once: after a 3-byte array
    // head with a limit of 10, 8 children exceed the 7 bytes left.
    if (payload > limit - out.size() || children > limit - out.size())
      return badRecord("record too long");
    if (payload)
      if (net::Error err = take(static_cast<size_t>(payload))) return err;
    if (children > 0) {
      // A container with children is complete only after its last child; an empty one skips this
      // and counts as a whole value right away.
      open.push_back(children);
      continue;
    }
    // A whole value: it ends its container's child, which may end that container too.
    while (!open.empty() && --open.back() == 0) open.pop_back();
    if (open.empty()) return {};
  }
}

namespace {

// Cuts one record out of the stream, then decodes it. Bytes that are well framed can still fail to
// decode, such as a map with a non-string key, and the library's exception becomes a net::Error
// here.
net::Error readMap(net::Conn& c, nlohmann::json& j) {
  std::string raw;
  if (net::Error err = readMsgpackValue(c, raw)) return err;
  try {
    j = nlohmann::json::from_msgpack(raw);
  } catch (const std::exception& e) {
    return badRecord(e.what());
  }
  if (!j.is_object()) return badRecord("record is not a map");
  return {};
}

}  // namespace

net::Error readConnReq(net::Conn& c, ConnReq& r) {
  nlohmann::json j;
  if (net::Error err = readMap(c, j)) return err;
  // A missing key or a value of another type leaves the field as the caller set it.
  if (auto it = j.find("act"); it != j.end() && it->is_string()) r.Action = it->get<std::string>();
  if (auto it = j.find("addr"); it != j.end() && it->is_string()) r.Addr = it->get<std::string>();
  return {};
}

net::Error readConnResp(net::Conn& c, ConnResp& r) {
  nlohmann::json j;
  if (net::Error err = readMap(c, j)) return err;
  if (auto it = j.find("code"); it != j.end()) {
    // The code decides between success and refusal, so a wrong type is an error here, while a
    // missing or null code keeps the value r came with. The message is only text and is read
    // leniently.
    if (it->is_number_integer())
      r.Code = it->get<int64_t>();
    else if (!it->is_null())
      return badRecord("code is not an integer");
  }
  if (auto it = j.find("msg"); it != j.end() && it->is_string()) r.Msg = it->get<std::string>();
  return {};
}

// ---- client ----

ProxyClient::NewResult ProxyClient::NewProxyClient(std::shared_ptr<Transport> transport,
                                                   const mux::Config& cfg) {
  if (!transport) return {nullptr, {net::ErrKind::Invalid, "no transport"}};
  TransportStream ts = transport->DialRemote();
  if (ts.err) return {nullptr, ts.err};
  MuxSessionResult ms = newMuxServer(ts.stream, cfg);
  if (ms.err) {
    // No client owns the transport yet, so it is closed here when the mux session cannot be set
    // up.
    transport->Close();
    return {nullptr, ms.err};
  }
  std::shared_ptr<ProxyClient> c(new ProxyClient());
  c->transport_ = std::move(transport);
  c->stream_ = std::move(ts.stream);
  c->muxSession_ = std::move(ms.session);
  return {c, {}};
}

std::shared_ptr<ProxyClient> ProxyClient::NewLanProxyClient(std::string remoteIp) {
  std::shared_ptr<ProxyClient> c(new ProxyClient());
  c->remoteIp_ = std::move(remoteIp);
  return c;
}

ProxyClient::~ProxyClient() { Close(); }

// Sends one request on a fresh stream and reads its response. On success the open stream passes to
// the caller, who must close it; on an error it is closed here. A nonzero response code is not an
// error at this level.
ProxyClient::Exchange ProxyClient::exchange(const ConnReq& req) {
  Exchange ex;
  mux::StreamResult r = muxSession_->Open();
  if (r.err) {
    ex.err = r.err;
    return ex;
  }
  // One deadline covers both the write and the response.
  r.stream->setDeadline(net::deadlineAfter(limits_.request));
  ex.err = net::writeAll(*r.stream, encodeConnReq(req));
  if (!ex.err) ex.err = readConnResp(*r.stream, ex.resp);
  if (ex.err) {
    r.stream->close();
    return ex;
  }
  // The operation's own data has no limit of this request.
  r.stream->setDeadline(net::kNoDeadline);
  ex.stream = std::move(r.stream);
  return ex;
}

// Only the port of target is used: "somehost:8080" dials port 8080 on remoteIp_.
net::DialResult ProxyClient::dialLan(const std::string& target) {
  std::string host;
  int port = 0;
  if (!net::splitHostPort(target, host, port))
    return {nullptr, {net::ErrKind::Invalid, "bad target address " + target}};
  return net::dialTcp(net::joinHostPort(remoteIp_, port), net::deadlineAfter(limits_.lanDial));
}

net::ConnPtr ProxyClient::OpenTCPProxy(const std::string& target, net::Error& err) {
  err = {};
  if (isLan()) {
    net::DialResult d = dialLan(target);
    err = d.err;
    return d.err ? nullptr : d.conn;
  }
  // A stalled path (the connection lives, nothing gets through) would hold the job;
  // the broker takes it instead, and the path check tries the direct path again later.
  if (const net::Duration stalled = Stalled(); stalled >= limits_.stall) {
    err = {net::ErrKind::Timeout, "direct path stalled for " + durationText(stalled)};
    return nullptr;
  }
  Exchange ex = exchange({"tcp", target});
  if (ex.err) {
    err = ex.err;
    return nullptr;
  }
  if (ex.resp.Code != 0) {
    ex.stream->close();
    err = {net::ErrKind::Refused, ex.resp.Msg};
    return nullptr;
  }
  return std::make_shared<netConnAdapter>(ex.stream);
}

// A LAN client times a TCP connection to port 80; otherwise the time covers opening a stream,
// sending the request and reading the response. Closing that stream comes after the end mark and
// is not counted. A failure gives a zero duration, so err must be checked.
net::Duration ProxyClient::PingDuration(net::Error& err) {
  err = {};
  if (isLan()) {
    net::Duration d = TCPing(remoteIp_, 80, std::chrono::seconds(2), err);
    logx::print("TCPing", durationText(d), err);
    return d;
  }
  const auto start = net::Clock::now();
  Exchange ex = exchange({"ping", ""});
  const auto end = net::Clock::now();
  if (ex.err) {
    err = ex.err;
    return {};
  }
  ex.stream->close();
  return end - start;
}

int64_t ProxyClient::Ping(net::Error& err) {
  net::Duration d = PingDuration(err);
  // Whole milliseconds, cut off: 1.9 ms gives 1 and 0.8 ms gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Counts the bytes that arrive until the stream ends or limit passes, and gives the speed in MiB
// per second: 5242880 bytes in 2 s are 2.5. A stream that breaks early still yields a speed from
// what had arrived.
net::Error ProxyClient::SpeedTestDownload(int64_t count, net::Duration limit, double& speed) {
  speed = 0;
  if (isLan()) return {};
  Exchange ex = exchange({"speedTestDown", std::to_string(count)});
  if (ex.err) return ex.err;
  const auto start = net::Clock::now();
  std::atomic<int64_t> total{0};
  net::Event done;
  std::thread reader([&] {
    char buf[1024];
    for (;;) {
      net::IoResult r = ex.stream->read(buf, sizeof buf);
      if (r.err) break;
      total += static_cast<int64_t>(r.n);
    }
    done.set();
  });
  done.waitFor(limit);
  // Time and bytes are sampled together before the shutdown, while the reader may still be adding,
  // which is why total is atomic. The close then frees a blocked read, and the join must follow
  // because the thread uses locals of this call.
  const double secs = seconds(net::Clock::now() - start);
  const int64_t bytes = total.load();
  ex.stream->close();
  reader.join();
  speed = secs > 0 ? static_cast<double>(bytes) / secs / kMiB : 0;
  return {};
}

net::Error ProxyClient::SpeedTestUpload(int64_t count, net::Duration limit, double& speed) {
  speed = 0;
  if (isLan()) return {};
  Exchange ex = exchange({"speedTestUp", std::to_string(count)});
  if (ex.err) return ex.err;
  const auto start = net::Clock::now();
  std::atomic<int64_t> total{0};
  net::Event done;
  std::thread writer([&] {
    char chunk[1024];
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = static_cast<char>(i % 256);
    // Rounds up to whole chunks: 1500 gives 2523 / 1024 = 2 chunks, so 2048 bytes are written.
    const int64_t chunks = (count + 1023) / 1024;
    for (int64_t i = 0; i < chunks; ++i) {
      net::IoResult r = ex.stream->write(chunk, sizeof chunk);
      total += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
    // Waiting for the response makes the measured time include delivery to the remote end, beyond
    // the local writes. Its content is not looked at.
    ConnResp receipt;
    readConnResp(*ex.stream, receipt);
    done.set();
  });
  done.waitFor(limit);
  const double secs = seconds(net::Clock::now() - start);
  const int64_t bytes = total.load();
  ex.stream->close();
  writer.join();
  speed = secs > 0 ? static_cast<double>(bytes) / secs / kMiB : 0;
  return {};
}

net::Error ProxyClient::SpeedTest(int64_t count, net::Duration limit, double& up, double& down) {
  up = down = 0;
  net::Error downErr;
  // Both directions run at the same time on separate streams, so each speed is measured under the
  // load of the other.
  std::thread t([&] { downErr = SpeedTestDownload(count, limit, down); });
  net::Error upErr = SpeedTestUpload(count, limit, up);
  t.join();
  if (up > 0 && down > 0) return {};
  return upErr;
}

net::Error ProxyClient::EchoDataCheck() {
  if (isLan()) return {};
  Exchange ex = exchange({"echoTest", ""});
  if (ex.err) return ex.err;
  constexpr size_t kTotal = 5 * 1024 * 1024;
  std::string received;
  net::Event done;
  // Reading has to run beside the writing: with 5 MiB echoed back and nobody reading, buffers
  // could fill in both directions and stall the writes.
  std::thread reader([&] {
    char buf[1024];
    while (received.size() < kTotal) {
      net::IoResult r = ex.stream->read(buf, sizeof buf);
      if (r.err) {
        logx::print("speed test read err:", r.err);
        break;
      }
      received.append(buf, r.n);
    }
    done.set();
  });
  std::string sent;
  sent.reserve(kTotal);
  std::mt19937_64 rng(std::random_device{}());
  const auto start = net::Clock::now();
  char chunk[1024];
  while (sent.size() < kTotal) {
    // 128 draws of 8 bytes fill the 1024-byte chunk; memcpy avoids any alignment demand on the
    // char buffer.
    for (size_t i = 0; i < sizeof chunk; i += 8) {
      uint64_t v = rng();
      std::memcpy(chunk + i, &v, 8);
    }
    net::IoResult w = ex.stream->write(chunk, sizeof chunk);
    if (w.err) {
      ex.stream->close();
      reader.join();
      return w.err;
    }
    sent.append(chunk, sizeof chunk);
  }
  if (!done.waitFor(std::chrono::seconds(5))) logx::print("speed test timeout");
  const auto elapsed = net::Clock::now() - start;
  ex.stream->close();
  // After the join received no longer changes, so the sizes and checksums below can use it without
  // a lock. The comparison goes to the log only and does not affect the return value.
  reader.join();
  logx::print("read total:", received.size());
  logx::print("cost:", durationText(elapsed), seconds(elapsed));
  logx::print("speed:", static_cast<double>(received.size()) / seconds(elapsed) / kMiB, "MB/s");
  const std::string a = support::Md5sum(sent), b = support::Md5sum(received);
  logx::print("checksum:", a == b, a, b);
  return {};
}

net::Error ProxyClient::TerminateRemoteProxy() {
  if (isLan()) return {};
  mux::StreamResult r = muxSession_->Open();
  if (r.err) return r.err;
  // No response is awaited, so this opens a stream itself instead of going through exchange().
  net::Error err = net::writeAll(*r.stream, encodeConnReq({"terminate", ""}));
  r.stream->close();
  return err;
}

// Blocks while it accepts local connections and relays each to target in its own task. It returns
// on cancel, on an accept error, or when a connection to target cannot be made, and it ends the
// running relays first.
net::Error ProxyClient::StartTCPProxy(net::Event& cancel, const std::string& listenAddr,
                                      const std::string& target) {
  std::string dest = target;
  if (isLan()) {
    std::string host;
    int port = 0;
    if (!net::splitHostPort(target, host, port))
      return {net::ErrKind::Invalid, "bad target address " + target};
    dest = net::joinHostPort(remoteIp_, port);
  }
  if (IsClose()) return {net::ErrKind::Closed, "mux session already closed"};
  net::Error err;
  auto listener = net::TcpListener::listen(listenAddr, err);
  if (err) return err;

  // Guards relayed, the local ends of running relays, which the shutdown below closes.
  std::mutex setMu;
  std::set<net::ConnPtr> relayed;
  net::TaskGroup tasks;
  net::Event finished;
  std::atomic<bool> cancelled{false};
  std::thread watcher([&] {
    // The cancel signal closes the listener, which ends the accept loop.
    while (!finished.isSet()) {
      // Waiting in 50 ms slices lets the watcher also notice finished when the loop ends for
      // another reason.
      if (cancel.waitFor(std::chrono::milliseconds(50))) {
        cancelled = true;
        listener->close();
        return;
      }
    }
  });
  net::Error result;
  for (;;) {
    net::DialResult acc = listener->accept();
    if (acc.err) {
      result = acc.err;
      break;
    }
    net::ConnPtr local = acc.conn;
    net::ConnPtr remote;
    if (isLan()) {
      net::DialResult d = net::dialTcp(dest, net::deadlineAfter(limits_.lanDial));
      if (d.err) {
        local->close();
        result = d.err;
        break;
      }
      remote = d.conn;
    } else {
      Exchange ex = exchange({"tcp", dest});
      if (!ex.err && ex.resp.Code != 0) {
        ex.stream->close();
        ex.err = {net::ErrKind::Refused, ex.resp.Msg};
      }
      if (ex.err) {
        local->close();
        result = ex.err;
        break;
      }
      remote = std::make_shared<netConnAdapter>(ex.stream);
    }
    {
      // Inserted before the task starts, so the task's erase cannot run first and leave a finished
      // connection in the set.
      std::lock_guard<std::mutex> lk(setMu);
      relayed.insert(local);
    }
    tasks.spawn([&setMu, &relayed, local, remote] {
      IoDualCopy(local, remote);
      std::lock_guard<std::mutex> lk(setMu);
      relayed.erase(local);
    });
  }
  // The order matters: the watcher is joined before the listener is closed here, then the local
  // ends are closed so that the relays finish, and only then are the tasks joined. They refer to
  // setMu and relayed, so they must end before this function returns.
  finished.set();
  watcher.join();
  listener->close();
  {
    std::lock_guard<std::mutex> lk(setMu);
    for (auto& c : relayed) c->close();
  }
  tasks.join();
  // After a cancel the accept error only reflects the closed listener, so the cancel is reported
  // instead.
  if (cancelled) return {net::ErrKind::Closed, "context canceled"};
  return result;
}

net::Error ProxyClient::Close() {
  std::shared_ptr<MuxSession> session;
  std::shared_ptr<Transport> transport;
  {
    // The flag makes Close() run once, also when the destructor calls it again. The pointers are
    // copied out so that the closing, session before transport, happens without holding mu_.
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {};
    closed_ = true;
    session = muxSession_;
    transport = transport_;
  }
  if (session) session->Close();
  if (transport) transport->CloseWithReason("");
  return {};
}

bool ProxyClient::IsClose() {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

// The limit bounds the dial; the returned time runs from before the dial until after the close.
net::Duration ProxyClient::TCPing(const std::string& host, int port, net::Duration limit,
                                  net::Error& err) {
  const auto start = net::Clock::now();
  net::DialResult d = net::dialTcp(net::joinHostPort(host, port), net::deadlineAfter(limit));
  err = d.err;
  if (d.err) return {};
  d.conn->close();
  return net::Clock::now() - start;
}

// ---- copying ----

net::Error IoCopy(net::Conn& src, net::Conn& dst) {
  char buf[10240];
  for (;;) {
    net::IoResult r = src.read(buf, sizeof buf);
    // Bytes are written before the error is looked at, so data that arrives together with the end
    // of the stream is not lost.
    if (r.n > 0) {
      net::IoResult w = dst.write(buf, r.n);
      if (w.err) {
        if (endsQuietly(w.err)) return {};
        logx::print("conn forward error:", w.err);
        return w.err;
      }
    }
    if (r.err) {
      if (endsQuietly(r.err)) return {};
      logx::print("conn read error:", r.err);
      return r.err;
    }
  }
}

// Returns when both directions have ended. The first to end closes both connections, which frees
// the other from its read or write; an end of stream on one side therefore ends the whole relay.
void IoDualCopy(const net::ConnPtr& first, const net::ConnPtr& second) {
  std::thread t([&] {
    net::Error e = IoCopy(*first, *second);
    logx::print("conn1 -> conn2 end:", e);
    first->close();
    second->close();
  });
  net::Error e = IoCopy(*second, *first);
  logx::print("conn2 -> conn1 end:", e);
  first->close();
  second->close();
  t.join();
  logx::print("IO copy END");
}

}  // namespace p2p
