#!/usr/bin/env bash
# Relay benchmarks of the agent's forwarding, each figure against a baseline measured in
# the same run on this machine:
#   relay link  one relayed connection (BrokerLink::dialRemote -> test_broker -> sink)
#            against one bare TLS connection (TlsConn client -> TlsConn server)
#   forwarding chain  client -> nordwick-agent -> test_broker -> simulated box, against
#            client -> stunnel client -> stunnel server -> the same box:
#            (a) 1 GB stream, (b) 200 MB compressed print job against the bare Brotli
#            encoder, (c) connection set-up time (also for a second agent with TLS
#            session resumption off), (d) memory per idle connection.
#   on-demand session  (e) connect_device on a third agent's control pipe to the job's
#            first byte at the box (session_bench's own box), the device stopped again
#            between rounds; median of SESSIONS; once over the broker, once over the
#            LAN direct path (the box answers the agent's discovery).
# Everything listens on 127.77.0.0/24; nothing leaves loopback. Benchmarks are not
# tests: the script exits 0 whether targets are met or not, non-zero only when it cannot
# run or a figure could not be measured (a benchmark program failed or printed none).
#
#   bench/run_benchmarks.sh            (BUILD_DIR defaults to build-bench, Release)
#   bench/run_benchmarks.sh --smoke    every figure once, on small sizes (about a minute;
#           CI runs it on its build folder: BUILD_DIR=build). The figures of a smoke run
#           only show that each can still be measured; compare full runs only.
#   STREAM_MB=1000 COMP_MB=200 SETUPS=200 IDLE_CONNS=200 LINK_MB=512 ROUNDS=3 COMP_ROUNDS=5
#   PHASES=memory,setup,stream,compress  LINK=0 (skip relay link)  KEEP_LOGS=DIR
#   SESSIONS=50  SESSION=0 (skip the on-demand session figure)
#   DIRECT=0 (skip the direct path figures)  DIRECT_MB=64
#   AGENT_BIN=PATH: another build's nordwick-agent under test (an earlier commit's, for a
#           before/after comparison in one sitting); the peers and programs stay this one's
#   STUNNEL_NODELAY=1: stunnel with TCP_NODELAY on both its sockets (the agent sets it;
#           stunnel's default does not)
#   HOLD=1: after the run keep every process up (pids printed) until Ctrl-C, for
#           profiling by hand
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
smoke=0
for arg in "$@"; do
  case $arg in
    --smoke) smoke=1 ;;
    *) echo "usage: bench/run_benchmarks.sh [--smoke]" >&2; exit 2 ;;
  esac
done
if [ "$smoke" = 1 ]; then
  # Small sizes; an explicit setting still wins.
  : "${STREAM_MB:=32}" "${COMP_MB:=8}" "${SETUPS:=20}" "${IDLE_CONNS:=20}" "${LINK_MB:=32}"
  : "${ROUNDS:=1}" "${COMP_ROUNDS:=1}" "${DIRECT_MB:=8}" "${SESSIONS:=5}"
fi
build=${BUILD_DIR:-$repo/build-bench}
stream_mb=${STREAM_MB:-1000}
comp_mb=${COMP_MB:-200}
setups=${SETUPS:-200}
idle_conns=${IDLE_CONNS:-200}
link_mb=${LINK_MB:-512}
rounds=${ROUNDS:-3}
comp_rounds=${COMP_ROUNDS:-5}
sessions=${SESSIONS:-50}
phases=${PHASES:-memory,setup,stream,compress}

broker_host=127.77.0.2
box_host=127.77.0.3
sink_host=127.77.0.4
session_box_host=127.77.0.5
session_lan_box_host=127.77.0.6
agent_ip=127.77.0.10
agent_z_ip=127.77.0.11
agent_full_ip=127.77.0.12
agent_session_ip=127.77.0.13
agent_session_lan_ip=127.77.0.14
stunnel_client=127.77.0.20
stunnel_server=127.77.0.21
zone=bench.test

bench_name=run_benchmarks
# shellcheck source=bench/bench_lib.sh
. "$repo/bench/bench_lib.sh"

