#!/usr/bin/env python3
"""An update service built only from Python's standard library: http.server behind the
ssl module (OpenSSL). It gives the updater a TLS and HTTP peer we did not write.

  openssl_update_service.py --bind HOST --cert CHAIN.pem --key KEY.pem \
      --reply VERSIONS.json --root FOLDER

"/toolsUpdate" answers with the bytes of the --reply file (status 200, JSON); every
other path is a file below --root. Once listening it prints "port N"; then one JSON
line per request: {"path": ..., "query": {name: value}} with the query decoded by
Python's own URL parser. Log lines go to standard error.
"""
import argparse
import http.server
import json
import ssl
import sys
import urllib.parse


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--reply", required=True)
    ap.add_argument("--root", required=True)
    args = ap.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.root, **kw)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            print(json.dumps({"path": url.path, "query": query}), flush=True)
            if url.path != "/toolsUpdate":
                super().do_GET()
                return
            with open(args.reply, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *a):
            sys.stderr.write("openssl_update_service: " + (fmt % a) + "\n")

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that refuses the certificate ends the handshake: one line, no trace.
            sys.stderr.write("openssl_update_service: connection from %s failed: %s\n"
                             % (client_address[0], sys.exc_info()[1]))

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server = Server((args.bind, 0), Handler)
    # The handshake runs in the request's own thread, on its first read.
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
