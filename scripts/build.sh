#!/usr/bin/env bash
# Configures and builds the project with Ninja and ccache.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
#   AGENT_BUILD_TARGETS="a b" scripts/build.sh ...   builds only targets a and b
#   AGENT_BUILD_JOBS=N scripts/build.sh ...           N jobs at once (default: one per core,
#                                                    fewer when memory is short; scripts/jobs.sh)
# ccache is used when it is installed (scripts/setup.sh installs it; the demo's shorter
# list does not).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"
jobs=$(build_jobs)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths are hashed relative to the checkout and the working folder is left out of
  # the hash (it is only in the debug information), so a clone in any folder reuses the
  # objects another checkout compiled.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
  # Four build configurations and the fuzz build do not fit in ccache's 5 GB default.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" "$@" >/dev/null
# AGENT_BUILD_TARGETS: build only these targets (default: everything).
# shellcheck disable=SC2086
ninja -C "$dir" -j"$jobs" ${AGENT_BUILD_TARGETS:-}
