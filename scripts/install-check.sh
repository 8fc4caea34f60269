#!/usr/bin/env bash
# Installs a build into a temporary folder (cmake --install with DESTDIR and the prefix
# /usr, as the Debian package does) and checks that every file the agent opens or names
# at run time is there, and that the installed files agree with each other:
#
#   scripts/install-check.sh [build-dir] [package.deb]
#
# What the agent needs from other packages is checked against the package's Depends
# (from the .deb when one is given, else from the build's CPack settings):
#   - trust anchors: the shipped settings leave caFile and updateCaFile empty, so the
#     broker, DoH and update connections verify against the system store;
#   - the Qt platform plugin (xcb) that the window needs;
#   - the libraries of the QUIC module built into the program (BoringSSL, ngtcp2);
#   - a CJK font: every caption is Chinese (src/shell/fonts.cpp picks one of these).
# Exits 1 naming each missing file or dependency.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
deb=${2:-}
work=$(mktemp -d /tmp/nordwick-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
dest=$work/root
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install $build" >&2
  exit 1
}

failed=0
fail() {
  echo "MISSING: $*" >&2
  failed=1
}
need_file() {  # path, why
  [ -f "$dest$1" ] || fail "$1 ($2)"
}

# The program itself (it carries the QUIC module inside).
[ -x "$dest/usr/bin/nordwick-agent" ] || fail "/usr/bin/nordwick-agent (the program)"
# The control client, and both programs' manual pages (gzipped, as Debian has them).
[ -x "$dest/usr/bin/nordwick-ctl" ] || fail "/usr/bin/nordwick-ctl (the control client)"
for page in nordwick-agent nordwick-ctl; do
  need_file "/usr/share/man/man1/$page.1.gz" "the manual page of $page"
done
# The pages of the device list and of the settings file.
for page in agentConfig.json agent-settings.json; do
  need_file "/usr/share/man/man5/$page.5.gz" "the manual page $page(5)"
done

# Deployment settings: the path the program falls back to, taken from its source.
settings=$(sed -n 's/.*kSystemSettingsFile\[\] = "\([^"]*\)".*/\1/p' "$root/src/shell_core/startup.h")
[ -n "$settings" ] || fail "kSystemSettingsFile in src/shell_core/startup.h (cannot read it)"
need_file "$settings" "deployment settings the program reads when none lie beside it"

# Menu entry, start-at-login entry, systemd user unit, and the icon they name.
desktop=/usr/share/applications/nordwick-agent.desktop
autostart_name=$(sed -n 's/.*kAutoStartName\[\] = "\([^"]*\)".*/\1/p' \
  "$root/src/shell_core/desktop_actions.h")
[ -n "$autostart_name" ] || { echo "FAIL: no kAutoStartName in src/shell_core/desktop_actions.h" >&2; exit 1; }
autostart=/etc/xdg/autostart/$autostart_name.desktop
unit=/usr/lib/systemd/user/nordwick-agent.service
need_file "$desktop" "menu entry"
need_file "$autostart" "start-at-login entry the agent's own user entry replaces"
need_file "$unit" "systemd user unit of the headless mode"
system_unit=/usr/lib/systemd/system/nordwick-agent.service
need_file "$system_unit" "systemd system unit of the headless mode (print servers)"
# A user manager has no network-online.target: a user unit that waits for it waits for
# nothing (and systemd warns).
if [ -f "$dest$unit" ] && grep -q "network-online.target" "$dest$unit"; then
  fail "$unit names network-online.target, which a user manager does not have"
fi
# Entries that outlive the program (apt purge leaves user copies) must be skipped.
for entry in "$desktop" "$autostart"; do
  [ -f "$dest$entry" ] && ! grep -q "^TryExec=" "$dest$entry" && fail "$entry has no TryExec"
done
if command -v desktop-file-validate >/dev/null; then
  for entry in "$desktop" "$autostart"; do
    [ -f "$dest$entry" ] || continue
    out=$(desktop-file-validate "$dest$entry" 2>&1) || true
    [ -z "$out" ] || fail "desktop-file-validate $entry: $out"
  done
