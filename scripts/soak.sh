#!/usr/bin/env bash
# Soak run (not part of CI): the headless agent forwards random print jobs to the
# simulated box through the test broker for the given time, while faults are injected at
# random: the broker is killed and started again, stopped and resumed, local clients send
# garbage, hang half-open or trickle, and bursts of connections open and close. Every job
# that the client saw accepted must arrive byte for byte; a job that the broker's death
# cut short must end with an error at the client (never a silent success). At the end the
# agent's memory, threads and descriptors are printed next to their idle level.
#   scripts/soak.sh [minutes, default 30]
# Everything stays on loopback (127.0.13.x, 127.0.14.x, 127.8.13.x).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
bin=${SOAK_BUILD_DIR:-$root/build}
if [ ! -x "$bin/src/nordwick-agent" ] || [ ! -x "$bin/tools/sim_box" ]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" "$bin" >/dev/null
fi

work=$(mktemp -d /tmp/nordwick-soak.XXXXXX)
pids=()
agent_pid=
broker_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill -CONT "$broker_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

broker_host=127.0.13.1
box_host=127.0.14.1
local_ip=127.8.13.1
mkdir -p "$work/home"
cat > "$work/devices.json" <<JSON
{"box1": {"password": "soak-password", "boxHost": "$box_host", "portRemap": {"80": 8080},
          "flow": {"totalTx": 0, "totalRx": 0, "version": "2.4.0"}}}
JSON
cat > "$work/agent-settings.json" <<JSON
{"brokerZone": "print.test", "caFile": "$work/pki/ca.pem", "useSystemResolver": false,
 "dohUrl": "", "publicResolvers": [], "discoveryInterfaces": ["lo"],
 "pipePrefix": "$work/"}
JSON
cat > "$work/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0,
 "proxyList": [{"deviceId": "box1", "password": "soak-password", "localIp": "$local_ip",
   "remark": "soak", "portChecked": true, "webPort": 28000,
   "portMap": {"9100": 9100, "9101": 9101}, "disableP2P": true,
   "useCompress": false, "mems": 65536, "overviewJson": "e30="}]}
JSON

start_broker() {
  "$bin/tools/test_broker" --host "$broker_host" --zone print.test --pki "$work/pki" \
    --devices "$work/devices.json" >> "$work/test_broker.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c listening "$work/test_broker.log" 2>/dev/null)" -ge "$1" ] && return 0
    sleep 0.1
  done
  echo "soak: the broker did not start" >&2
  return 1
}

"$bin/tools/sim_box" --host "$box_host" --record 9100,9101 --web 8080 \
  > "$work/sim_box.log" 2>&1 &
pids+=($!)
starts=1
start_broker $starts
XDG_CONFIG_HOME="$work/home" HOME="$work/home" WRAPPER_IP=$broker_host \
  AGENT_SETTINGS="$work/agent-settings.json" \
  "$bin/src/nordwick-agent" --headless --config "$work/agentConfig.json" > "$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 600); do grep -q "localListener fin box1" "$work/agent.log" 2>/dev/null && break; sleep 0.1; done

figures() {  # rss_kib threads fds
  echo "$(awk '/VmRSS/ {print $2}' /proc/$agent_pid/status) $(ls /proc/$agent_pid/task | wc -l) $(ls /proc/$agent_pid/fd | wc -l)"
}
# Idle level: after one job, so that lazily made pools and caches count as idle.
python3 "$root/scripts/soak_client.py" one "$local_ip" 9100 "$work" >/dev/null
sleep 2
read -r idle_rss idle_threads idle_fds <<< "$(figures)"

echo "soak: $minutes min; agent pid $agent_pid; work folder $work"
python3 "$root/scripts/soak_client.py" run "$local_ip" 9100,9101 "$work" "$minutes" > "$work/client.log" 2>&1 &
client_pid=$!

# Faults at random moments while the client runs.
faults=0
while kill -0 "$client_pid" 2>/dev/null; do
  sleep $((5 + RANDOM % 25))
  kill -0 "$client_pid" 2>/dev/null || break
  case $((RANDOM % 4)) in
    0)  # the broker dies in the middle of whatever runs, and comes back
      kill -KILL "$broker_pid"; wait "$broker_pid" 2>/dev/null || true
      sleep $((1 + RANDOM % 5))
      starts=$((starts + 1)); start_broker $starts
      echo "fault: broker killed and restarted" >> "$work/faults.log" ;;
    1)  # the broker stops answering for a while
      kill -STOP "$broker_pid"; sleep $((1 + RANDOM % 5)); kill -CONT "$broker_pid"
      echo "fault: broker paused" >> "$work/faults.log" ;;
    2)
      python3 "$root/scripts/soak_client.py" hostile "$local_ip" 9100 "$work" >> "$work/faults.log" 2>&1
      echo "fault: garbage, half-open and slow clients" >> "$work/faults.log" ;;
    3)
      python3 "$root/scripts/soak_client.py" burst "$local_ip" 9101 "$work" >> "$work/faults.log" 2>&1
      echo "fault: burst of connections" >> "$work/faults.log" ;;
  esac
  faults=$((faults + 1))
  echo "$(date +%T) $(tail -n 1 "$work/faults.log")" >> "$work/faults-timeline.log"
done
rc=0
wait "$client_pid" || rc=$?
kill -0 "$agent_pid" 2>/dev/null || { echo "soak: FAIL: the agent died" >&2; exit 1; }

# Back to idle: every connection of the run is closed now.
ok_idle=0
for _ in $(seq 120); do
  read -r rss threads fds <<< "$(figures)"
  if [ "$threads" -le "$idle_threads" ] && [ "$fds" -le "$idle_fds" ]; then ok_idle=1; break; fi
  sleep 1
done
echo "== soak figures"
grep -v '^missing at the box' "$work/client.log" | tail -n 3
grep '^missing at the box' "$work/client.log" || true
echo "faults injected: $faults ($(sort "$work/faults.log" | grep '^fault' | uniq -c | tr '\n' ';'))"
printf '%-10s %10s %10s\n' "" idle end
printf '%-10s %10s %10s\n' "rss KiB" "$idle_rss" "$rss"
printf '%-10s %10s %10s\n' threads "$idle_threads" "$threads"
printf '%-10s %10s %10s\n' fds "$idle_fds" "$fds"
if [ $rc -ne 0 ]; then echo "soak: FAIL: jobs lost or corrupted (see $work/client.log)" >&2; exit 1; fi
if [ $ok_idle -ne 1 ]; then echo "soak: FAIL: threads or descriptors stayed above idle" >&2; exit 1; fi
echo "soak: OK"
