#!/usr/bin/env bash
# Renders the main window (devices connected, compressing, waiting for a print session,
# refused, stopped, with a busy local port), its context menu and every dialog to PNG
# files, under Xvfb with the CJK font and a tray host, against an in-process test
# deployment on loopback.
#   scripts/screenshots.sh [out-dir]       (default: build/screenshots)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/screenshots}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)

# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"
setup_workspace screens
FORCE_XVFB=1 start_virtual_display

export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/config"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
"$root/build/tests/shell_screens" --out "$out"
echo "screenshots in $out"
