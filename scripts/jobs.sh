# shellcheck shell=bash
# Sourced by the build, test, fuzz and benchmark scripts: how many jobs run at once.
#
#   build_jobs   AGENT_BUILD_JOBS, else one per core, but no more than one per GiB of
#                available memory (the largest test sources take about 1 GiB to compile,
#                more under the sanitizers, and the test programs link with debug info).
#   test_jobs    AGENT_CTEST_JOBS, else half the cores, at least 2 and at most 4. Tests
#                take their loopback addresses, ports and network namespace names from
#                their process id, so they do not collide at any count; but many wait for
#                peers within time limits of a second or so, and 4 is the most that has
#                been run repeatedly without a flaky test. More would gain little: the
#                longest test alone (QuicGo.IdlePathStaysAliveSlow) takes about a minute
#                of the suite's two.

_positive_count() {  # name, value
  case "$2" in
    '' | *[!0-9]* | 0)
      echo "$1 must be a positive whole number, not '$2'" >&2
      return 1
      ;;
  esac
  echo "$2"
}

build_jobs() {
  if [ -n "${AGENT_BUILD_JOBS:-}" ]; then
    _positive_count AGENT_BUILD_JOBS "$AGENT_BUILD_JOBS"
    return
  fi
  local cores mem_kb by_mem
  cores=$(nproc)
  mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
  by_mem=$((${mem_kb:-0} / 1048576))
  [ "$by_mem" -ge 1 ] || by_mem=1
  echo $((cores < by_mem ? cores : by_mem))
}

test_jobs() {
  if [ -n "${AGENT_CTEST_JOBS:-}" ]; then
    _positive_count AGENT_CTEST_JOBS "$AGENT_CTEST_JOBS"
    return
  fi
  local n
  n=$(($(nproc) / 2))
  [ "$n" -ge 2 ] || n=2
  [ "$n" -le 4 ] || n=4
  echo "$n"
}
