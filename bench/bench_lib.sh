# shellcheck shell=bash disable=SC2154
# Shell helpers shared by the benchmark scripts. The sourcing script sets `bench_name`
# (its name in messages), `repo` and `build` first.

# shellcheck source=scripts/jobs.sh
. "$repo/scripts/jobs.sh"

die() {
  echo "$bench_name: $*" >&2
  exit 1
}

# Configures $build as a Release build (through ccache when there is one) unless it is
# configured already; the log stays inside the build folder.
configure_release_build() {
  [ -f "$build/build.ninja" ] && return 0
  echo "== configuring $build (Release)"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  mkdir -p "$build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    >"$build/configure.log" 2>&1 || die "cmake failed, see $build/configure.log"
}

# The agent under test in `agent_bin`: AGENT_BIN (another build's, for a before/after
# comparison in one sitting) or $build's own; named with its version line.
agent_under_test() {
  if [ -n "${AGENT_BIN:-}" ]; then
    [ -x "$AGENT_BIN" ] || die "AGENT_BIN=$AGENT_BIN is not an executable"
    agent_bin=$AGENT_BIN
  else
    agent_bin=$build/src/nordwick-agent
    [ -x "$agent_bin" ] || agent_bin=$(find "$build" -name nordwick-agent -type f -perm -u+x | head -1)
  fi
  echo "== agent under test: $agent_bin ($("$agent_bin" --version 2>/dev/null | head -1))"
}

# A scratch folder in $work and the processes started into `pids`, both gone on exit.
start_scratch() {  # prefix
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

wait_line() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$bench_name: no \"$2\" in $1 after $3 s:" >&2
  tail -5 "$1" >&2
  return 1
}

wait_port() {  # host port seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench_name: nothing listens on $1:$2 after $3 s" >&2
  return 1
}