# Benchmark programs that failed or could not measure a figure; the run fails at its end
# when there is any.
unmeasured=()
bench_failed() {  # name exit-code
  echo "$1 failed (exit $2): a figure could not be measured"
  unmeasured+=("$1")
}

# --- build -----------------------------------------------------------------
stunnel_bin=$(command -v stunnel4 || command -v stunnel || true)
if [ -z "$stunnel_bin" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "== installing stunnel4 (Debian package) for the baseline chain"
  apt-get install -y -qq stunnel4 >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq stunnel4 >/dev/null 2>&1; }
  stunnel_bin=$(command -v stunnel4 || command -v stunnel || true)
fi
[ -n "$stunnel_bin" ] || die "stunnel4 is needed for the baseline chain (apt-get install stunnel4)"

configure_release_build
echo "== building the benchmark programs in $build"
ninja -C "$build" -j"$(build_jobs)" nordwick-agent test_broker sim_box tls_sink link_bench chain_bench session_bench \
  >"$build/bench-build.log" 2>&1 || die "build failed, see $build/bench-build.log"
agent_under_test

# --- processes ---------------------------------------------------------------
start_scratch nordwick-bench

cat >"$work/devices.json" <<JSON
{"box1": {"password": "bench-pw", "boxHost": "$box_host", "portRemap": {"80": 8080}},
 "box2": {"password": "bench-pw", "boxHost": "$box_host", "portRemap": {"80": 8080}},
 "box3": {"password": "bench-pw", "boxHost": "$sink_host", "portRemap": {"9100": 19100}},
 "box4": {"password": "bench-pw", "boxHost": "$session_box_host", "portRemap": {"80": 8080}},
 "box5": {"password": "bench-pw", "boxHost": "$session_lan_box_host",
          "portRemap": {"80": 8080, "9100": 19100}}}
JSON
cat >"$work/agent-settings.json" <<JSON
{"brokerZone": "$zone", "caFile": "$work/pki/ca.pem", "useSystemResolver": false,
 "brokerPort": 9999, "dohUrl": "", "publicResolvers": [], "discoveryInterfaces": ["lo"],
 "pipePrefix": "nordwick-bench-"}
JSON
cat >"$work/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0,
 "proxyList": [
  {"deviceId": "box1", "password": "bench-pw", "localIp": "$agent_ip", "portChecked": true,
   "webPort": 28000, "portMap": {"9100": 9100}, "disableP2P": true, "useCompress": false,
   "mems": 65536, "overviewJson": "e30="},
  {"deviceId": "box2", "password": "bench-pw", "localIp": "$agent_z_ip", "portChecked": true,
   "webPort": 28001, "portMap": {"9100": 9100}, "disableP2P": true, "useCompress": true,
   "mems": 65536, "overviewJson": "e30="}]}
JSON

# The box's web port answers the agent's start-up probe (box port 80 through the broker);
# the raw printing port 9100 is chain_bench's own simulated box.
"$build/tools/sim_box" --host "$box_host" --web 8080 >"$work/sim_box.log" 2>&1 &
pids+=($!)
"$build/tools/test_broker" --host "$broker_host" --port 9999 --zone "$zone" --pki "$work/pki" \
  --devices "$work/devices.json" >"$work/test_broker.log" 2>&1 &
broker_pid=$!
pids+=($broker_pid)
wait_line "$work/test_broker.log" listening 20 || exit 1
wait_port "$box_host" 8080 20 || exit 1

"$build/bench/tls_sink" --tls "$sink_host:9443" --plain "$sink_host:19100" \
  --cert "$work/pki/server.pem" --key "$work/pki/server.key" >"$work/tls_sink.log" 2>&1 &
sink_pid=$!
pids+=($sink_pid)
wait_line "$work/tls_sink.log" ready 20 || exit 1

mkdir -p "$work/home"
WRAPPER_IP=$broker_host AGENT_SETTINGS="$work/agent-settings.json" XDG_CONFIG_HOME="$work/home" \
  HOME="$work/home" "$agent_bin" --headless --config "$work/agentConfig.json" \
  >"$work/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
wait_line "$work/agent.out" "agent ready" 60 || exit 1
wait_port "$agent_ip" 9100 20 || exit 1
wait_port "$agent_z_ip" 9100 20 || exit 1

