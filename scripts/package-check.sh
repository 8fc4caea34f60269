#!/usr/bin/env bash
# Builds the Debian package, checks that its install holds every file the agent needs
# (scripts/install-check.sh), installs it with dpkg -i, starts the program the way the
# menu entry does (its Exec line) as an unprivileged user on a private Xvfb display,
# checks that the window came up, and removes the package again (unless --keep).
#
# Then the installed agent carries print jobs: headless, as an unprivileged user, with
# settings that point it at a test broker and simulated boxes on 127.0.13.x (run from
# this build, on loopback), it carries one job over the broker relay and one over the LAN
# path (a box that answers the LAN discovery), each checked byte for byte at the box, and
# the installed nordwick-ctl answers "state" for each device. The job lines (sizes,
# SHA-256 sent and received, the box's own CRC-32 line) are printed.
#
# --clean-debian does the same on a clean Debian 12: a minimal bookworm system made with
# debootstrap in a temporary folder, where apt installs the package and pulls in its
# dependencies from the Debian archive (DEBIAN_MIRROR, default deb.debian.org), and the
# program starts inside it. Nothing of this machine's packages is used there. The
# minimal system is made once and kept as a tarball, and the Debian packages apt fetched
# are kept beside it (DEBIAN_CACHE, default /var/tmp/nordwick-debian12; an empty value
# caches nothing), so later runs skip debootstrap and most downloads.
# --headless-package checks the package without a window (nordwick-agent-headless, built
# in build-headless with -DAGENT_WITH_WINDOW=OFF) instead: no window is started, the
# rest is the same.
# Needs root (dpkg, chroot).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=
clean=
headless_pkg=
for arg in "$@"; do
  case "$arg" in
    --keep) keep=--keep ;;
    --clean-debian) clean=1 ;;
    --headless-package) headless_pkg=1 ;;
    *) echo "usage: $0 [--keep] [--clean-debian] [--headless-package]" >&2; exit 2 ;;
  esac
done
bash "$root/scripts/setup.sh"
# The test peers (tools/) always come from the main build.
bash "$root/scripts/build.sh" "$root/build" >/dev/null
pkg_build=$root/build
if [ -n "$headless_pkg" ]; then
  pkg_build=$root/build-headless
  bash "$root/scripts/build.sh" "$pkg_build" -DAGENT_WITH_WINDOW=OFF -DBUILD_TESTING=OFF >/dev/null
