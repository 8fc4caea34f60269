#!/usr/bin/env bash
# The Windows programs, cross-built on Debian: the libraries first (scripts/windows-deps.sh,
# built once per machine and kept in its cache), then the headless agent and the
# control-pipe client, static, with their version resources and manifests.
#   bash scripts/windows-build.sh [DIR]     leaves DIR/nordwick-agent.exe and DIR/nordwick-ctl.exe
# DIR defaults to build-windows/ in the checkout; the CMake build folder is DIR/cmake.
# The program has no window yet (AGENT_WITH_WINDOW=OFF): it runs as with --headless.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)

prefix=$(bash "$root/scripts/windows-deps.sh" | tail -n 1)
if [ ! -d "$prefix" ]; then
  echo "windows-build: the library prefix \"$prefix\" is missing" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
fi
cmake -S "$root" -B "$out/cmake" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DAGENT_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_WITH_WINDOW=OFF -DBUILD_TESTING=OFF -DAGENT_WERROR=ON \
  "${launcher[@]}" >/dev/null
ninja -C "$out/cmake" -j"${NORDWICK_WINDOWS_JOBS:-$(nproc)}" nordwick-agent nordwick-ctl
# Without debug information (kept in the build folder's copies): 7 MB instead of 120.
for p in nordwick-agent nordwick-ctl; do
  x86_64-w64-mingw32-strip -o "$out/$p.exe" "$out/cmake/src/$p.exe"
done
echo "windows-build: $out/nordwick-agent.exe $out/nordwick-ctl.exe"
