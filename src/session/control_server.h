#pragma once
// The control pipe server: one worker per connection, one request line in, one reply
// line out. Window actions go to the shell through ControlHost (which hands them to the
// UI thread and waits, or runs them directly when there is no window); session commands
// go to the SessionManager.
#include <memory>
#include <string>

#include "net/sync.h"
#include "session/control_protocol.h"
#include "session/pipe.h"
#include "session/sessions.h"

namespace session {

class ControlHost {
 public:
  virtual ~ControlHost() = default;
  // Real exit: stops everything and returns when the window's close returned. Runs on a
  // connection worker of the server, so it must not stop the server itself.
  virtual void exitApp() = 0;
  virtual void showWindow() = 0;
  virtual void stopAll() = 0;   // the Stop button's action
  virtual void startAll() = 0;  // the Start button's action
  virtual void reload() = 0;    // reload the configuration file
  // Changes a device entry's policy (and its idle limit when idleSec > 0) and saves the
  // configuration. False when no entry has that id; idleAfter is the entry's limit after.
  virtual bool setDevicePolicy(const std::string& deviceId, const std::string& policy,
                               long long idleSec, int& idleAfter) = 0;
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
  void serve(net::ConnPtr c);

  ControlHost& host_;
  SessionManager& sessions_;
  std::shared_ptr<PipeListener> listener_;
  net::TaskGroup tasks_;
  std::mutex mu_;
  std::vector<net::ConnPtr> live_;  // connections still waiting for their request
};

}  // namespace session
