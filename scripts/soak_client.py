#!/usr/bin/env python3
"""Local print clients for scripts/soak.sh (loopback only).

  soak_client.py one     HOST PORT  WORK            one job, checked at the box
  soak_client.py run     HOST PORTS WORK MINUTES    random jobs until the time is up
  soak_client.py hostile HOST PORT  WORK            garbage, half-open and slow clients
                                                    while a normal job must go through
  soak_client.py burst   HOST PORT  WORK            1000 connections at once, then closed

A job counts as delivered when the client could send it all and the agent then ended
the connection cleanly (EOF after our half-close). Every delivered job must be found
among the connections the simulated box reports (length and CRC-32 in WORK/sim_box.log). A job
that ended with an error is reported to the client as failed, which is allowed while
faults are injected; it must never be found truncated in place of a delivered one.
"""
import re
import os
import random
import resource
import socket
import sys
import threading
import time
import zlib


def send_job(host, port, data, timeout=120):
    """True when delivered (all sent, clean end), False when the agent told of a failure."""
    try:
        s = socket.create_connection((host, port), timeout=timeout)
    except OSError:
        return False
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while True:
            b = s.recv(65536)
            if not b:
                return True
    except OSError:
        return False
    finally:
        s.close()


def digest(data):
    """What the simulated box reports of a connection: its length and CRC-32."""
    return f"{len(data)}:{zlib.crc32(data) & 0xffffffff:08x}"


def box_hashes(work):
    out = set()
    with open(os.path.join(work, "sim_box.log")) as f:
        for line in f:
            m = re.match(r"received port=(\d+) bytes=(\d+) crc32=([0-9a-f]{8})", line)
            if m:
                out.add(f"{m.group(2)}:{m.group(3)}")
    return out


def wait_for(work, digests, limit=120):
    deadline = time.time() + limit
    while time.time() < deadline:
        have = box_hashes(work)
        missing = [d for d in digests if d not in have]
        if not missing:
            return []
        time.sleep(0.5)
    return missing


def one(host, port, work):
    data = os.urandom(4096)
    if not send_job(host, int(port), data):
        sys.exit("the job was refused")
    if wait_for(work, [digest(data)]):
        sys.exit("the job did not arrive")


def run(host, ports, work, minutes):
    ports = [int(p) for p in ports.split(",")]
    rng = random.Random(int(time.time()))
    end = time.time() + float(minutes) * 60
    delivered, failed, sent_bytes = [], 0, 0
    when = {}
    while time.time() < end:
        size = rng.choice([rng.randint(1, 4096), rng.randint(4096, 1 << 20),
                           rng.randint(1 << 20, 20 << 20)])
        data = rng.randbytes(size) if hasattr(rng, "randbytes") else os.urandom(size)
        # A tag at the front keeps equal sizes apart.
        data = len(delivered).to_bytes(8, "big") + data
        started = time.strftime("%H:%M:%S")
        if send_job(host, rng.choice(ports), data):
            delivered.append(digest(data))
            when[digest(data)] = started
            sent_bytes += len(data)
        else:
            failed += 1
    missing = wait_for(work, delivered)
    for d in missing[:20]:
        print(f"missing at the box: {d} (bytes:crc32), sent at {when[d]}")
    print(f"jobs delivered: {len(delivered)} ({sent_bytes / 1e6:.1f} MB)")
    print(f"jobs that ended with an error at the client: {failed}")
    print(f"delivered jobs missing or altered at the box: {len(missing)}")
    if missing:
        sys.exit(1)


def hostile(host, port, work):
    port = int(port)
    stop = threading.Event()
    socks = []

    def garbage():
        for _ in range(20):
            try:
                s = socket.create_connection((host, port), timeout=10)
                s.sendall(os.urandom(random.randint(1, 3000)))
                s.close()
            except OSError:
                pass

    def half_open():
        for _ in range(20):
            try:
                socks.append(socket.create_connection((host, port), timeout=10))
            except OSError:
                pass
        stop.wait(10)

    def slow():
        try:
            s = socket.create_connection((host, port), timeout=10)
            socks.append(s)
            for _ in range(8):
                if stop.is_set():
                    break
                s.sendall(b"x")
                time.sleep(1)
        except OSError:
            pass

    threads = [threading.Thread(target=f) for f in (garbage, half_open, slow)]
    for t in threads:
        t.start()
    data = os.urandom(256 * 1024)
    ok = send_job(host, port, data, timeout=60)
    missing = wait_for(work, [digest(data)], 60) if ok else ["refused"]
    stop.set()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    print("hostile clients: normal job " + ("served" if not missing else "NOT served"))
    if missing:
        sys.exit(1)


def burst(host, port, work):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    socks = []
    for _ in range(1000):
        try:
            socks.append(socket.create_connection((host, int(port)), timeout=10))
        except OSError:
            break
    for s in socks:
        s.close()
    print(f"burst: {len(socks)} connections opened and closed")


if __name__ == "__main__":
    mode = sys.argv[1]
    {"one": one, "run": run, "hostile": hostile, "burst": burst}[mode](*sys.argv[2:])