fi
(cd "$pkg_build" && rm -f nordwick-agent*_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$pkg_build"/nordwick-agent*_*.deb)
package=$(dpkg-deb -f "$deb" Package)
echo "== package: $deb"
dpkg-deb -f "$deb" Depends | sed 's/^/   depends: /'
# Every file the agent needs at run time is installed, and the package depends on what
# it needs from others (before anything is installed on this machine). The headless
# package has no window, so the desktop checks do not apply to it.
if [ -z "$headless_pkg" ]; then
  bash "$root/scripts/install-check.sh" "$root/build" "$deb" | sed 's/^/   /'
fi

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
    dpkg -P "$package" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$clean" ]; then
  sysroot=$work/debian12
  cache=${DEBIAN_CACHE-/var/tmp/nordwick-debian12}
  base_tar=${cache:+$cache/minbase.tar}
  if [ -n "$base_tar" ] && [ -f "$base_tar" ]; then
    echo "== a minimal Debian 12 in $sysroot (from $base_tar)"
    mkdir "$sysroot"
    tar -C "$sysroot" -xpf "$base_tar"
  else
    command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >/dev/null
    echo "== debootstrap: a minimal Debian 12 in $sysroot"
    debootstrap --variant=minbase bookworm "$sysroot" "${DEBIAN_MIRROR:-http://deb.debian.org/debian}" \
      > "$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; exit 1; }
    if [ -n "$base_tar" ]; then
      mkdir -p "$cache"
      tar -C "$sysroot" -cpf "$base_tar.part" . && mv "$base_tar.part" "$base_tar"
    fi
  fi
  if [ -n "$cache" ] && [ -d "$cache/archives" ]; then
    cp "$cache"/archives/*.deb "$sysroot/var/cache/apt/archives/" 2>/dev/null || true
  fi
  mount -t proc proc "$sysroot/proc"
  mount --bind /dev "$sysroot/dev"
  cp /etc/resolv.conf "$sysroot/etc/resolv.conf"
  cp "$deb" "$sysroot/tmp/"
  echo "== apt-get install ./$(basename "$deb") in the clean system"
  chroot "$sysroot" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive chroot "$sysroot" apt-get install -y -qq \
    "/tmp/$(basename "$deb")" > "$work/apt.log" 2>&1 || { tail -30 "$work/apt.log" >&2; exit 1; }
  grep -c "^Setting up" "$work/apt.log" | sed 's/^/   packages set up: /'
  if [ -n "$cache" ]; then
    mkdir -p "$cache/archives"
    cp -n "$sysroot"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true
  fi
  in_root() { chroot "$sysroot" "$@"; }
  # For programs started in the background: a plain command, so that $! is the program.
  root_cmd=(chroot "$sysroot")
else
  echo "== dpkg -i"
  dpkg -i "$deb" >/dev/null
  in_root() { "$@"; }
  root_cmd=()
fi
test -f "${sysroot}/usr/lib/systemd/user/nordwick-agent.service"
test -f "${sysroot}/usr/lib/systemd/system/nordwick-agent.service"
# The postinst: the capability for ports below 1024, the system service's user and its
# private folder.
caps=$(in_root getcap /usr/bin/nordwick-agent || true)
echo "   getcap: ${caps:-none}"
case "$caps" in *cap_net_bind_service*) ;; *) echo "FAIL: no cap_net_bind_service on the program" >&2; exit 1 ;; esac
in_root getent passwd nordwick | sed 's/^/   service user: /'
echo "   /var/lib/nordwick: $(in_root stat -c '%a %U' /var/lib/nordwick)"
[ "$(stat -c %a "${sysroot}/var/lib/nordwick")" = 700 ] || { echo "FAIL: /var/lib/nordwick is not 0700" >&2; exit 1; }

if [ -z "$headless_pkg" ]; then
desktop=${sysroot}/usr/share/applications/nordwick-agent.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
echo "   menu entry command: $exec_line"
test -f "${sysroot}/usr/share/icons/hicolor/256x256/apps/nordwick-agent.png"
test -f "${sysroot}/etc/xdg/autostart/ZODoveziVudodezErezi.desktop"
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
"${root_cmd[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups \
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

else
  # The package without a window: no Qt was pulled in, and a start without --headless
  # runs headless as well.
  if in_root dpkg -s libqt6core6 >/dev/null 2>&1; then
    echo "FAIL: the headless package pulled in Qt" >&2
    exit 1
  fi
  where="this machine"
  if [ -n "$sysroot" ]; then where="a clean Debian 12 ($(cat "$sysroot/etc/debian_version"))"; fi
  echo "OK: $package installed on $where without Qt ($(in_root dpkg-query -W -f '${Installed-Size}\n' "$package") KiB)"
fi

# ---- Print jobs through the installed agent ------------------------------------------
# The peers run from this build on the host: a chroot shares the host's network, so the
# agent inside reaches them on loopback. Addresses 127.0.13.x are used by nothing else.
# The LAN device's broker entry names a decoy box: a job relayed by the broker would land
# there, a job on the LAN path lands on the box that answered the discovery.
broker_host=127.0.13.1
relay_box=127.0.13.2
lan_box=127.0.13.3
decoy_box=127.0.13.4
if [ -n "$sysroot" ]; then jobs=/tmp/nordwick-jobs; else jobs=$work/jobs; fi
jobs_host=${sysroot}$jobs
mkdir -p "$jobs_host/pki" "$work/box-relay" "$work/box-lan" "$work/box-decoy"
chmod 755 "$jobs_host"
# Pipe names of this run's own (abstract sockets are shared with the host).
pipe_prefix="nordwick-package-check-$$/"
ctl=/usr/bin/nordwick-ctl
failures=()

cat > "$work/devices.json" <<JSON
{"pkg-relay": {"password": "relay-password", "boxHost": "$relay_box", "portRemap": {"80": 8080}},
 "pkg-lan": {"password": "lan-password", "boxHost": "$decoy_box", "portRemap": {"80": 8080}}}
JSON
cat > "$jobs_host/settings.json" <<JSON
{"brokerZone": "print.test", "caFile": "$jobs/pki/ca.pem", "useSystemResolver": false,
 "dohUrl": "", "publicResolvers": [], "stunServers": [], "discoveryInterfaces": ["lo"],
 "pipePrefix": "$pipe_prefix", "updateUrl": "", "downloadUrl": ""}
JSON

peer() {  # name, then the program and its arguments
  local name=$1
  shift
  "$@" > "$work/$name.log" 2>&1 &
  pids+=($!)
}
peer broker "$root/build/tools/test_broker" --host "$broker_host" --zone print.test \
  --pki "$jobs_host/pki" --devices "$work/devices.json"
peer box-relay "$root/build/tools/sim_box" --host "$relay_box" --record 9100 --web 8080 \
  --out "$work/box-relay"
peer box-decoy "$root/build/tools/sim_box" --host "$decoy_box" --record 9100 --web 8080 \
  --out "$work/box-decoy"
# The LAN path pings the box's port 80 and dials its ports directly.
peer box-lan "$root/build/tools/sim_box" --host "$lan_box" --record 9100 --web 80 \
  --discovery 9000 --username pkg-lan --out "$work/box-lan"
for _ in $(seq 100); do
  if grep -q listening "$work/broker.log" && grep -q serving "$work/box-relay.log" &&
     grep -q serving "$work/box-decoy.log" && grep -q serving "$work/box-lan.log"; then break; fi
  sleep 0.1
done
for f in broker box-relay box-decoy box-lan; do
  grep -q "listening\|serving" "$work/$f.log" || { echo "FAIL: $f did not start:" >&2; cat "$work/$f.log" >&2; exit 1; }
done
chmod 644 "$jobs_host/pki/ca.pem"

# One headless agent as user nobody with one device; its pid in $job_agent.
job_agent=
start_job_agent() {  # device, password, local IP
  local home=$jobs/home-$1
  mkdir -p "${sysroot}$home"
  chown nobody "${sysroot}$home"
  cat > "${sysroot}$home/agentConfig.json" <<JSON
{"autoStart": false, "warnOffline": false, "connTimeout": 0,
 "proxyList": [{"deviceId": "$1", "password": "$2", "localIp": "$3", "remark": "package check",
   "portChecked": true, "webPort": 28000, "portMap": {"9100": 9100, "631": 631}, "disableP2P": true,
   "useCompress": true, "mems": 65536, "overviewJson": "e30="}]}
JSON
  chown nobody "${sysroot}$home/agentConfig.json"
  "${root_cmd[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i HOME="$home" XDG_CONFIG_HOME="$home" XDG_RUNTIME_DIR="$home" PATH=/usr/bin:/bin \
    AGENT_SETTINGS="$jobs/settings.json" WRAPPER_IP="$broker_host" \
    /usr/bin/nordwick-agent --headless --config "$home/agentConfig.json" > "$work/agent-$1.out" 2>&1 &
  job_agent=$!
  pids+=("$job_agent")
  local log=${sysroot}$home/orvane/nordwick/logs/agent.log
  for _ in $(seq 600); do
    if grep -q "localListener fin $1" "$log" 2>/dev/null; then
      # Another program on these ports would take the jobs instead.
      if ! grep -q "startLocalListener" "$log"; then return 0; fi
      echo "FAIL: the installed agent could not listen on $3:" >&2
      grep "startLocalListener" "$log" >&2
      exit 1
    fi
    kill -0 "$job_agent" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the installed agent did not start device $1:" >&2
  cat "$work/agent-$1.out" >&2
  tail -20 "$log" >&2 || true
  exit 1
}
stop_job_agent() {
  kill "$job_agent" 2>/dev/null || true
  wait "$job_agent" 2>/dev/null || true
}
agent_log() { cat "${sysroot}$jobs/home-$1/orvane/nordwick/logs/agent.log" 2>/dev/null || true; }

ctl_state() {  # device
  if [ ! -x "${sysroot}$ctl" ]; then
    failures+=("the package installs no $ctl")
    echo "   nordwick-ctl state $1: $ctl is not installed"
    return
  fi
  local out
  if out=$(in_root setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -i PATH=/usr/bin:/bin AGENT_SETTINGS="$jobs/settings.json" "$ctl" state "$1" 2>&1); then
    printf '%s\n' "$out" | sed "s/^/   nordwick-ctl state $1: /"
  else
    printf '%s\n' "$out" | sed "s/^/   nordwick-ctl state $1: /"
    failures+=("nordwick-ctl state $1 did not answer with success")
  fi
}

# A print job of the given size (bytes, a PostScript-like text with random numbers) to
# a local port; then the box's record of it is compared byte for byte.
send_job() {  # label, local IP, size, seed, box folder, box log
  local label=$1 ip=$2 size=$3 seed=$4 out=$5 boxlog=$6
  python3 - "$work/job-$label.ps" "$size" "$seed" <<'PY'
import random, sys
path, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
parts, n, i = ["%!PS-Adobe-3.0\n"], 0, 0
while n < size:
    line = f"{72 + i % 400} {720 - i % 650} moveto (line {i} {rnd.random():.9f}) show\n"
    parts.append(line)
    n += len(line)
    i += 1
open(path, "w").write("".join(parts)[:size])
PY
  python3 - "$work/job-$label.ps" "$ip" <<'PY'
import socket, sys
data = open(sys.argv[1], "rb").read()
s = socket.create_connection((sys.argv[2], 9100), timeout=60)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
s.close()
PY
  for _ in $(seq 600); do grep -q "received port=9100" "$boxlog" && break; sleep 0.1; done
  local sent got bytes
  sent=$(sha256sum < "$work/job-$label.ps" | cut -d' ' -f1)
  got=$(sha256sum < "$out/port9100-1.bin" 2>/dev/null | cut -d' ' -f1 || true)
  bytes=$(stat -c %s "$out/port9100-1.bin" 2>/dev/null || echo 0)
  echo "   $label job sent:     $(stat -c %s "$work/job-$label.ps") bytes, sha256 $sent"
  echo "   $label box received: $bytes bytes, sha256 ${got:-none}; box: $(grep 'port=9100' "$boxlog" | tail -1)"
  if [ "$sent" != "$got" ]; then failures+=("the $label job did not arrive byte for byte"); fi
}

echo "== the installed agent (headless, user nobody), device pkg-relay: a job over the broker relay"
start_job_agent pkg-relay relay-password 127.0.13.10
agent_log pkg-relay | grep -E "dialRemote|m.device.ProxyMode|>> " | head -3 | sed 's/^/   agent: /' || true
ctl_state pkg-relay
# Port 631 (IPP) by an unprivileged user's agent: the package's file capability.
if python3 -c 'import socket,sys; socket.create_connection(("127.0.13.10", 631), timeout=10).close()'; then
  echo "   127.0.13.10:631 accepts (the agent of user nobody listens there)"
else
  failures+=("the agent of user nobody does not listen on 127.0.13.10:631")
fi
# The device list is the user's only: a save (the policy change) leaves it 0600 even
# though it was written 0644 here.
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin AGENT_SETTINGS="$jobs/settings.json" "$ctl" policy pkg-relay on_demand 600 >/dev/null 2>&1 ||
  failures+=("nordwick-ctl policy pkg-relay did not answer with success")
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin AGENT_SETTINGS="$jobs/settings.json" "$ctl" policy pkg-relay keepalive >/dev/null 2>&1 || true
mode=$(stat -c %a "${sysroot}$jobs/home-pkg-relay/agentConfig.json")
echo "   agentConfig.json after a save: mode $mode"
[ "$mode" = 600 ] || failures+=("agentConfig.json is $mode after a save, not 600")
# A second user's agent beside it (root, no devices started), each ctl reaching its own.
mkdir -p "${sysroot}$jobs/home-root"
cat > "${sysroot}$jobs/home-root/agentConfig.json" <<JSON
{"proxyList": [{"deviceId": "pkg-root", "password": "x", "localIp": "127.0.13.20",
   "webPort": 28000, "portMap": {"9100": 9100}, "disableP2P": true}]}
JSON
"${root_cmd[@]}" env -i HOME="$jobs/home-root" XDG_CONFIG_HOME="$jobs/home-root" PATH=/usr/bin:/bin \
  AGENT_SETTINGS="$jobs/settings.json" /usr/bin/nordwick-agent --headless -stop \
  --config "$jobs/home-root/agentConfig.json" > "$work/agent-root.out" 2>&1 &
root_agent=$!
pids+=("$root_agent")
root_ok=
for _ in $(seq 300); do
  if in_root env -i PATH=/usr/bin:/bin AGENT_SETTINGS="$jobs/settings.json" "$ctl" state pkg-root >/dev/null 2>&1; then
    root_ok=1; break
  fi
  kill -0 "$root_agent" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$root_ok" ] && kill -0 "$job_agent" 2>/dev/null &&
   ! in_root env -i PATH=/usr/bin:/bin AGENT_SETTINGS="$jobs/settings.json" "$ctl" state pkg-relay >/dev/null 2>&1; then
  echo "   two agents side by side: root's (pkg-root) and nobody's (pkg-relay), each ctl reaching its own"
else
  failures+=("root's agent did not run beside nobody's, or a ctl reached the other user's agent")
  cat "$work/agent-root.out" >&2
fi
kill "$root_agent" 2>/dev/null || true
wait "$root_agent" 2>/dev/null || true
send_job relay 127.0.13.10 3000000 7 "$work/box-relay" "$work/box-relay.log"
stop_job_agent

echo "== the installed agent, device pkg-lan: a job over the LAN path (the box found by discovery)"
start_job_agent pkg-lan lan-password 127.0.13.11
agent_log pkg-lan | grep -E "Lan Discover|>> LAN|proxy ping" | head -3 | sed 's/^/   agent: /' || true
if ! agent_log pkg-lan | grep -q ">> LAN ok"; then failures+=("the agent did not choose the LAN path"); fi
ctl_state pkg-lan
send_job lan 127.0.13.11 2000000 11 "$work/box-lan" "$work/box-lan.log"
if grep -q "port=9100" "$work/box-decoy.log"; then failures+=("the LAN job went through the broker"); fi
stop_job_agent

# Removal: the prerm ends an agent still running from the program (it would run on from
# a deleted file), and purge removes the system service's files and user.
echo "== dpkg -P $package with an agent of user nobody running"
# The first run's log would say "started" at once: wait for this run's own.
rm -f "${sysroot}$jobs/home-pkg-relay/orvane/nordwick/logs/agent.log"
start_job_agent pkg-relay relay-password 127.0.13.10
in_root dpkg -P "$package" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; failures+=("dpkg -P $package failed"); }
ended=
for _ in $(seq 300); do
  if ! kill -0 "$job_agent" 2>/dev/null; then ended=1; break; fi
  sleep 0.1
done
wait "$job_agent" 2>/dev/null || true
if [ -n "$ended" ]; then
  echo "   the running agent ended with the removal"
else
  failures+=("the agent kept running after dpkg -P $package")
fi
if [ -e "${sysroot}/var/lib/nordwick" ] || in_root getent passwd nordwick >/dev/null; then
  failures+=("purge left /var/lib/nordwick or the user nordwick behind")
else
  echo "   purge removed /var/lib/nordwick and the user nordwick"
fi

if [ ${#failures[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "OK: the installed agent carried a job over the relay and one over the LAN path byte for byte; nordwick-ctl answered"
