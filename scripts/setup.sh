#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need,
# also those a machine may happen to have already: a new machine has nothing else.
# Idempotent and non-interactive: packages already present are skipped.
# The package test (package_lintian) needs lintian, and cpack's Debian generator file
# and dpkg-shlibdeps (dpkg-dev).
#   scripts/setup.sh           everything (the default: tests, sanitizers, fuzzing, Go peers)
#   scripts/setup.sh --demo    only what scripts/demo.sh builds and runs: the agent with its
#                              window, the test broker and the simulated box (no test
#                              frameworks, no QUIC module, no Go, no ccache)
set -euo pipefail

demo_packages=(
  g++ cmake ninja-build pkg-config
  libgnutls28-dev libcurl4-gnutls-dev libc-ares-dev nlohmann-json3-dev
  libbrotli-dev zlib1g-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-l10n-tools fonts-wqy-microhei
  xvfb xauth trayer
  python3
)

packages=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev llvm
  libgtest-dev libgmock-dev
  libgnutls28-dev gnutls-bin
  libcurl4-gnutls-dev curl
  libc-ares-dev
  nlohmann-json3-dev
  libbrotli-dev brotli zlib1g-dev
  libngtcp2-dev android-libboringssl-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-translations-l10n qt6-l10n-tools fonts-wqy-microhei
  xvfb xauth trayer openbox x11-utils
  stunnel4 python3 openssl iproute2 procps
  coturn nftables dnsmasq-base
  tinyproxy dante-server passwd prometheus vde-switch vde-wirefilter
  golang-go golang-github-hashicorp-yamux-dev golang-github-vmihailenco-msgpack.v5-dev
  golang-github-lucas-clemente-quic-go-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine64
  lintian file dpkg-dev desktop-file-utils
)

case "${1:-}" in
  --demo) packages=("${demo_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
