#!/usr/bin/env bash
# The Wine prefix of the Windows tests, made once per build folder.
#   scripts/wine-prefix.sh start <wine> <prefix>   creates it unless it is ready
#   scripts/wine-prefix.sh stop  <wine> <prefix>   ends its wineserver
# Windows programs there have no display: the null graphics driver gives them windows
# that exist without being drawn. Mono and Gecko are not installed (nothing uses them).
set -euo pipefail
cmd=$1 wine=$2 prefix=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= WAYLAND_DISPLAY=

server=""
for c in "$(dirname "$wine")/wineserver" "$(dirname "$wine")/wineserver64" \
         "$(command -v wineserver || true)" /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
  if [ -n "$c" ] && [ -x "$c" ]; then server=$c; break; fi
done
if [ -z "$server" ]; then
  echo "wine-prefix: no wineserver beside $wine" >&2
  exit 1
fi

case "$cmd" in
  start)
    if [ -f "$prefix/.agent-prefix-ready" ]; then exit 0; fi
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$wine" wineboot -i
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
    # The registry is written to the prefix's files when the server ends.
    "$server" -w
    touch "$prefix/.agent-prefix-ready"
    ;;
  stop)
    if [ -d "$prefix" ]; then "$server" -k 2>/dev/null || true; fi
    ;;
  *)
    echo "usage: $0 start|stop <wine> <prefix>" >&2
    exit 2
    ;;
esac
