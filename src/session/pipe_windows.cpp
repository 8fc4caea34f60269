// Local pipes on Windows: named pipes "\\.\pipe\<address>" of the message type (a
// client may read a reply as one message), read in byte mode, with overlapped I/O, so
// that deadlines and close() from another thread can end a blocked read, write, accept
// or dial. The listener creates the first instance of its name (a second listener
// fails while one exists) with an access list that admits only the current user, SYSTEM
// and the Administrators group, and refuses clients on other machines.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "session/pipe_transport.h"
#include "support/logger.h"

namespace session::transport {
namespace {

std::wstring pipePath(const std::string& address) {
  std::wstring out = L"\\\\.\\pipe\\";
  int n = ::MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()),
                                nullptr, 0);
  if (n > 0) {
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, address.data(), static_cast<int>(address.size()), w.data(),
                          n);
    out += w;
  }
  return out;
}

net::Error winError(DWORD code, const std::string& op) {
  std::string text = op + ": Windows error " + std::to_string(code);
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return {net::ErrKind::Refused, op + ": no listener"};
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
      return {net::ErrKind::Reset, op + ": pipe closed by the peer"};
    case ERROR_OPERATION_ABORTED:
      return net::closedError();
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return net::timeoutError();
    default:
      return {net::ErrKind::Other, text};
  }
}

// Milliseconds to wait for a deadline; INFINITE for none.
DWORD waitMs(net::TimePoint deadline) {
  if (deadline == net::kNoDeadline) return INFINITE;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFE));
}

// A manual-reset event owned by one object.
class EventHandle {
 public:
  EventHandle() : h_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~EventHandle() {
    if (h_) ::CloseHandle(h_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

enum class Wait { Done, Closed, TimedOut };

// Waits for an overlapped operation on h, or for the close event, or for the deadline.
// Unless the operation completed, it is cancelled and its completion awaited, so the
// OVERLAPPED structure and the buffer are free again when this returns.
Wait waitOverlapped(HANDLE h, OVERLAPPED& ov, HANDLE closeEvent, net::TimePoint deadline) {
  HANDLE handles[2] = {ov.hEvent, closeEvent};
  DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, waitMs(deadline));
  if (w == WAIT_OBJECT_0) return Wait::Done;
  ::CancelIoEx(h, &ov);
  DWORD ignored = 0;
  ::GetOverlappedResult(h, &ov, &ignored, TRUE);
  return w == WAIT_OBJECT_0 + 1 ? Wait::Closed : Wait::TimedOut;
}

// Counts the operations that use a handle, so that close() can wait for them to leave
// before the handle is closed: no thread then uses a handle value that may already
// belong to something else.
class UseGate {
 public:
  // False once closing has begun.
  bool enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  }
  // The first call signals wake (so blocked operations return), waits until none is
  // left and returns true; later calls return false at once.
  bool closeAndWait(HANDLE wake) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closing_) return false;
    closing_ = true;
    ::SetEvent(wake);
    idle_.wait(lock, [this] { return active_ == 0; });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closing_ = false;
};

class NamedPipeConn : public net::Conn {
 public:
  NamedPipeConn(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~NamedPipeConn() override { close(); }

  net::IoResult read(void* buf, size_t len) override {
    if (!gate_.enter()) return {0, net::closedError()};
    net::IoResult r = transfer(buf, len, false, readDeadline_.load(), readEv_);
    gate_.leave();
    if (!r.err && r.n == 0) r.err = net::eofError();
    return r;
  }

  net::IoResult write(const void* buf, size_t len) override {
    if (!gate_.enter()) return {0, net::closedError()};
    net::IoResult out;
    const char* p = static_cast<const char*>(buf);
    while (out.n < len) {
      net::IoResult r = transfer(const_cast<char*>(p + out.n), len - out.n, true,
                                 writeDeadline_.load(), writeEv_);
      out.n += r.n;
      if (r.err) {
        out.err = r.err;
        break;
      }
    }
    gate_.leave();
    return out;
  }

  net::Error close() override {
    if (!gate_.closeAndWait(closeEv_.get())) return {};
    ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return {};
  }

  std::string localAddr() const override { return name_; }
  std::string remoteAddr() const override { return name_; }
  void setReadDeadline(net::TimePoint t) override { readDeadline_ = t; }
  void setWriteDeadline(net::TimePoint t) override { writeDeadline_ = t; }

 private:
  // One overlapped ReadFile or WriteFile of at most len bytes.
  net::IoResult transfer(void* buf, size_t len, bool writing, net::TimePoint deadline,
                         const EventHandle& ev) {
    if (net::expired(deadline)) return {0, net::timeoutError()};
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ::ResetEvent(ov.hEvent);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(len, 1u << 20));
    DWORD n = 0;
    BOOL ok = writing ? ::WriteFile(h_, buf, chunk, nullptr, &ov)
                      : ::ReadFile(h_, buf, chunk, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) {
      DWORD code = ::GetLastError();
      if (!writing && code == ERROR_BROKEN_PIPE) return {0, net::eofError()};
      return {0, winError(code, writing ? "write" : "read")};
    }
    Wait w = waitOverlapped(h_, ov, closeEv_.get(), deadline);
    if (!::GetOverlappedResult(h_, &ov, &n, FALSE)) {
      DWORD code = ::GetLastError();
      if (w == Wait::Closed) return {0, net::closedError()};
      if (w == Wait::TimedOut) return {0, net::timeoutError()};
      if (!writing && code == ERROR_BROKEN_PIPE) return {0, net::eofError()};
      return {0, winError(code, writing ? "write" : "read")};
    }
    // The operation may have completed while it was being cancelled: its bytes count.
    if (n == 0 && w == Wait::Closed) return {0, net::closedError()};
    if (n == 0 && w == Wait::TimedOut) return {0, net::timeoutError()};
    return {n, {}};
  }

