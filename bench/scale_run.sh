#!/usr/bin/env bash
# The headless agent with many devices against the test broker: what an idle device
# costs. For each device count N (each device: the web port and three printing ports,
# so four listeners) it starts the test broker and the simulated box, starts
# `nordwick-agent --headless` with N devices, and prints
#   start     seconds from the agent's launch until every listener accepts
#   threads   of the agent, idle after the start
#   RSS       of the agent, idle after the start; with several counts, what each device
#             more costs (RSS and threads between two counts)
#   CPU       share of one core the idle agent takes over the window
#   switches  context switches per second of all the agent's threads over the window
#             (its wake-ups), and per device per 10 s
# Everything listens on 127.78.0.0/16 and 127.77.1.0/24; nothing leaves loopback. Not a
# test: it exits 0 whether targets are met or not, non-zero only when it cannot run.
#
#   bench/scale_run.sh [N ...]     (default: 100 250)
#   BUILD_DIR (default build-bench, Release, as run_benchmarks.sh)  WINDOW=20 (idle
#   window, seconds)  SETTLE=5 (seconds after the start before the window)
#   AGENT_BIN=PATH (another build's nordwick-agent, for a before/after comparison)
#   KEEP_LOGS=DIR (the agent's log of each count is kept there as agent-N.log)
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
window=${WINDOW:-20}
settle=${SETTLE:-5}
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 250)

broker_host=127.77.1.2
box_host=127.77.1.3
zone=scale.test
hz=$(getconf CLK_TCK)

bench_name=scale_run
# shellcheck source=bench/bench_lib.sh
. "$repo/bench/bench_lib.sh"

configure_release_build
ninja -C "$build" -j"$(build_jobs)" nordwick-agent test_broker sim_box >"$build/scale-build.log" 2>&1 ||
  die "build failed, see $build/scale-build.log"
agent_under_test

start_scratch nordwick-scale

local_ip() {  # device index -> its loopback address
  echo "127.78.$(($1 / 250)).$(($1 % 250 + 1))"
}

listeners() {  # listening sockets on the devices' addresses
  ss -Hltn 'src 127.78.0.0/16' 2>/dev/null | wc -l
}

# Sum over every thread of the process: voluntary + involuntary context switches.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}'
}
cpu_ticks() {  # utime + stime of the whole process
  awk '{print $14 + $15}' /proc/"$1"/stat
}
status_field() {  # pid field
  awk -v f="$2:" '$1 == f {print $2}' /proc/"$1"/status
}