# The same agent with TLS session resumption off, for the set-up figure.
mkdir -p "$work/full/home"
sed -e 's/"brokerPort": 9999,/"brokerPort": 9999, "tlsResumption": false,/' -e 's/"nordwick-bench-"/"nordwick-bench-full-"/' \
  "$work/agent-settings.json" >"$work/full/agent-settings.json"
cat >"$work/full/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0,
 "proxyList": [
  {"deviceId": "box1", "password": "bench-pw", "localIp": "$agent_full_ip", "portChecked": true,
   "webPort": 28002, "portMap": {"9100": 9100}, "disableP2P": true, "useCompress": false,
   "mems": 65536, "overviewJson": "e30="}]}
JSON
WRAPPER_IP=$broker_host AGENT_SETTINGS="$work/full/agent-settings.json" \
  XDG_CONFIG_HOME="$work/full/home" HOME="$work/full/home" "$agent_bin" --headless \
  --config "$work/full/agentConfig.json" >"$work/agent-full.out" 2>&1 &
agent_full_pid=$!
pids+=($agent_full_pid)
wait_line "$work/agent-full.out" "agent ready" 60 || exit 1
wait_port "$agent_full_ip" 9100 20 || exit 1

# An agent whose one device is started on demand only, for the session figure; the box
# behind it is session_bench's own.
mkdir -p "$work/session/home"
sed -e 's/"nordwick-bench-"/"nordwick-bench-session-"/' "$work/agent-settings.json" \
  >"$work/session/agent-settings.json"
cat >"$work/session/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0,
 "proxyList": [
  {"deviceId": "box4", "password": "bench-pw", "localIp": "$agent_session_ip",
   "portChecked": true, "connectPolicy": "on_demand", "webPort": 28003,
   "portMap": {"9100": 9100}, "disableP2P": true, "useCompress": false,
   "mems": 65536, "overviewJson": "e30="},
  {"deviceId": "box5", "password": "bench-pw", "localIp": "$agent_session_lan_ip",
   "portChecked": true, "connectPolicy": "on_demand", "webPort": 28004,
   "portMap": {"9100": 9100}, "disableP2P": false, "useCompress": false,
   "mems": 65536, "overviewJson": "e30="}]}
JSON
WRAPPER_IP=$broker_host AGENT_SETTINGS="$work/session/agent-settings.json" \
  XDG_CONFIG_HOME="$work/session/home" HOME="$work/session/home" "$agent_bin" --headless \
  --config "$work/session/agentConfig.json" >"$work/agent-session.out" 2>&1 &
pids+=($!)
wait_line "$work/agent-session.out" "agent ready" 60 || exit 1

# stunnel: the same shape, same certificate and trust anchor, default settings otherwise
# (it logs each connection at its default level, as the agent does).
nodelay=""
[ -n "${STUNNEL_NODELAY:-}" ] && nodelay=$'socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1'
cat >"$work/stunnel-server.conf" <<CONF
foreground = yes
pid =
output = $work/stunnel-server.log
[relay]
accept = $stunnel_server:9443
connect = $box_host:9100
cert = $work/pki/server.pem
key = $work/pki/server.key
$nodelay
CONF
cat >"$work/stunnel-client.conf" <<CONF
foreground = yes
pid =
output = $work/stunnel-client.log
[local]
client = yes
accept = $stunnel_client:9100
connect = $stunnel_server:9443
CAfile = $work/pki/ca.pem
verifyChain = yes
checkHost = wp.$zone
sni = wp.$zone
$nodelay
CONF
"$stunnel_bin" "$work/stunnel-server.conf" >"$work/stunnel-server.out" 2>&1 &
stunnel_server_pid=$!
pids+=($stunnel_server_pid)
"$stunnel_bin" "$work/stunnel-client.conf" >"$work/stunnel-client.out" 2>&1 &
stunnel_client_pid=$!
pids+=($stunnel_client_pid)
wait_port "$stunnel_server" 9443 20 || exit 1
wait_port "$stunnel_client" 9100 20 || exit 1

