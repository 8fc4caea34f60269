#include "session/pipe.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <thread>

#include "session/pipe_transport.h"
#include "support/logger.h"
#include "support/settings.h"

namespace session {

std::string pipeAddress(const std::string& name) {
#ifdef _WIN32
  return support::settings().pipePrefix + name;
#else
  // Abstract socket names are machine-wide: the user id in the name gives every user
  // (root included) an agent of their own, and a client finds its own user's agent.
  return support::settings().pipePrefix + name + "-" + std::to_string(::geteuid());
#endif
}

PipeListenResult PipeListen(const std::string& name) {
  return transport::listen(pipeAddress(name));
}

PipeMessage ReadAll(net::Conn& conn) { return ReadAll(conn, net::deadlineAfter(kPipeReadLimit)); }

PipeMessage ReadAll(net::Conn& conn, net::TimePoint deadline) {
  conn.setReadDeadline(deadline);
  PipeMessage m;
  char buf[4096];
  for (;;) {
    // A client that keeps writing never lets a read wait, so the time is checked here too.
    if (net::Clock::now() >= deadline) break;
    size_t room = std::min(sizeof(buf), kMaxPipeMessage - m.bytes.size());
    net::IoResult r = conn.read(buf, room);
    if (r.err) {
      if (!r.err.is(net::ErrKind::Eof) && !r.err.is(net::ErrKind::Timeout)) {
        m.bytes.clear();
        m.err = r.err;
      }
      break;
    }
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', r.n));
    m.bytes.append(buf, nl ? static_cast<size_t>(nl - buf) + 1 : r.n);
    if (nl) break;
    if (m.bytes.size() >= kMaxPipeMessage) {
      m.bytes.clear();
      m.tooLong = true;
      break;
    }
  }
  conn.setReadDeadline(net::kNoDeadline);
  return m;
}

std::string logPrefix(const std::string& message, size_t maxBytes) {
  if (message.size() <= maxBytes) return message;
  // For the bytes 'a', C3, A9, 'b' and a maxBytes of 2, byte 2 continues a sequence, so cut falls
  // to 1 and the result is "a... (4 bytes)".
  size_t cut = maxBytes;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return message.substr(0, cut) + "... (" + std::to_string(message.size()) + " bytes)";
}

namespace {
PipeConn connectPipe(const std::string& name) {
  return transport::dial(pipeAddress(name), net::deadlineAfter(std::chrono::seconds(2)));
}
}  // namespace

net::Error writePipeMsg(const std::string& name, const std::string& text) {
  PipeConn d = connectPipe(name);
  if (d.err) return d.err;
  net::Error err = net::writeAll(*d.conn, text);
  d.conn->close();
  return err;
}

std::pair<std::string, net::Error> pipeRequest(const std::string& name, const std::string& text,
                                               std::chrono::milliseconds limit) {
  PipeConn d = connectPipe(name);
  if (d.err) return {"", d.err};
  if (net::Error e = net::writeAll(*d.conn, text)) {
    d.conn->close();
    return {"", e};
  }
  // Set once, after the write, so limit bounds the wait for the whole reply; connecting has its
  // own 2 s.
  d.conn->setReadDeadline(net::deadlineAfter(limit));
  std::string reply;
  for (;;) {
    char buf[4096];
    net::IoResult r = d.conn->read(buf, sizeof(buf));
    reply.append(buf, r.n);
    if (auto nl = reply.find('\n'); nl != std::string::npos) {
      reply.resize(nl);
      break;
    }
    if (r.err) {
      d.conn->close();
      // The server closes after its reply; a close without one is an empty reply.
      if (r.err.is(net::ErrKind::Eof)) return {reply, {}};
      return {reply, r.err};
    }
  }
  d.conn->close();
  return {reply, {}};
}

InstanceGuard::InstanceGuard(std::shared_ptr<PipeListener> l,
                             std::function<void(const std::string&)> onMsg)
    : listener_(std::move(l)) {
  // onMsg runs on this worker, so a slow one delays the next accept. A failed or overlong read
  // reaches it as an empty string.
  tasks_.spawn([l = listener_, onMsg = std::move(onMsg)] {
    for (;;) {
      PipeConn r = l->accept();
      if (r.err) {
        if (!r.err.is(net::ErrKind::Closed)) logx::print("mutex listen end", kMutexPipe, r.err);
        return;
      }
      PipeMessage m = ReadAll(*r.conn);
      if (onMsg) onMsg(m.bytes);
      r.conn->close();
    }
  });
}

InstanceGuard::~InstanceGuard() {
  // Closing first wakes a blocked accept() so that the worker can return; join() alone would wait
  // for ever.
  listener_->close();
  tasks_.join();
}

MutexAppResult CreateMutexApp(const std::string& name, const std::string& message,
                              std::function<void(const std::string&)> onMessage, int tries) {
  MutexAppResult out;
  if (tries < 1) tries = 1;
  for (int attempt = 1;; ++attempt) {
    PipeListenResult l = PipeListen(name);
    if (l.listener) {
      logx::print("mutex app listen success");
      out.guard = std::make_unique<InstanceGuard>(l.listener, std::move(onMessage));
      return out;
    }
    logx::print("mutex app listen error", l.err);
    // With tries of 3 there are two pauses of 200 ms, and the third failure sends the message. Any
    // listen error leads here, so otherInstance is set only once the send has worked.
    if (attempt >= tries) {
      net::Error sent = writePipeMsg(name, message + "\n");
      logx::print("writePipeMsg:", sent);
      if (sent) {
        out.err = sent;
      } else {
        out.otherInstance = true;
      }
      return out;
    }
    logx::print("mutex try again:", tries - attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace session
