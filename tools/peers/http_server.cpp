/*
 * Serves HTTP/1.1 with one task that accepts and one task per connection, optionally under TLS.
 * serve() reads a head, parses it, reads the body, calls the handler and writes the response, then
 * repeats on the same connection until something asks for a close or fails. Bytes read beyond one
 * request stay in its buffer for the next. conns_ lists the open connections so that stop() can
 * close them before it waits for their tasks.
 */
#include "tools/peers/http_server.h"

#include <algorithm>
#include <cctype>

namespace peers {

// Turns "a%2Fb+c" into "a/b c". A percent sign without two hex digits after it is copied as it
// stands, so "100%" is unchanged. Output is not scanned again, so "%2B" stays a plus sign.
std::string urlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

net::Error HttpServer::start(const std::string& addr, std::optional<net::TlsServerConfig> tls) {
  // Must be in place before the accept task starts, since serve() reads it without a lock.
  tls_ = std::move(tls);
  net::Error err;
  listener_ = net::TcpListener::listen(addr, err);
  if (err) return err;
  tasks_.spawn([this] { acceptLoop(); });
  return {};
}

void HttpServer::stop() {
  // The exchange lets one caller through; later calls, such as the destructor's after an explicit
  // stop(), return at once.
  if (stopping_.exchange(true)) return;
  if (listener_) listener_->close();
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    for (auto& [ptr, c] : conns_) c->close();
  }
  // Joined with connsMu_ released, because each serve() takes that lock to remove its entry.
  tasks_.join();
}

void HttpServer::acceptLoop() {
  for (;;) {
    net::DialResult r = listener_->accept();
    if (r.err) return;
    net::ConnPtr conn = r.conn;
    tasks_.spawn([this, conn] { serve(conn); });
  }
}

namespace {

// Reads until "\r\n\r\n"; leftover bytes stay in buf.
bool readHead(net::Conn& c, std::string& buf, std::string& head) {
  char tmp[4096];
  for (;;) {
    // Searches before reading, because the previous round may have left a complete next head in
    // buf.
    auto pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) {
      head = buf.substr(0, pos);
      buf.erase(0, pos + 4);
      return true;
    }
    if (buf.size() > 65536) return false;
    net::IoResult r = c.read(tmp, sizeof(tmp));
    if (r.err) return false;
    buf.append(tmp, r.n);
  }
}

}  // namespace

void HttpServer::serve(net::ConnPtr conn) {
  if (tls_) {
    net::Error err;
    // The handshake runs in the connection's own task, so a slow client does not hold up
    // accepting. The connection is not in conns_ yet and stop() cannot close it, so the deadline
    // bounds the wait.
    auto t = net::TlsConn::server(conn, *tls_, net::deadlineAfter(std::chrono::seconds(10)), err);
    if (!t) return;
    conn = t;
  }
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    // stop() sets stopping_ before it takes connsMu_. Either this test sees the flag, or the
    // connection is in the map by the time stop() walks it.
    if (stopping_.load()) {
      conn->close();
      return;
    }
    conns_[conn.get()] = conn;
  }
  std::string buf;
  for (;;) {
    std::string head;
    if (!readHead(*conn, buf, head)) break;
    HttpRequest req;
    req.remoteAddr = conn->remoteAddr();
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // The target is everything between the first and the last space. A line with fewer than two
    // spaces ends the connection without a response.
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) {
      std::string qs = req.target.substr(q + 1);
      size_t start = 0;
      // Splits at '&' and '=' before decoding, so an encoded "%26" stays inside its value:
      // "a=1&b&c=%26" gives a "1", b "" and c "&". A repeated name keeps its last value.
      while (start <= qs.size()) {
        size_t amp = qs.find('&', start);
        std::string kv = qs.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = kv.find('=');
        if (!kv.empty())
          req.query[urlDecode(kv.substr(0, eq))] =
              eq == std::string::npos ? "" : urlDecode(kv.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
      }
    }
    // readHead() cut off the final blank line, so the last header has no line break after it, and
    // a request without headers has none at all.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      if (e == std::string::npos) break;
      pos = e + 2;
    }
    size_t len = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
      len = static_cast<size_t>(std::stoull(it->second));
    // Part or all of the body may have arrived with the head; this reads what is still lacking.
    while (buf.size() < len) {
      char tmp[16384];
      net::IoResult r = conn->read(tmp, sizeof(tmp));
      // A break would leave just this inner loop and go on with a partial body.
      if (r.err) goto done;
      buf.append(tmp, r.n);
    }
    req.body = buf.substr(0, len);
    buf.erase(0, len);
    ++requests_;
    {
      HttpResponse resp = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + statusText(resp.status) + "\r\n";
      auto connHdr = req.headers.find("connection");
      bool clientCloses = connHdr != req.headers.end() &&
                          (connHdr->second == "close" || connHdr->second == "Close");
      const bool writer = static_cast<bool>(resp.bodyWriter);
      // Without a declared length the client can tell the end of the body by the close alone, so
      // omitContentLength forces one, as does a body writer.
      bool close = resp.closeConnection || resp.omitContentLength || clientCloses || writer;
      if (!resp.headers.count("Content-Type")) out += "Content-Type: application/json\r\n";
      for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (writer) {
        // The announced length is sent unchecked against what the writer produces, so a handler
        // can declare one size and send another.
        if (resp.announcedLength >= 0)
          out += "Content-Length: " + std::to_string(resp.announcedLength) + "\r\n";
      } else if (!resp.omitContentLength) {
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      }
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      if (!writer) out += resp.body;
      if (net::writeAll(*conn, out)) break;
      if (writer) resp.bodyWriter(*conn);
      if (close) break;
    }
  }
done:
  conn->close();
  std::lock_guard<std::mutex> lk(connsMu_);
  // conn still owns the object here, so its address cannot be reused as a key by a new connection
  // before the entry is gone.
  conns_.erase(conn.get());
}

}  // namespace peers
