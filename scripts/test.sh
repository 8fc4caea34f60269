#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh [build-dir] [extra cmake arguments...]
# Example: scripts/test.sh build-asan -DAGENT_SANITIZE=ON
# AGENT_BUILD_JOBS / AGENT_CTEST_JOBS: jobs of the build and of ctest (scripts/jobs.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
case "$dir" in /*) ;; *) dir=$root/$dir ;; esac
shift || true
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$dir" -DAGENT_WERROR=ON "$@"
export QT_QPA_PLATFORM=offscreen
# Tests talk to loopback peers only; keep any proxy settings of the environment away.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"
jobs=$(test_jobs)
cd "$dir"
# AGENT_CTEST_ARGS: extra ctest arguments, e.g. "-E pattern" to leave tests out.
# shellcheck disable=SC2086
ctest -j"$jobs" --output-on-failure --timeout 600 ${AGENT_CTEST_ARGS:-}
