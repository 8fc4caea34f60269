#!/usr/bin/env bash
# The agent's main job on the local test deployment: a simulated print box, the test
# broker (TLS on 127.0.3.1:9999) and the agent's window with one device whose ports
# listen on 127.8.8.1. A sample print job is sent to 127.8.8.1:9100 and checked byte
# for byte at the simulated printer, and a screenshot of the window is saved.
# Without a display it runs under Xvfb (with a tray host). From a terminal with a real
# display the window stays open until you choose 设置 > 退出 (try:
# nc 127.8.8.1 9100 < some-file); otherwise it stops by itself.
# Everything stays on loopback.
# It installs only the packages it needs (scripts/setup.sh --demo) and builds only the
# programs it runs: in build/ when a full build is already there, otherwise in
# build-demo/ without the tests (DEMO_BUILD_DIR chooses another folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" --demo
if [ -n "${DEMO_BUILD_DIR:-}" ]; then
  bin=$DEMO_BUILD_DIR
elif [ -f "$root/build/build.ninja" ]; then
  bin=$root/build
else
  bin=$root/build-demo
fi
demo_targets="nordwick-agent test_broker sim_box"
configure=()
if [ ! -f "$bin/build.ninja" ]; then configure=(-DBUILD_TESTING=OFF); fi
echo "== building $demo_targets in $bin"
AGENT_BUILD_TARGETS=$demo_targets bash "$root/scripts/build.sh" "$bin" "${configure[@]}" >/dev/null

work=$(mktemp -d /tmp/nordwick-demo.XXXXXX)
pids=()
agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"

broker_host=127.0.3.1
box_host=127.0.4.1
local_ip=127.8.8.1
mkdir -p "$work/box" "$work/home"

cat > "$work/devices.json" <<JSON
{"box1": {"password": "demo-password", "boxHost": "$box_host",
          "portRemap": {"80": 8080},
          "flow": {"totalTx": 1000, "totalRx": 2000, "version": "2.4.0"}}}
JSON
cat > "$work/agent-settings.json" <<JSON
{"brokerZone": "print.test", "caFile": "$work/pki/ca.pem", "useSystemResolver": false,
 "dohUrl": "", "publicResolvers": [], "discoveryInterfaces": ["lo"],
 "publisherName": "Nordwick demo"}
JSON
cat > "$work/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0,
 "proxyList": [{"deviceId": "box1", "password": "demo-password", "localIp": "$local_ip",
   "remark": "demo box", "portChecked": true, "webPort": 28000,
   "portMap": {"631": 631, "9100": 9100, "9101": 9101}, "disableP2P": true,
   "useCompress": false, "mems": 65536, "overviewJson": "e30="}]}
JSON

echo "== starting the simulated print box on $box_host"
"$bin/tools/sim_box" --host "$box_host" --record 9100,9101,631 --web 8080 --out "$work/box" \
  > "$work/sim_box.log" 2>&1 &
pids+=($!)
echo "== starting the test broker on $broker_host:9999"
"$bin/tools/test_broker" --host "$broker_host" --zone print.test --pki "$work/pki" \
  --devices "$work/devices.json" > "$work/test_broker.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/test_broker.log" 2>/dev/null && break; sleep 0.1; done

start_virtual_display
echo "== starting the agent's window (display $DISPLAY) with device box1 on $local_ip"
export XDG_CONFIG_HOME="$work/home" XDG_RUNTIME_DIR="$work"
[ -n "${VIRTUAL_DISPLAY:-}" ] && export QT_QPA_PLATFORM=xcb
WRAPPER_IP=$broker_host AGENT_SETTINGS="$work/agent-settings.json" \
  "$bin/src/nordwick-agent" --config "$work/agentConfig.json" > "$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 300); do grep -q "localListener fin box1" "$work/agent.log" 2>/dev/null && break; sleep 0.1; done
grep -E "agentCore.Start|localListener fin" "$work/agent.log" | sed 's/^/   agent: /' | head -4 || true

echo "== sending a sample print job to $local_ip:9100"
python3 - "$work/job.ps" <<'PY'
import sys, random
random.seed(7)
lines = ["%!PS-Adobe-3.0", "%%Title: nordwick demo page", "/Helvetica findfont 12 scalefont setfont"]
for i in range(60000):
    lines.append(f"{72 + i % 400} {720 - i % 650} moveto (line {i} {random.random():.6f}) show")
lines.append("showpage")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
python3 - "$work/job.ps" "$local_ip" <<'PY'
import socket, sys
data = open(sys.argv[1], "rb").read()
s = socket.create_connection((sys.argv[2], 9100), timeout=30)
s.sendall(data)
s.close()
PY
for _ in $(seq 300); do [ -f "$work/box/port9100-1.bin" ] && break; sleep 0.1; done
sent=$(sha256sum < "$work/job.ps" | cut -d' ' -f1)
got=$(sha256sum < "$work/box/port9100-1.bin" 2>/dev/null | cut -d' ' -f1 || true)
echo "   job:      $(stat -c %s "$work/job.ps") bytes, sha256 $sent"
echo "   printer:  $(grep 'port=9100' "$work/sim_box.log" | tail -1)"
echo "   received: sha256 ${got:-none}"
if [ "$sent" != "$got" ]; then
  echo "FAIL: the simulated printer did not receive the job byte for byte" >&2
  exit 1
fi
echo "OK: the simulated printer received the job byte for byte"

sleep 3  # the row's latency and traffic refresh
# The screenshot tool comes with the tests; a demo-only build has none.
shot=$bin/demo-window.png
if [ -x "$bin/tests/shell_screens" ] && "$bin/tests/shell_screens" --grab-screen "$shot" > /dev/null; then
  echo "== screenshot of the window: $shot"
fi

if [ -z "${VIRTUAL_DISPLAY:-}" ] && [ -t 0 ] && [ -z "${CI:-}" ]; then
  echo "== running; logs in $work; close the agent with 设置 > 退出"
  wait "$agent_pid" || true
  agent_pid=
fi
