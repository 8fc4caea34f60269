#!/usr/bin/env bash
# Configures and builds the project with Ninja and ccache.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
#   AGENT_BUILD_TARGETS="a b" scripts/build.sh ...   builds only targets a and b
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
# AGENT_BUILD_TARGETS: build only these targets (default: everything).
# shellcheck disable=SC2086
ninja -C "$dir" -j2 ${AGENT_BUILD_TARGETS:-}
