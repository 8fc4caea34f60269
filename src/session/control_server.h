#pragma once
// The control pipe server: one request line in, one reply line out. A connection waits
// for its request in the ready loop (no thread) and is then served by a worker; workers
// are reused threads. Window actions go to the shell through ControlHost (which hands them to the
// UI thread and waits, or runs them directly when there is no window); session commands
// go to the SessionManager.
#include <memory>
#include <string>

#include "net/sync.h"
#include "net/worker_pool.h"
#include "session/control_protocol.h"
#include "session/diagnosis_commands.h"
#include "session/pipe.h"
#include "session/sessions.h"

namespace session {

class DeviceAdmin;  // session/device_commands.h

// The outcome of a policy change.
struct PolicyChange {
  bool found = false;  // an entry has the id
  int idleAfter = 0;   // the entry's idle limit after the change
  net::Error saveErr;  // the save failed: the entry was left as it was
};

class ControlHost {
 public:
  virtual ~ControlHost() = default;
  // Returns once the configuration has been loaded for the first time (or after a bound
  // of the host's): a request that comes during the start then finds its device instead
  // of "device not found". At once for a host without a start.
  virtual void waitReady() {}
  // Real exit: stops everything and returns when the window's close returned. Runs on a
  // connection worker of the server, so it must not stop the server itself.
  virtual void exitApp() = 0;
  virtual void showWindow() = 0;
  virtual void stopAll() = 0;   // the Stop button's action
  virtual void startAll() = 0;  // the Start button's action
  // Reloads the configuration file; the error says why nothing was loaded (the devices
  // then stay as they were).
  virtual net::Error reload() = 0;
  // Changes a device entry's policy (and its idle limit when idleSec > 0) and saves the
  // configuration; a change that could not be saved is not made.
  virtual PolicyChange setDevicePolicy(const std::string& deviceId, const std::string& policy,
                                       long long idleSec) = 0;
  // The device list commands (list, add, set, remove); null: not offered.
  virtual DeviceAdmin* deviceAdmin() { return nullptr; }
  // The source of the diagnosis commands; null: they answer "diagnosis not available".
  virtual DiagnosisSource* diagnosis() { return nullptr; }
};

// Answers one request text (the reply's JSON text, no line feed).
std::string handleControlRequest(const std::string& text, ControlHost& host,
                                 SessionManager& sessions);

class ControlServer {
 public:
  ControlServer(ControlHost& host, SessionManager& sessions) : host_(host), sessions_(sessions) {}
  ~ControlServer() { stop(); }
  // Creates the listener on the control pipe and starts serving; logs "fail to listen
  // pipe" and returns the error when the pipe is taken.
  net::Error initPipe();
  // Closes the listener and the connections whose request has not come yet, then waits
  // for the requests being handled to be answered.
  void stop();

 private:
  // Waits for c's request (until deadline) without a thread, then serves it on a worker.
  void await(net::ConnPtr c, net::TimePoint deadline);
  void startServe(net::ConnPtr c, net::TimePoint deadline);
  void serve(net::ConnPtr c, net::TimePoint deadline);
  void drop(const net::ConnPtr& c);  // refused: closed and forgotten

  ControlHost& host_;
  SessionManager& sessions_;
  std::shared_ptr<PipeListener> listener_;
  net::TaskGroup tasks_;  // the accept worker
  std::mutex mu_;
  std::vector<net::ConnPtr> live_;  // connections still waiting for their request
  net::WaitGroup waiting_;          // connections in the ready loop
  net::WorkerPool workers_;         // last: the workers go before what they use
};

}  // namespace session
