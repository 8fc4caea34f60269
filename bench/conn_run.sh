#!/usr/bin/env bash
# What local connections cost the headless agent, against the test broker and the
# simulated box (one device, raw port 9100 recording):
#   idle N    N local connections that say nothing, all open at once: the agent's threads
#             and RSS while they wait, whether it is still up, and whether a 1 MiB job
#             sent then arrives whole at the box
#   jobs N    N short jobs (connect, 200 bytes, end, wait for the agent's end), from 8
#             clients at once: the agent's RSS after the first 10,000 and after all N
#             (each time once the connections have ended), the growth per job, and the
#             agent's threads at the end
# Targets: idle threads under 50; RSS at the end within 2 MiB of the RSS after 10,000.
# Everything listens on 127.79.0.0/16; nothing leaves loopback. Not a test: it exits 0
# whether targets are met or not, non-zero only when it cannot run.
#
#   bench/conn_run.sh [idle N] [jobs N]      (default: idle 20000 jobs 200000)
#   BUILD_DIR (default build-bench, Release)  AGENT_BIN=PATH (another build's agent)
#   CLIENTS=8 (parallel job clients)
#
# The agent holds one descriptor per idle connection; an idle count above its hard
# descriptor limit (less what the agent needs besides) is lowered to fit, and said so.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
clients=${CLIENTS:-8}
[ $# -gt 0 ] || set -- idle 20000 jobs 200000

broker_host=127.79.1.2
box_host=127.79.1.3
local_ip=127.79.8.1
zone=conn.test

bench_name=conn_run
# shellcheck source=bench/bench_lib.sh
. "$repo/bench/bench_lib.sh"

command -v python3 >/dev/null || die "python3 is needed for the clients"
configure_release_build
ninja -C "$build" -j2 nordwick-agent test_broker sim_box >"$build/conn-build.log" 2>&1 ||
  die "build failed, see $build/conn-build.log"
agent_under_test
start_scratch nordwick-conn

status_field() {  # pid field
  awk -v f="$2:" '$1 == f {print $2}' /proc/"$1"/status
}
fds() { find /proc/"$1"/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }

mkdir -p "$work/home"
"$build/tools/sim_box" --host "$box_host" --record 9100 --web 8080 >"$work/sim_box.log" 2>&1 &
pids+=($!)
wait_port "$box_host" 8080 20 || exit 1
echo '{"conn1": {"password": "conn-pw", "boxHost": "'"$box_host"'", "portRemap": {"80": 8080}}}' \
  >"$work/devices.json"
"$build/tools/test_broker" --host "$broker_host" --port 9999 --zone "$zone" --pki "$work/pki" \
  --devices "$work/devices.json" >"$work/test_broker.log" 2>&1 &
pids+=($!)
wait_line "$work/test_broker.log" listening 20 || exit 1
cat >"$work/agent-settings.json" <<JSON
{"brokerZone": "$zone", "caFile": "$work/pki/ca.pem", "useSystemResolver": false,
 "brokerPort": 9999, "dohUrl": "", "publicResolvers": [], "discoveryInterfaces": ["lo"],
 "pipePrefix": "nordwick-conn-"}
JSON
cat >"$work/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0, "proxyList": [
 {"deviceId": "conn1", "password": "conn-pw", "localIp": "$local_ip", "portChecked": true,
  "webPort": 28000, "portMap": {"9100": 9100}, "disableP2P": true, "useCompress": false,
  "mems": 65536, "overviewJson": "e30="}]}
JSON
WRAPPER_IP=$broker_host AGENT_SETTINGS="$work/agent-settings.json" XDG_CONFIG_HOME="$work/home" \
  HOME="$work/home" "$agent_bin" --headless --config "$work/agentConfig.json" \
  >"$work/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
wait_line "$work/agent.out" "agent ready" 60 || exit 1
wait_port "$local_ip" 9100 60 || exit 1

# The clients: one Python program, told what to do on its command line.
cat >"$work/client.py" <<'PY'
import os, signal, socket, sys, time

host, port = sys.argv[2], int(sys.argv[3])

# The source address is fixed, its port chosen at connect (IP_BIND_ADDRESS_NO_PORT), so
# that ports in TIME_WAIT towards another peer stay usable.
NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)

def dial(src):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, NO_PORT, 1)
    s.bind((src, 0))
    s.settimeout(60)
    s.connect((host, port))
    return s

def job(src, payload):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_IP, NO_PORT, 1)
    s.bind((src, 0))
    s.settimeout(60)
    s.connect((host, port))
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    s.close()

def jobs(n, clients):
    # Each client its own source address, so that closed connections waiting out their
    # TIME_WAIT leave ports enough.
    per = n // clients
    kids = []
    for c in range(clients):
        pid = os.fork()
        if pid == 0:
            src = "127.79.9.%d" % (c + 1)
            payload = (b"@PJL JOB %d\r\n" % c).ljust(200, b".")
            for i in range(per):
                job(src, payload)
            os._exit(0)
        kids.append(pid)
    bad = 0
    for pid in kids:
        bad += os.waitpid(pid, 0)[1] != 0
    print("done %d" % (per * clients), flush=True)
    sys.exit(1 if bad else 0)

