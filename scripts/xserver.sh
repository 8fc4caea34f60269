# Sourced by scripts that need an X display: when DISPLAY is unset, starts Xvfb on a
# free display number and a tray host (trayer), exports DISPLAY, and appends their
# process ids to the caller's pids array. Requires: a work folder in $work.
# A private work folder /tmp/nordwick-<name>.*, and the exit trap that ends the processes
# in $pids and removes the folder.
setup_workspace() {
  work=$(mktemp -d "/tmp/nordwick-$1.XXXXXX")
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

start_virtual_display() {
  if [ -n "${DISPLAY:-}" ] && [ -z "${FORCE_XVFB:-}" ]; then
    return 0
  fi
  local fdfile="$work/xvfb.display"
  : > "$fdfile"
  Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$fdfile" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  if [ ! -s "$fdfile" ]; then
    echo "Xvfb did not start (see $work/xvfb.log)" >&2
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' < "$fdfile")"
  # A tray host, so the agent's tray icon has a place.
  trayer --edge top --align right --widthtype pixel --width 160 --height 28 \
    --transparent false --tint 0x303030 > "$work/trayer.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  VIRTUAL_DISPLAY=1
}
