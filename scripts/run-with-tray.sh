#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a tray host (trayer), e.g. the Qt tests
# that need a real tray:  scripts/run-with-tray.sh build/tests/shell_tests --gtest_filter=...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/nordwick-tray.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"
FORCE_XVFB=1 start_virtual_display
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work"
"$@"
