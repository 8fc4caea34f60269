#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each for the
# given time on its committed corpus, one job at a time. Fails on any crash, leak, UB
# report or time-out; the input that caused it is kept in <build>/fuzz-artifacts.
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
# New inputs found during the run go to <build>/fuzz-corpus/<target>, not to the repo;
# a finding is fixed with its input added to fuzz/corpus/<target>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}

bash "$root/scripts/setup.sh"
# shellcheck source=scripts/jobs.sh
source "$root/scripts/jobs.sh"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DAGENT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
ninja -C "$dir" -j"$(build_jobs)" fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=report_objects=1
mkdir -p "$dir/fuzz-artifacts" "$dir/fuzz-logs"
failed=()
printf '%-18s %10s %10s %8s %s\n' target runs exec/s corpus result
for t in "${targets[@]}"; do
  seeds=$root/fuzz/corpus/$t
  work=$dir/fuzz-corpus/$t
  log=$dir/fuzz-logs/$t.log
  mkdir -p "$work"
  rc=0
  # -close_fd_mask=1: the parsers' own standard output is noise here; reports go to stderr.
  # -timeout=30: every input runs in milliseconds; a shorter limit reported starved
  # processes on a loaded machine as hangs.
  "$dir/fuzz/fuzz_$t" "$work" "$seeds" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -close_fd_mask=1 \
    -artifact_prefix="$dir/fuzz-artifacts/$t-" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  files=$(find "$work" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    result="FAILED ($log)"
    failed+=("$t")
  fi
  printf '%-18s %10s %10s %8s %s\n' "$t" "${runs:-?}" "${speed:-?}" "$files" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== $t"
    grep -E -A30 'ERROR|runtime error|check failed|timeout|leak' "$dir/fuzz-logs/$t.log" | head -60
  done
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${secs} s each, no findings"
