#!/usr/bin/env python3
"""A TLS relay in front of a plain broker, written with Python's own TLS (OpenSSL).

Two kinds, as relays in the field are written:

  --mode asyncio  asyncio TLS streams that copy both ways and close both connections
                  as soon as either one ends: the agent's end of its stream (its
                  close_notify) closes the whole relay connection, in order, before the
                  box's answer has come back. It does not pass half-closes on.
  --mode report   blocking ssl sockets that pass ends on (an orderly end as a FIN, an
                  abrupt end as a reset) and tell exactly how the agent's side ended.

In report mode, --end-without-close-notify ends each connection, once the box's answer
has gone back whole, with a plain socket close and no close_notify (as relays that
never unwrap do); --cut-after N ends the agent's connection that way (a FIN, no
close_notify) as soon as N bytes came from the agent, while the job still runs.

Each relayed connection adds one line to the --report file when the agent's side
ended: "close_notify" (an orderly TLS end), "none" (the transport ended without
close_notify), "reset" (a TCP reset) or "error <text>". "ready" on standard output
tells that the relay listens.
"""
import argparse
import asyncio
import socket
import ssl
import struct
import sys
import threading

report_lock = threading.Lock()


def report(path, text):
    if not path:
        return
    with report_lock, open(path, "a", encoding="ascii") as f:
        f.write(text + "\n")


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


# ---------------------------------------------------------------------------------------
# asyncio: copy both ways, close both when one ends.


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                return "eof"
            writer.write(data)
            await writer.drain()
    except ConnectionResetError:
        return "reset"
    except ssl.SSLError as e:
        return "none" if "EOF" in str(e) else "error " + str(e)
    except OSError as e:
        return "error " + str(e)


async def close_quietly(writer):
    writer.close()
    try:
        await writer.wait_closed()
    except (OSError, ssl.SSLError):
        pass


async def run_asyncio(args):
    up_host, up_port = split(args.upstream)

    async def handle(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(up_host, up_port)
        except OSError:
            await close_quietly(writer)
            return
        to_box = asyncio.create_task(pipe(reader, up_writer))
        to_agent = asyncio.create_task(pipe(up_reader, writer))
        done, pending = await asyncio.wait({to_box, to_agent},
                                           return_when=asyncio.FIRST_COMPLETED)
        for t in pending:
            t.cancel()
        await asyncio.gather(close_quietly(up_writer), close_quietly(writer))
        report(args.report, to_box.result() if to_box in done else "open")

    host, port = split(args.listen)
    server = await asyncio.start_server(handle, host, port,
                                        ssl=server_context(args.cert, args.key))
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


# ---------------------------------------------------------------------------------------
# report: pass ends on and tell how the agent's side ended.


def reset(sock, reader):
    """Ends sock with a TCP reset. The reset goes out when the socket is released, which
    a thread blocked in recv on it would hold up: that thread is woken (SHUT_RD sends
    nothing) and waited for first."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    reader.join(60)
    sock.close()


class TlsOverSocket:
    """TLS over memory buffers on a plain socket, so that how the transport ended (a FIN
    or a reset) is seen by this code, not folded into one TLS error by the library."""

    def __init__(self, conn, ctx):
        self.conn = conn
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.lock = threading.Lock()

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.conn.sendall(data)

    def _feed(self):
        """More bytes from the socket; the transport's end as a word, or None."""
        try:
            data = self.conn.recv(65536)
        except ConnectionResetError:
            return "reset"
        except OSError as e:
            return "error " + str(e)
        if not data:
            self.incoming.write_eof()
            return None
        self.incoming.write(data)
        return None

    def handshake(self):
        while True:
            try:
                with self.lock:
                    self.obj.do_handshake()
                    self._flush()
                return True
            except ssl.SSLWantReadError:
                with self.lock:
                    self._flush()
                if self._feed() or self.incoming.eof:
                    return False
            except (OSError, ssl.SSLError):
                return False

    def recv(self):
        """(data, end): data until the stream ends; then end is "close_notify", "none"
        (the transport ended without it), "reset" or "error ..."."""
        while True:
            try:
                with self.lock:
                    data = self.obj.read(65536)
                    self._flush()
                if data:
                    return data, None
                return b"", "close_notify"
            except ssl.SSLWantReadError:
                end = self._feed()
                if end:
                    return b"", end
            except ssl.SSLEOFError:
                return b"", "none"
            except ssl.SSLError as e:
                return b"", "error " + str(e)

    def send(self, data):
        with self.lock:
            self.obj.write(data)
            self._flush()

    def close_notify(self):
        try:
            with self.lock:
                self.obj.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError, OSError):
            pass
        try:
            with self.lock:
                self._flush()
        except OSError:
            pass


def serve_reporting(conn, ctx, args):
    tls = TlsOverSocket(conn, ctx)
    if not tls.handshake():
        conn.close()
        return
    try:
        up = socket.create_connection(split(args.upstream))
    except OSError:
        conn.close()
        return

    def to_agent():
        try:
            while True:
                data = up.recv(65536)
                if not data:
                    break
                tls.send(data)
        except (OSError, ssl.SSLError):
            pass

    back = threading.Thread(target=to_agent, daemon=True)
    back.start()
    end = None
    passed = 0
    while end is None:
        data, end = tls.recv()
        if data:
            try:
                up.sendall(data)
            except OSError as e:
                end = "error upstream " + str(e)
            passed += len(data)
            if args.cut_after and passed >= args.cut_after and end is None:
                # The job is under way: the agent's side ends in order, with no
                # close_notify, and the box's side is reset.
                report(args.report, "cut")
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                reset(up, back)
                while tls.recv()[1] is None:  # until the agent ends its side too
                    pass
                conn.close()
                return
    report(args.report, end)
    if end == "close_notify":
        try:
            up.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        back.join(60)
        if not args.end_without_close_notify:
            tls.close_notify()
        up.close()
    else:
        reset(up, back)
    conn.close()


def run_report(args):
    ctx = server_context(args.cert, args.key)
    listener = socket.create_server(split(args.listen))
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_reporting, args=(conn, ctx, args), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True, help="host:port for the agent's TLS")
    ap.add_argument("--upstream", required=True, help="host:port of the plain broker")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--mode", choices=["asyncio", "report"], default="asyncio")
    ap.add_argument("--report", default="")
    ap.add_argument("--end-without-close-notify", action="store_true",
                    help="report mode: close the socket after the answer, no close_notify")
    ap.add_argument("--cut-after", type=int, default=0,
                    help="report mode: end the agent's side (FIN, no close_notify) after N bytes")
    args = ap.parse_args()
    if args.mode == "asyncio":
        asyncio.run(run_asyncio(args))
    else:
        run_report(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
