#!/usr/bin/env bash
# Renders the main window (devices connected, compressing, waiting for a print session,
# refused, stopped, with a busy local port), its context menu and every dialog to PNG
# files, under Xvfb with the CJK font, a window manager (openbox, so the shots show real
# title bars) and a tray host, against an in-process test deployment on loopback.
#   scripts/screenshots.sh [out-dir]       (default: /tmp/nordwick-shots)
# The same shots in English go to out-dir/en; a window remembered at scale 1 and restored
# at QT_SCALE_FACTOR=2 (brought onto the screen) to out-dir/scale2-restored.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-/tmp/nordwick-shots}
bash "$root/scripts/setup.sh"
AGENT_BUILD_TARGETS=${AGENT_BUILD_TARGETS:-shell_screens} \
  bash "$root/scripts/build.sh" "$root/build" >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)

# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"
setup_workspace screens
FORCE_XVFB=1 start_virtual_display
openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
"$root/build/tests/shell_screens" --out "$out"
mkdir -p "$out/en"
"$root/build/tests/shell_screens" --english --out "$out/en"
"$root/build/tests/shell_screens" --remember
QT_SCALE_FACTOR=2 "$root/build/tests/shell_screens" --restored "$out/scale2-restored.png"
echo "screenshots in $out"