  HANDLE h_;
  const std::string name_;
  EventHandle readEv_, writeEv_, closeEv_;
  std::atomic<net::TimePoint> readDeadline_{net::kNoDeadline};
  std::atomic<net::TimePoint> writeDeadline_{net::kNoDeadline};
  UseGate gate_;
};

// The security attributes of our pipes: full access for the current user, SYSTEM and
// the Administrators group, nobody else (a protected access list, nothing inherited).
class PipeSecurity {
 public:
  PipeSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    LPWSTR sidText = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sidText)) {
      std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::wstring(sidText) + L")";
      ::LocalFree(sidText);
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                             nullptr);
    }
    ::CloseHandle(token);
    attrs_.nLength = sizeof(attrs_);
    attrs_.lpSecurityDescriptor = sd_;
    attrs_.bInheritHandle = FALSE;
  }
  ~PipeSecurity() {
    if (sd_) ::LocalFree(sd_);
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  // Null when the descriptor could not be built: then no pipe is created at all, rather
  // than one open to every account.
  SECURITY_ATTRIBUTES* attrs() { return sd_ ? &attrs_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

HANDLE createInstance(const std::wstring& path, bool first, net::Error& err) {
  PipeSecurity security;
  if (!security.attrs()) {
    err = {net::ErrKind::Other, "listen: cannot build the pipe's access list"};
    return INVALID_HANDLE_VALUE;
  }
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE h = ::CreateNamedPipeW(
      path.c_str(), open,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 512, 512, 0, security.attrs());
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    err = code == ERROR_ACCESS_DENIED ? net::Error{net::ErrKind::Other, "listen: address in use"}
                                      : winError(code, "listen");
  }
  return h;
}

class NamedPipeListener : public PipeListener {
 public:
  NamedPipeListener(std::wstring path, std::string name, HANDLE first)
      : path_(std::move(path)), name_(std::move(name)), next_(first) {}
  ~NamedPipeListener() override { close(); }

  PipeConn accept() override {
    if (!gate_.enter()) return {nullptr, net::closedError()};
    PipeConn out = acceptOne();
    gate_.leave();
    return out;
  }

  net::Error close() override {
    if (!gate_.closeAndWait(closeEv_.get())) return {};
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
    next_ = INVALID_HANDLE_VALUE;
    return {};
  }

 private:
  // One accept at a time: the pending instance belongs to the accepting thread.
  PipeConn acceptOne() {
    std::lock_guard<std::mutex> one(acceptMu_);
    if (next_ == INVALID_HANDLE_VALUE) {
      net::Error err;
      next_ = createInstance(path_, false, err);
      if (next_ == INVALID_HANDLE_VALUE) return {nullptr, err};
    }
    OVERLAPPED ov{};
    ov.hEvent = connectEv_.get();
    ::ResetEvent(ov.hEvent);
    bool connected = ::ConnectNamedPipe(next_, &ov) != FALSE;
    if (!connected) {
      DWORD code = ::GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (code != ERROR_IO_PENDING) {
        return {nullptr, winError(code, "accept")};
      }
    }
    if (!connected) {
      if (waitOverlapped(next_, ov, closeEv_.get(), net::kNoDeadline) != Wait::Done)
        return {nullptr, net::closedError()};
      DWORD ignored = 0;
      if (!::GetOverlappedResult(next_, &ov, &ignored, FALSE)) {
        DWORD code = ::GetLastError();
        // A client that came and went before we saw it: reuse the instance.
        ::DisconnectNamedPipe(next_);
        return {nullptr, winError(code, "accept")};
      }
    }
    HANDLE h = next_;
    // The next instance is made now, so the name stays ours between accepts.
    net::Error err;
    next_ = createInstance(path_, false, err);
    if (next_ == INVALID_HANDLE_VALUE) logx::print("pipe: next instance", err);
    return {std::make_shared<NamedPipeConn>(h, name_), {}};
  }

  const std::wstring path_;
  const std::string name_;
  HANDLE next_;
  EventHandle connectEv_, closeEv_;
  std::mutex acceptMu_;
  UseGate gate_;
};

}  // namespace

PipeListenResult listen(const std::string& address) {
  PipeListenResult out;
  std::wstring path = pipePath(address);
  HANDLE first = createInstance(path, true, out.err);
  if (first != INVALID_HANDLE_VALUE)
    out.listener = std::make_shared<NamedPipeListener>(std::move(path), address, first);
  return out;
}

PipeConn dial(const std::string& address, net::TimePoint deadline) {
  std::wstring path = pipePath(address);
  for (;;) {
    // Identification level only: the server learns who we are but cannot act as us.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) return {std::make_shared<NamedPipeConn>(h, address), {}};
    DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY) return {nullptr, winError(code, "dial")};
    // Every instance is taken: wait for one to be free, at most until the deadline.
    if (net::expired(deadline)) return {nullptr, net::timeoutError()};
    // (0 would mean the listener's default wait, so at least 1 ms.)
    ::WaitNamedPipeW(path.c_str(), std::clamp<DWORD>(waitMs(deadline), 1, 100));
  }
}

}  // namespace session::transport
