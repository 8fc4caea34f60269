#!/usr/bin/env bash
# Makes the Debian package from a finished build (cpack into a temporary folder, the
# build's own files left alone), checks that it holds what an install needs, and runs
# lintian on it. Fails on any error or warning tag that the package does not override
# (data/debian/lintian-overrides, installed as /usr/share/lintian/overrides/nordwick-agent,
# each override with its reason).
#
#   scripts/lintian-check.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
for tool in cpack dpkg-deb lintian desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d /tmp/nordwick-lintian.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB in $build" >&2
  exit 1
}
deb=$(ls "$work"/nordwick-agent*_*.deb)
package=$(dpkg-deb -f "$deb" Package)
echo "== $(basename "$deb")"
# The package without a window (AGENT_WITH_WINDOW=OFF) has no menu entries or icons.
window_files=()
if [ "$package" = nordwick-agent ]; then
  window_files=(/usr/share/applications/nordwick-agent.desktop /etc/xdg/autostart/ZODoveziVudodezErezi.desktop
    /usr/share/icons/hicolor/48x48/apps/nordwick-agent.png
    /usr/share/icons/hicolor/256x256/apps/nordwick-agent.png
    /usr/share/icons/hicolor/scalable/apps/nordwick-agent.svg)
fi

# The files an install needs.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
failed=0
for f in /usr/bin/nordwick-agent /usr/bin/nordwick-ctl \
  /usr/share/man/man1/nordwick-agent.1.gz /usr/share/man/man1/nordwick-ctl.1.gz \
  /usr/share/man/man5/agentConfig.json.5.gz /usr/share/man/man5/agent-settings.json.5.gz \
  "${window_files[@]}" \
  /usr/lib/systemd/user/nordwick-agent.service /usr/lib/systemd/system/nordwick-agent.service \
  /etc/nordwick-agent/agent-settings.json \
  "/usr/share/doc/$package/copyright" "/usr/share/doc/$package/changelog.Debian.gz" \
  "/usr/share/lintian/overrides/$package"; do
  grep -qxF "$f" "$work/files" || { echo "MISSING in the package: $f" >&2; failed=1; }
done

# The menu and start-at-login entries as desktop-file-validate sees them.
mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
for entry in ${window_files[@]:+usr/share/applications/nordwick-agent.desktop etc/xdg/autostart/ZODoveziVudodezErezi.desktop}; do
  if ! out=$(cd "$work/x" && desktop-file-validate $entry 2>&1) || [ -n "$out" ]; then
    echo "FAIL: desktop-file-validate /$entry: $out" >&2
    failed=1
  fi
done
# The package's maintainer scripts (setcap, the service user, stopping agents on removal).
dpkg-deb -e "$deb" "$work/control"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || { echo "MISSING in the package: the $s script" >&2; failed=1; }
done

# lintian, pedantic: every tag fails unless overridden; overrides that no longer match anything fail too (they would hide a later
# tag of the same name).
# The exception: the overrides of the compiler's string pieces that read as misspellings
# ("addres", "mor": see the overrides file) come and go with the code's layout, so when
# one matches nothing it is told, not failed.
lintian --display-level ">=pedantic" --show-overrides "$deb" 2>&1 |
  grep -v "running with root privileges" >"$work/lintian.out" || true
grep -E "(unused|mismatched)-override spelling-error-in-binary (addres|mor) " "$work/lintian.out" |
  sed 's/^/   note: no longer needed: /' || true
sed -i -E "/(unused|mismatched)-override spelling-error-in-binary (addres|mor) /d" "$work/lintian.out"
sed 's/^/   /' "$work/lintian.out"
if grep -q "^[EWIP]: " "$work/lintian.out"; then
  echo "FAIL: lintian (pedantic) reports tags the package does not override" >&2
  failed=1
fi
if grep -qE "unused-override|mismatched-override" "$work/lintian.out"; then
  echo "FAIL: an override in data/debian/lintian-overrides matches nothing" >&2
  failed=1
fi
[ "$failed" = 0 ] || exit 1
echo "OK: the package holds every file and lintian is clean ($(grep -c '^O:' "$work/lintian.out" || true) tags overridden)"
