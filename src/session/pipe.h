#pragma once
// Local pipes: the control pipe of the companion process and the single-instance guard.
// On Linux a pipe is a stream socket in the abstract namespace, bound exclusively, so
// the first listener of a name wins machine-wide (the names carry the user id, so this
// means one agent per user); on Windows it is a named pipe created
// as the first instance of its name. Only processes of the same user (or root; SYSTEM
// and Administrators on Windows) are served. One connection carries one request line and at most
// one reply line.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "net/conn.h"
#include "net/sync.h"

namespace session {

// The pipe names of the agent.
inline const char* kMutexPipe = "ov-agent-mutex";
inline const char* kControlPipe = "ov-localserver-agent";

// The socket name of a pipe: the deployment's pipe prefix (settings "pipePrefix", which
// lets tests run side by side) followed by the pipe's name; on Linux followed by
// "-<effective uid>", so that each user's agent has pipes of its own.
std::string pipeAddress(const std::string& name);

// One accepted or dialled pipe connection.
struct PipeConn {
  net::ConnPtr conn;
  net::Error err;
};

// A pipe listener. accept() hands out connections of permitted peers only (Linux: the
// peer's credentials are checked and others closed and logged; Windows: the pipe's
// access list admits only them). close() may be called from any thread and wakes
// accept(), which then fails with ErrKind::Closed.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  virtual PipeConn accept() = 0;
  virtual net::Error close() = 0;
};

struct PipeListenResult {
  std::shared_ptr<PipeListener> listener;
  net::Error err;
};
// Creates the listener of a pipe; fails while any listener of the name exists.
PipeListenResult PipeListen(const std::string& name);

// The longest message a pipe server takes, its line feed included.
inline constexpr size_t kMaxPipeMessage = 64 * 1024;

// One message as the server read it.
struct PipeMessage {
  std::string bytes;     // up to and including the first line feed
  bool tooLong = false;  // kMaxPipeMessage bytes came without a line feed; bytes is empty
  net::Error err;        // a read error other than the end or the time limit; bytes is empty
};

// The bounded server-side read: for at most 100 ms in all, in blocks, up to and
// including the first line feed, or until the peer closes or the time is up. Bytes after
// the line feed are dropped (one message a connection). A message that does not fit
// kMaxPipeMessage is not read further.
PipeMessage ReadAll(net::Conn& conn);
// The same with the 100 ms counted from an earlier moment: a server that waited for the
// first bytes without a thread (the ready loop) reads until deadline.
PipeMessage ReadAll(net::Conn& conn, net::TimePoint deadline);
// How long the server waits for a message.
inline constexpr auto kPipeReadLimit = std::chrono::milliseconds(100);

// The start of a message for a log line: at most maxBytes of it, and when cut, its whole
// length ("... (70000 bytes)").
std::string logPrefix(const std::string& message, size_t maxBytes = 200);

// Client side: connects (retrying for up to 2 s while the listener is busy; no listener
// fails at once), writes text in one write and closes.
net::Error writePipeMsg(const std::string& name, const std::string& text);

// Client side with a reply: writes text and reads one reply line (without its line
// feed) within limit. Used by the control client.
std::pair<std::string, net::Error> pipeRequest(const std::string& name, const std::string& text,
                                               std::chrono::milliseconds limit);

// The single-instance guard. While the guard lives, its worker serves the pipe and hands
// every message (trailing line feed included) to onMessage, one after another.
class InstanceGuard {
 public:
  InstanceGuard(std::shared_ptr<PipeListener> l, std::function<void(const std::string&)> onMsg);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

 private:
  std::shared_ptr<PipeListener> listener_;
  net::TaskGroup tasks_;
};

struct MutexAppResult {
  bool otherInstance = false;  // another agent serves the pipe and got the message
  net::Error err;
  std::unique_ptr<InstanceGuard> guard;  // set when this process holds the pipe
};
// Claims the pipe, trying `tries` times 200 ms apart; when another process holds it,
// sends message + line feed to it instead.
MutexAppResult CreateMutexApp(const std::string& name, const std::string& message,
                              std::function<void(const std::string&)> onMessage, int tries);

}  // namespace session
