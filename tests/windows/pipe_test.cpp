// The named-pipe transport of the control pipe and the single-instance guard on a real
// system (Wine here): one request and one reply per connection, a message-type pipe,
// the first listener of a name is the only one, and the access list keeps others out.
#include <gtest/gtest.h>
// windows.h (through test_util.h) before sddl.h.
#include "test_util.h"
#include <sddl.h>

#include <thread>

#include "platform/windows_text.h"
#include "session/pipe_transport.h"

namespace {

using session::transport::dial;
using session::transport::listen;

std::string pipeName() { return wintest::uniqueName("agent-windows-test-pipe"); }

net::TimePoint soon() { return net::Clock::now() + std::chrono::seconds(10); }

// One exchange as the control pipe's server makes it: the request line, one reply
// line, close.
void serveOne(session::PipeListener& l, const std::string& reply, std::string& request) {
  session::PipeConn c = l.accept();
  ASSERT_FALSE(c.err) << c.err.str();
  char buf[512];
  while (request.find('\n') == std::string::npos) {
    net::IoResult r = c.conn->read(buf, sizeof(buf));
    if (r.err) break;
    request.append(buf, r.n);
  }
  net::IoResult w = c.conn->write(reply.data(), reply.size());
  EXPECT_FALSE(w.err) << w.err.str();
  c.conn->close();
}

TEST(WindowsPipe, RequestAndReplyThroughTheTransport) {
  const std::string name = pipeName();
  auto l = listen(name);
  ASSERT_FALSE(l.err) << l.err.str();
  std::string request;
  std::thread server([&] { serveOne(*l.listener, "{\"code\":0}\n", request); });

  session::PipeConn c = dial(name, soon());
  ASSERT_FALSE(c.err) << c.err.str();
  const std::string sent = "{\"cmd\":\"list\"}\n";
  ASSERT_FALSE(c.conn->write(sent.data(), sent.size()).err);
  std::string reply;
  char buf[64];
  for (;;) {
    net::IoResult r = c.conn->read(buf, sizeof(buf));
    if (r.err) {
      EXPECT_TRUE(r.err.is(net::ErrKind::Eof)) << r.err.str();
      break;
    }
    reply.append(buf, r.n);
  }
  server.join();
  EXPECT_EQ(request, sent);
  EXPECT_EQ(reply, "{\"code\":0}\n");
}

// A client that reads in message mode gets the reply as one message: the pipe is of
// the message type (a byte-type pipe refuses PIPE_READMODE_MESSAGE).
TEST(WindowsPipe, ClientReadsTheReplyAsOneMessage) {
  const std::string name = pipeName();
  auto l = listen(name);
  ASSERT_FALSE(l.err) << l.err.str();
  std::string request;
  const std::string reply(700, 'r');  // more than the pipe's 512-byte buffer
  std::thread server([&] { serveOne(*l.listener, reply + "\n", request); });

  HANDLE h = ::CreateFileW(platform::win::wide("\\\\.\\pipe\\" + name).c_str(),
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_TRUE(::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) << ::GetLastError();
  DWORD flags = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr));
  EXPECT_TRUE(flags & PIPE_TYPE_MESSAGE);
  const std::string sent = "{\"cmd\":\"start\",\"id\":\"x\"}\n";
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, sent.data(), static_cast<DWORD>(sent.size()), &n, nullptr));
  // A small buffer first: the rest of the message waits (ERROR_MORE_DATA), it is not
  // mixed with anything else.
  std::string got(100, '\0');
  BOOL ok = ::ReadFile(h, got.data(), 100, &n, nullptr);
  DWORD code = ::GetLastError();
  if (!ok) {
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_MORE_DATA));
  }
  got.resize(n);
  std::string rest(2000, '\0');
  if (!ok && ::ReadFile(h, rest.data(), 2000, &n, nullptr)) got += rest.substr(0, n);
  ::CloseHandle(h);
  server.join();
  EXPECT_EQ(request, sent);
  EXPECT_EQ(got, reply + "\n");
}

// The single-instance guard: the first listener of a name is the only one, until it
// closes.
TEST(WindowsPipe, SecondListenerOfANameIsRefused) {
  const std::string name = pipeName();
  auto first = listen(name);
  ASSERT_FALSE(first.err) << first.err.str();
  auto second = listen(name);
  if (second.listener && wintest::underWine())
    GTEST_SKIP() << "Wine 8 does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: a second pipe "
                    "of the name is created";
  EXPECT_TRUE(second.err);
  EXPECT_FALSE(second.listener);
  EXPECT_EQ(second.err.str(), "listen: address in use");
  first.listener->close();
  first.listener.reset();
  auto third = listen(name);
  EXPECT_FALSE(third.err) << third.err.str();
}

TEST(WindowsPipe, NoListenerIsRefusedAndCloseEndsAccept) {
  const std::string name = pipeName();
  session::PipeConn c = dial(name, soon());
  EXPECT_TRUE(c.err.is(net::ErrKind::Refused)) << c.err.str();

  auto l = listen(name);
  ASSERT_FALSE(l.err) << l.err.str();
  session::PipeConn accepted;
  std::thread acceptor([&] { accepted = l.listener->accept(); });
  l.listener->close();
  acceptor.join();
  EXPECT_TRUE(accepted.err.is(net::ErrKind::Closed)) << accepted.err.str();
}

// A client whose token has neither this user nor the Administrators group (both turned
// into deny-only entries of a restricted token) is not let in by the access list.
TEST(WindowsPipe, ClientWithoutAccessIsRefused) {
  const std::string name = pipeName();
  auto l = listen(name);
  ASSERT_FALSE(l.err) << l.err.str();

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  PSID admins = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"BA", &admins));
  SID_AND_ATTRIBUTES disable[2] = {{reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0},
                                   {admins, 0}};
  HANDLE restricted = nullptr;
  bool made = ::CreateRestrictedToken(token, 0, 2, disable, 0, nullptr, 0, nullptr, &restricted);
  DWORD makeErr = ::GetLastError();
  ::CloseHandle(token);
  ::LocalFree(admins);
  ASSERT_TRUE(made) << makeErr;

  session::PipeConn c;
  std::thread client([&] {
    if (!::ImpersonateLoggedOnUser(restricted)) return;
    c = dial(name, soon());
    ::RevertToSelf();
  });
  client.join();
  ::CloseHandle(restricted);
  if (c.conn && wintest::underWine())
    GTEST_SKIP() << "Wine does not check a named pipe's access list against an "
                    "impersonated restricted token";
  ASSERT_FALSE(c.conn) << "a client without access was let in";
  EXPECT_EQ(c.err.str(), "dial: Windows error 5");  // ERROR_ACCESS_DENIED
  l.listener->close();
}

TEST(WindowsPipe, RemoteClientIsRefused) {
  GTEST_SKIP() << "needs a second Windows machine that opens \\\\<this host>\\pipe\\<name> "
                  "over SMB (PIPE_REJECT_REMOTE_CLIENTS); Wine has no remote pipes";
}

}  // namespace
