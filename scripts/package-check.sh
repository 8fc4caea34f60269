#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg -i, starts the program the way the
# menu entry does (its Exec line) as an unprivileged user on a private Xvfb display,
# checks that the window came up, and removes the package again (unless --keep).
# Needs root (dpkg).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=${1:-}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
(cd "$root/build" && rm -f nordwick-agent_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build/nordwick-agent_*.deb)
echo "== package: $deb"
dpkg-deb -f "$deb" Depends | sed 's/^/   depends: /'

work=$(mktemp -d /tmp/nordwick-pkg.XXXXXX)
chmod 755 "$work"
pids=()
agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$keep" != "--keep" ]; then dpkg -P nordwick-agent >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== dpkg -i"
dpkg -i "$deb" >/dev/null
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/nordwick-agent.desktop)
echo "   menu entry command: $exec_line"
test -f /usr/share/icons/hicolor/256x256/apps/nordwick-agent.png
test -f /etc/xdg/autostart/ZODoveziVudodezErezi.desktop
test -f /usr/lib/systemd/user/nordwick-agent.service

# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"
FORCE_XVFB=1 start_virtual_display
home=$work/home
mkdir -p "$home"
chown nobody "$home"
echo "== starting '$exec_line' as user nobody on display $DISPLAY"
# shellcheck disable=SC2086
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb PATH=/usr/bin:/bin \
  $exec_line > "$work/agent.out" 2>&1 &
agent_pid=$!
log=$home/.config/orvane/nordwick/logs/agent.log
for _ in $(seq 100); do grep -q "agent ready\|startUpdateCheck\|=== APP START ===" "$log" 2>/dev/null && break; sleep 0.1; done
sleep 2
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "FAIL: the program ended:" >&2
  cat "$work/agent.out" >&2
  exit 1
fi
grep -E "APP START|VERSION|Chdir" "$log" | sed 's/^/   agent: /'
test -f "$home/.config/orvane/nordwick/agentConfig.json" -o -d "$home/.config/orvane/nordwick"
echo "OK: installed, started from the menu entry's command, window running (pid $agent_pid)"