fi
for entry in "$desktop" "$autostart"; do
  [ -f "$dest$entry" ] || continue
  exe=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$dest$entry")
  [ -x "$dest/usr/bin/$exe" ] || fail "/usr/bin/$exe (the Exec program of $entry)"
  icon=$(sed -n 's/^Icon=//p' "$dest$entry")
  for f in 48x48/apps/$icon.png 256x256/apps/$icon.png scalable/apps/$icon.svg; do
    need_file "/usr/share/icons/hicolor/$f" "the icon $entry names"
  done
done
for unit in "$unit" "$system_unit"; do
if [ -f "$dest$unit" ]; then
  exe=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$dest$unit")
  [ -x "$dest/usr/bin/${exe##*/}" ] || fail "/usr/bin/${exe##*/} (the ExecStart program of $unit)"
  for page in $(sed -n 's/^Documentation=//p' "$dest$unit" | tr ' ' '\n' | sed -n 's/^man://p'); do
    name=${page%(*} section=${page#*(}
    section=${section%)}
    [ -f "$dest/usr/share/man/man$section/$name.$section" ] ||
      [ -f "$dest/usr/share/man/man$section/$name.$section.gz" ] ||
      fail "/usr/share/man/man$section/$name.$section (the manual page $unit names)"
  done
fi
done

# Every file the package marks as a configuration file is installed.
while read -r conf; do
  [ -n "$conf" ] && need_file "$conf" "listed in data/conffiles"
done <"$root/data/conffiles"

# Trust anchors the installed settings name must come with the install.
if [ -f "$dest$settings" ]; then
  for key in caFile updateCaFile; do
    path=$(sed -n "s/.*\"$key\": *\"\([^\"]*\)\".*/\1/p" "$dest$settings")
    [ -z "$path" ] || [ -f "$dest$path" ] || fail "$path (trust anchors named by $key in $settings)"
  done
fi

# Dependencies.
if [ -n "$deb" ]; then
  depends=$(dpkg-deb -f "$deb" Depends)
else
  depends=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
fi
has_dep() {  # one alternative list, e.g. "fonts-wqy-microhei | fonts-noto-cjk"
  tr ',' '\n' <<<"$depends" | sed 's/([^)]*)//g; s/ //g' | grep -qxF "${1// /}"
}
has_dep "libcap2-bin" || fail "Depends: libcap2-bin (setcap: ports below 1024 for every user)"
has_dep "ca-certificates" || fail "Depends: ca-certificates (the system store of trust anchors)"
has_dep "qt6-qpa-plugins" || fail "Depends: qt6-qpa-plugins (the Qt xcb platform plugin)"
has_dep "qt6-translations-l10n" ||
  fail "Depends: qt6-translations-l10n (Chinese texts of the toolkit's own buttons)"
has_dep "fonts-wqy-microhei | fonts-noto-cjk" ||
  fail "Depends: fonts-wqy-microhei | fonts-noto-cjk (a font for the Chinese captions)"
# The QUIC module inside the program links the Android BoringSSL and ngtcp2 libraries,
# which dpkg-shlibdeps cannot see there.
if [ -f "$build/src/libagent_quic.so" ]; then
  has_dep "android-libboringssl" ||
    fail "Depends: android-libboringssl (BoringSSL, linked by the built-in QUIC module)"
  tr ',' '\n' <<<"$depends" | sed 's/([^)]*)//g; s/ //g' | grep -qx 'libngtcp2-[0-9]*' ||
    fail "Depends: libngtcp2-<soname> (ngtcp2, linked by the built-in QUIC module)"
fi

if [ "$failed" != 0 ]; then
  echo "FAIL: the install lacks files or dependencies the agent needs" >&2
  exit 1
fi
echo "OK: every file the agent needs is installed; Depends: $depends"