run_one() {  # N
  local n=$1 dir=$work/n$1 i ip
  mkdir -p "$dir/home"
  {
    echo "{"
    for ((i = 0; i < n; i++)); do
      printf '"scale%d": {"password": "scale-pw", "boxHost": "%s", "portRemap": {"80": 8080}}%s\n' \
        "$i" "$box_host" "$([ $i -lt $((n - 1)) ] && echo ,)"
    done
    echo "}"
  } >"$dir/devices.json"
  cat >"$dir/agent-settings.json" <<JSON
{"brokerZone": "$zone", "caFile": "$work/pki/ca.pem", "useSystemResolver": false,
 "brokerPort": 9999, "dohUrl": "", "publicResolvers": [], "discoveryInterfaces": ["lo"],
 "pipePrefix": "nordwick-scale-"}
JSON
  {
    echo '{"autoStart": false, "warnOffline": false, "connTimeout": 0, "proxyList": ['
    for ((i = 0; i < n; i++)); do
      ip=$(local_ip "$i")
      printf '{"deviceId": "scale%d", "password": "scale-pw", "localIp": "%s", "portChecked": true,' "$i" "$ip"
      printf ' "webPort": 28000, "portMap": {"9100": 9100, "9101": 9101, "631": 631},'
      printf ' "disableP2P": true, "useCompress": false, "mems": 65536, "overviewJson": "e30="}%s\n' \
        "$([ $i -lt $((n - 1)) ] && echo ,)"
    done
    echo ']}'
  } >"$dir/agentConfig.json"

  "$build/tools/test_broker" --host "$broker_host" --port 9999 --zone "$zone" --pki "$work/pki" \
    --devices "$dir/devices.json" >"$dir/test_broker.log" 2>&1 &
  local broker_pid=$!
  pids+=($broker_pid)
  wait_line "$dir/test_broker.log" listening 20 || return 1

  local want=$((n * 4)) t0 t1 agent_pid
  t0=$(date +%s.%N)
  WRAPPER_IP=$broker_host AGENT_SETTINGS="$dir/agent-settings.json" XDG_CONFIG_HOME="$dir/home" \
    HOME="$dir/home" "$agent_bin" --headless --config "$dir/agentConfig.json" \
    >"$dir/agent.out" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  for ((i = 0; i < 1200; i++)); do
    [ "$(listeners)" -ge "$want" ] && break
    kill -0 "$agent_pid" 2>/dev/null || { tail -5 "$dir/agent.out" >&2; return 1; }
    sleep 0.05
  done
  t1=$(date +%s.%N)
  local have
  have=$(listeners)
  [ "$have" -ge "$want" ] || { echo "scale_run: $have of $want listeners after 60 s" >&2; return 1; }
  wait_line "$dir/agent.out" "agent ready" 60 || return 1

  sleep "$settle"
  local s0 c0 s1 c1 threads rss
  s0=$(switches "$agent_pid")
  c0=$(cpu_ticks "$agent_pid")
  sleep "$window"
  s1=$(switches "$agent_pid")
  c1=$(cpu_ticks "$agent_pid")
  threads=$(status_field "$agent_pid" Threads)
  rss=$(status_field "$agent_pid" VmRSS)
  local start
  start=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  awk -v n="$n" -v start="$start" -v th="$threads" -v rss="$rss" -v cpu="$((c1 - c0))" \
    -v hz="$hz" -v sw="$((s1 - s0))" -v w="$window" -v l="$have" 'BEGIN {
      printf "%4d devices, %4d listeners: start %.2f s; idle: %d threads, RSS %.1f MiB," \
        " CPU %.2f %% of a core, %.1f switches/s (%.2f a device per 10 s)\n",
        n, l, start, th, rss / 1024, cpu / hz / w * 100, sw / w, sw / w / n * 10
    }'
  # What one more device costs: the difference to the previous device count.
  if [ -n "$prev_n" ] && [ "$n" -ne "$prev_n" ]; then
    awk -v a="$prev_n" -v b="$n" -v ra="$prev_rss" -v rb="$rss" -v ta="$prev_threads" \
      -v tb="$threads" 'BEGIN {
        printf "      each device more (%d -> %d): %.1f KiB, %.2f threads\n", a, b,
          (rb - ra) / (b - a), (tb - ta) / (b - a)
      }'
  fi
  prev_n=$n prev_rss=$rss prev_threads=$threads
  kill "$agent_pid" "$broker_pid" 2>/dev/null
  wait "$agent_pid" "$broker_pid" 2>/dev/null
  if [ -n "${KEEP_LOGS:-}" ]; then
    mkdir -p "$KEEP_LOGS" && cp "$dir/home/orvane/nordwick/logs/agent.log" "$KEEP_LOGS/agent-$n.log"
  fi
}

"$build/tools/sim_box" --host "$box_host" --web 8080 >"$work/sim_box.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 200; i++)); do
  (exec 3<>"/dev/tcp/$box_host/8080") 2>/dev/null && break
  sleep 0.1
done

echo "== headless agent, N devices x (web + 3 printing ports), idle window ${window} s" \
  "(load $(cut -d' ' -f1-3 /proc/loadavg))"
prev_n="" prev_rss=0 prev_threads=0
status=0
for n in "${counts[@]}"; do
  run_one "$n" || status=1
done
exit $status