echo "== machine: $(nproc) cores, $(uname -r); stunnel: $("$stunnel_bin" -version 2>&1 |
  grep -m1 '^stunnel')"
echo "== load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# --- relay link -----------------------------------------------------------------
if [ "${LINK:-1}" != 0 ]; then
  "$build/bench/link_bench" --ca "$work/pki/ca.pem" --zone "$zone" --bare "$sink_host:9443" \
    --broker "$broker_host" --broker-port 9999 --device box3 --password bench-pw --port 9100 \
    --mb "$link_mb" --rounds $((rounds + 1)) --broker-pid "$broker_pid" --sink-pid "$sink_pid" ||
    bench_failed link_bench $?
fi

# --- direct path (QUIC to the Go box peer) against the broker path and the Go pair ------
# (quic-go + yamux as the client); MB/s, the ratios and CPU seconds per GB of both pairs.
if [ "${DIRECT:-1}" != 0 ]; then
  if ninja -C "$build" -j"$(build_jobs)" direct_bench agent_quic go_boxpeer go_benchclient >>"$build/bench-build.log" 2>&1; then
    "$build/bench/direct_bench" --mb "${DIRECT_MB:-64}" --rounds "$rounds" ||
      bench_failed direct_bench $?
  else
    echo "direct_bench: build failed, see $build/bench-build.log"
    unmeasured+=(direct_bench)
  fi
  echo
fi

# --- forwarding chain -----------------------------------------------------------------
"$build/bench/chain_bench" --box-host "$box_host" --box-port 9100 \
  --agent "$agent_ip:9100" --agent-compressed "$agent_z_ip:9100" \
  --stunnel "$stunnel_client:9100" --agent-pid "$agent_pid" --broker-pid "$broker_pid" \
  --agent-noresume "$agent_full_ip:9100" --agent-noresume-pid "$agent_full_pid" \
  --stunnel-pid "$stunnel_client_pid" --stunnel-server-pid "$stunnel_server_pid" \
  --stream-mb "$stream_mb" --comp-mb "$comp_mb" --setups "$setups" \
  --idle-conns "$idle_conns" --rounds "$rounds" --comp-rounds "$comp_rounds" --phases "$phases" ||
  bench_failed chain_bench $?

# --- on-demand session -----------------------------------------------------------------
if [ "${SESSION:-1}" != 0 ]; then
  echo
  AGENT_SETTINGS="$work/session/agent-settings.json" "$build/bench/session_bench" \
    --device box4 --local "$agent_session_ip:9100" --box-host "$session_box_host" \
    --sessions "$sessions" || bench_failed session_bench $?
  # The same with a direct path: box5's box answers the LAN discovery; the broker's record
  # of box5 sends its printing port nowhere, so only LAN sessions are counted.
  echo
  unprivileged=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
  if [ "$(id -u)" != 0 ] && [ "$unprivileged" -gt 80 ]; then
    echo "(e) LAN direct path: skipped, the box's port 80 needs root (or" \
      "net.ipv4.ip_unprivileged_port_start <= 80)"
  else
    AGENT_SETTINGS="$work/session/agent-settings.json" "$build/bench/session_bench" \
      --device box5 --local "$agent_session_lan_ip:9100" --box-host "$session_lan_box_host" \
      --sessions "$sessions" --lan || bench_failed "session_bench --lan" $?
  fi
fi

if [ -n "${KEEP_LOGS:-}" ]; then
  mkdir -p "$KEEP_LOGS" && cp "$work"/*.log "$work"/*.out "$work/home"/orvane/nordwick/logs/* \
    "$KEEP_LOGS"/ 2>/dev/null
  echo "logs kept in $KEEP_LOGS"
fi
if [ -n "${HOLD:-}" ]; then
  echo "holding: agent $agent_pid, test_broker $broker_pid, tls_sink $sink_pid," \
    "stunnel client $stunnel_client_pid, stunnel server $stunnel_server_pid; work dir $work"
  while :; do sleep 1; done
fi
if [ ${#unmeasured[@]} -gt 0 ]; then
  echo "run_benchmarks: figures not measured by: ${unmeasured[*]}" >&2
  exit 1
fi
exit 0
