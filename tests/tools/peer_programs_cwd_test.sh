#!/usr/bin/env bash
# The peer programs started without --pki (as by hand from a checkout) write nothing into
# the folder they run in: their test CA goes to a fresh temporary folder, which they name.
#   peer_programs_cwd_test.sh <test_broker> <test_update_server>
set -euo pipefail
broker=$(realpath "$1")
update_server=$(realpath "$2")
cwd=$(mktemp -d /tmp/nordwick-cwd-test.XXXXXX)
out=$(mktemp /tmp/nordwick-cwd-test-out.XXXXXX)
pid=
ca_dirs=()
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$cwd" "$out" "${ca_dirs[@]}"
}
trap cleanup EXIT

# Runs a program in $cwd until it prints its ready line, then ends it.
run_until_ready() {  # ready pattern, program and arguments
  local ready=$1
  shift
  : > "$out"
  (cd "$cwd" && exec "$@") > "$out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q "$ready" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  if ! grep -q "$ready" "$out"; then
    echo "FAIL: $1 did not get ready:" >&2
    cat "$out" >&2
    exit 1
  fi
  if [ -n "$(ls -A "$cwd")" ]; then
    echo "FAIL: $1 wrote into the folder it ran in: $(ls -A "$cwd" | tr '\n' ' ')" >&2
    exit 1
  fi
  local ca
  ca=$(sed -n 's/.*test CA in \(.*\)$/\1/p' "$out")
  if [ -z "$ca" ] || [ ! -f "$ca/ca.pem" ]; then
    echo "FAIL: $1 named no test CA folder holding ca.pem:" >&2
    cat "$out" >&2
    exit 1
  fi
  ca_dirs+=("$ca")
  echo "ok: $(basename "$1") left its working folder empty (test CA in $ca)"
}

run_until_ready "listening on" "$broker" --host 127.0.0.1 --port 0
run_until_ready "https://" "$update_server" --addr 127.0.0.1:0
