#pragma once
// Failures are values: every blocking call returns an Error next to its result.
#include <string>
#include <utility>

namespace net {

// The kinds of failure that callers branch on. The text of an error is for logs.
enum class ErrKind {
  None = 0,
  Closed,    // the connection or listener was closed locally ("use of closed network connection")
  Eof,       // the peer ended the stream cleanly
  Timeout,   // a deadline passed
  Reset,     // the peer reset the connection
  Refused,   // the peer refused the connection
  Tls,       // TLS handshake, certificate or record failure
  Dns,       // a name could not be resolved
  Invalid,   // bad input (address, argument, protocol data)
  Other,
  // The connection ended in order, but the stream it carried (a compressed stream, a
  // TLS stream without close_notify) was cut off before its own end.
  Truncated,
};

struct Error {
  ErrKind kind = ErrKind::None;
  std::string text;

  Error() = default;
  Error(ErrKind k, std::string t) : kind(k), text(std::move(t)) {}

  explicit operator bool() const { return kind != ErrKind::None; }
  bool is(ErrKind k) const { return kind == k; }
  // The text a log line shows: "<nil>" for no error.
  std::string str() const { return kind == ErrKind::None ? "<nil>" : text; }
};

inline const char* closedText() { return "use of closed network connection"; }
inline Error closedError() { return {ErrKind::Closed, closedText()}; }
inline Error eofError() { return {ErrKind::Eof, "EOF"}; }
inline Error timeoutError() { return {ErrKind::Timeout, "i/o timeout"}; }

// Maps an errno value to an Error with the given operation as context.
Error errnoError(int err, const std::string& op);

}  // namespace net
