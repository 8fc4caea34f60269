#!/usr/bin/env bash
# Runs a command on a private Xvfb display with a tray host (trayer), e.g. the Qt tests
# that need a real tray:  scripts/run-with-tray.sh build/tests/shell_tests --gtest_filter=...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"
setup_workspace tray
FORCE_XVFB=1 start_virtual_display
# AGENT_TRAY_HOST: a tray host is starting on this display; the tray test waits for it.
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" AGENT_TRAY_HOST=trayer
# libxkbcommon-x11 (used by Qt's X11 platform) strndup()s a keymap name out of an X reply
# that is not NUL-terminated; ASan's strict string checks call that an overflow. Keep
# every other sanitizer check.
if [[ "${ASAN_OPTIONS:-}" == *strict_string_checks=1* ]]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS//strict_string_checks=1/strict_string_checks=0}
fi
# Allocations that the X11 platform's system libraries keep for the process's life.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$root/tests/shell/lsan-x11.supp"
"$@"