def idle(n):
    # Up to 10,000 sockets a process (its descriptor limit); the parent waits for a line
    # on standard input, then everyone closes (the others on the parent's SIGTERM).
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chunk = 10000
    kids, held = [], []
    left = n
    while left > chunk:
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            src = "127.79.10.%d" % (len(kids) + 1)
            socks = [dial(src) for _ in range(chunk)]
            os.write(w, b"x")
            signal.pause()  # until the parent's SIGTERM
            os._exit(0)
        os.read(r, 1)
        kids.append(pid)
        left -= chunk
    held = [dial("127.79.10.%d" % (len(kids) + 1)) for _ in range(left)]
    print("open %d" % n, flush=True)
    sys.stdin.readline()
    for s in held:
        s.close()
    for pid in kids:
        os.kill(pid, 15)
        os.waitpid(pid, 0)

def send(size):
    data = os.urandom(size)
    s = socket.create_connection((host, port), timeout=60)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    s.close()
    import zlib
    print("crc %08x" % (zlib.crc32(data) & 0xffffffff), flush=True)

{"jobs": lambda: jobs(int(sys.argv[4]), int(sys.argv[5])),
 "idle": lambda: idle(int(sys.argv[4])),
 "send": lambda: send(int(sys.argv[4]))}[sys.argv[1]]()
PY

# The agent's connections have all ended: its descriptors are back to the level before.
settle_fds() {  # level
  local i
  for ((i = 0; i < 600; i++)); do
    [ "$(fds "$agent_pid")" -le "$1" ] && return 0
    sleep 0.1
  done
  echo "$bench_name: the agent still holds $(fds "$agent_pid") descriptors (idle $1)" >&2
}

# A 1 MiB job: "whole" when the box reports a connection of that size with its CRC.
job_arrives() {
  local crc i
  crc=$(python3 "$work/client.py" send "$local_ip" 9100 1048576 | awk '/^crc/ {print $2}')
  [ -n "$crc" ] || { echo "not sent"; return; }
  for ((i = 0; i < 100; i++)); do
    grep -q "bytes=1048576 crc32=$crc" "$work/sim_box.log" && { echo "arrived whole"; return; }
    sleep 0.1
  done
  echo "NOT ARRIVED"
}

run_idle() {  # N
  local n=$1 hard level
  hard=$(awk '/Max open files/ {print $5}' /proc/"$agent_pid"/limits)
  level=$(fds "$agent_pid")
  if [ "$n" -gt $((hard - level - 50)) ]; then
    echo "   (the agent's hard descriptor limit is $hard and it holds $level: $n idle" \
      "connections lowered to $((hard - level - 50)))"
    n=$((hard - level - 50))
  fi
  local t0 threads rss alive
  t0=$(date +%s.%N)
  coproc IDLE { python3 "$work/client.py" idle "$local_ip" 9100 "$n"; }
  local line
  read -r line <&"${IDLE[0]}" || die "idle clients failed"
  local i
  for ((i = 0; i < 600; i++)); do
    [ "$(fds "$agent_pid")" -ge $((level + n)) ] && break
    sleep 0.1
  done
  threads=$(status_field "$agent_pid" Threads)
  rss=$(status_field "$agent_pid" VmRSS)
  local result
  result=$(job_arrives)
  kill -0 "$agent_pid" 2>/dev/null && alive=up || alive=DOWN
  threads2=$(status_field "$agent_pid" Threads)
  awk -v n="$n" -v th="$threads" -v th2="$threads2" -v rss="$rss" -v a="$alive" \
    -v t="$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')" -v r="$result" 'BEGIN {
      printf "idle %d connections: agent %s, %d threads while they wait (target < 50), %d" \
        " after a job; RSS %.1f MiB; a 1 MiB job then: %s (%.1f s)\n", n, a, th, th2, rss / 1024,
        r, t
    }'
  echo >&"${IDLE[1]}"
  wait "$IDLE_PID" 2>/dev/null
  settle_fds "$level"
}

run_jobs() {  # N
  local n=$1 first=10000 level rss1 rss2 t0 t1
  [ "$n" -gt "$first" ] || first=$((n / 2))
  level=$(fds "$agent_pid")
  t0=$(date +%s.%N)
  python3 "$work/client.py" jobs "$local_ip" 9100 "$first" "$clients" >/dev/null ||
    die "job clients failed"
  settle_fds "$level"
  sleep 1
  rss1=$(status_field "$agent_pid" VmRSS)
  python3 "$work/client.py" jobs "$local_ip" 9100 $((n - first)) "$clients" >/dev/null ||
    die "job clients failed"
  settle_fds "$level"
  sleep 1
  t1=$(date +%s.%N)
  rss2=$(status_field "$agent_pid" VmRSS)
  awk -v n="$n" -v f="$first" -v a="$rss1" -v b="$rss2" -v th="$(status_field "$agent_pid" Threads)" \
    -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" 'BEGIN {
      printf "%d short jobs (%.0f/s): RSS %.1f MiB after %d, %.1f MiB after all: %+.2f MiB" \
        " (target within 2 MiB), %.1f bytes a job; %d threads at the end\n",
        n, n / t, a / 1024, f, b / 1024, (b - a) / 1024, (b - a) * 1024 / (n - f), th
    }'
}

echo "== headless agent, one device ($local_ip:9100), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   idle: $(status_field "$agent_pid" Threads) threads, RSS $(($(status_field "$agent_pid" VmRSS) / 1024)) MiB"
while [ $# -ge 2 ]; do
  case $1 in
    idle) run_idle "$2" ;;
    jobs) run_jobs "$2" ;;
    *) die "unknown figure $1" ;;
  esac
  shift 2
done
kill -0 "$agent_pid" 2>/dev/null || die "the agent ended"
