#!/usr/bin/env bash
# Builds the Debian package, checks that its install holds every file the agent needs
# (scripts/install-check.sh), installs it with dpkg -i, starts the program the way the
# menu entry does (its Exec line) as an unprivileged user on a private Xvfb display,
# checks that the window came up, and removes the package again (unless --keep).
#
# --clean-debian does the same on a clean Debian 12: a minimal bookworm system made with
# debootstrap in a temporary folder, where apt installs the package and pulls in its
# dependencies from the Debian archive (DEBIAN_MIRROR, default deb.debian.org), and the
# program starts inside it. Nothing of this machine's packages is used there.
# Needs root (dpkg, chroot).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=
clean=
for arg in "$@"; do
  case "$arg" in
    --keep) keep=--keep ;;
    --clean-debian) clean=1 ;;
    *) echo "usage: $0 [--keep] [--clean-debian]" >&2; exit 2 ;;
  esac
done
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
(cd "$root/build" && rm -f nordwick-agent_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build/nordwick-agent_*.deb)
echo "== package: $deb"
dpkg-deb -f "$deb" Depends | sed 's/^/   depends: /'
# Every file the agent needs at run time is installed, and the package depends on what
# it needs from others (before anything is installed on this machine).
bash "$root/scripts/install-check.sh" "$root/build" "$deb" | sed 's/^/   /'

work=$(mktemp -d /tmp/nordwick-pkg.XXXXXX)
chmod 755 "$work"
pids=()
agent_pid=
sysroot=
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$sysroot" ]; then
    # The program may have been started through setpriv/chroot: end what runs inside.
    for p in /proc/[0-9]*; do
      if [ "$(readlink "$p/root" 2>/dev/null)" = "$sysroot" ]; then kill "${p#/proc/}" 2>/dev/null || true; fi
    done
    umount "$sysroot/dev" "$sysroot/proc" 2>/dev/null || umount -l "$sysroot/dev" "$sysroot/proc" 2>/dev/null || true
    # Never delete through a mount that is still there (it would reach the host's /dev).
    if mountpoint -q "$sysroot/dev" || mountpoint -q "$sysroot/proc"; then
      echo "leaving $work: $sysroot/dev or /proc is still mounted" >&2
      return
    fi
  elif [ "$keep" != "--keep" ]; then
    dpkg -P nordwick-agent >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$clean" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
  sysroot=$work/debian12
  echo "== debootstrap: a minimal Debian 12 in $sysroot"
  debootstrap --variant=minbase bookworm "$sysroot" "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" \
    > "$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  mount -t proc proc "$sysroot/proc"
  mount --bind /dev "$sysroot/dev"
  cp /etc/resolv.conf "$sysroot/etc/resolv.conf"
  cp "$deb" "$sysroot/tmp/"
  echo "== apt-get install ./$(basename "$deb") in the clean system"
  chroot "$sysroot" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive chroot "$sysroot" apt-get install -y -qq \
    "/tmp/$(basename "$deb")" > "$work/apt.log" 2>&1 || { tail -30 "$work/apt.log" >&2; exit 1; }
  grep -c "^Setting up" "$work/apt.log" | sed 's/^/   packages set up: /'
  in_root() { chroot "$sysroot" "$@"; }
else
  echo "== dpkg -i"
  dpkg -i "$deb" >/dev/null
  in_root() { "$@"; }
fi
desktop=${sysroot}/usr/share/applications/nordwick-agent.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
echo "   menu entry command: $exec_line"
test -f "${sysroot}/usr/share/icons/hicolor/256x256/apps/nordwick-agent.png"
test -f "${sysroot}/etc/xdg/autostart/ZODoveziVudodezErezi.desktop"
test -f "${sysroot}/usr/lib/systemd/user/nordwick-agent.service"

# shellcheck source=scripts/xserver.sh
source "$root/scripts/xserver.sh"
FORCE_XVFB=1 start_virtual_display
# The user's home as the program sees it ($home) and as this script reaches it.
if [ -n "$sysroot" ]; then home=/tmp/agent-home; else home=$work/home; fi
mkdir -p "${sysroot}$home"
chown nobody "${sysroot}$home"
echo "== starting '$exec_line' as user nobody on display $DISPLAY"
# The X server's abstract socket is reachable from inside the clean system too.
# shellcheck disable=SC2086
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME="$home" DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb PATH=/usr/bin:/bin \
  $exec_line > "$work/agent.out" 2>&1 &
agent_pid=$!
log=${sysroot}$home/.config/orvane/nordwick/logs/agent.log
for _ in $(seq 100); do grep -q "agent ready\|startUpdateCheck\|=== APP START ===" "$log" 2>/dev/null && break; sleep 0.1; done
sleep 2
if ! kill -0 "$agent_pid" 2>/dev/null; then
  echo "FAIL: the program ended:" >&2
  cat "$work/agent.out" >&2
  exit 1
fi
grep -E "APP START|VERSION|Chdir" "$log" | sed 's/^/   agent: /'
test -f "${sysroot}$home/.config/orvane/nordwick/agentConfig.json" -o -d "${sysroot}$home/.config/orvane/nordwick"
where="this machine"
if [ -n "$sysroot" ]; then where="a clean Debian 12 ($(cat "$sysroot/etc/debian_version"))"; fi
echo "OK: installed on $where, started from the menu entry's command, window running (pid $agent_pid)"
