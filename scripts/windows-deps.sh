#!/usr/bin/env bash
# The libraries of the Windows program, built for 64-bit Windows (MinGW-w64, static)
# from Debian's source packages at fixed versions, into one prefix.
#   bash scripts/windows-deps.sh            builds them unless they are built; prints the prefix
# The result is kept in ~/.cache/nordwick-windows-deps/<hash of this script>
# (NORDWICK_WINDOWS_DEPS_CACHE moves it), so a machine builds them once, and a change
# of this script (a version, a flag) builds them anew beside the old ones.
# Only the last line of the output is the prefix; the build's messages go to stderr and
# to <cache>/build.log.
# It installs the Debian packages it needs (the cross compiler, m4, dpkg-dev) and a
# deb-src entry for Debian's own archive, when they are missing; that needs root.
set -euo pipefail

script=$(readlink -f "${BASH_SOURCE[0]}")
hash=$(sha256sum "$script" | cut -c1-16)
cache_root=${NORDWICK_WINDOWS_DEPS_CACHE:-$HOME/.cache/nordwick-windows-deps}
cache=$cache_root/$hash
prefix=$cache/prefix
jobs=${NORDWICK_WINDOWS_DEPS_JOBS:-$(nproc)}  # parallel make; nproc unless told
triple=x86_64-w64-mingw32

if [ -f "$cache/.done" ]; then
  echo "$prefix"
  exit 0
fi

say() { echo "windows-deps: $*" >&2; }

# ---- Debian packages and the source entry ---------------------------------------------
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}
need_pkgs=()
for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
         libz-mingw-w64-dev m4 dpkg-dev make cmake ninja-build pkg-config xz-utils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || need_pkgs+=("$p")
done
src_list=/etc/apt/sources.list.d/nordwick-deb-src.sources
updated=no
if [ ! -f "$src_list" ]; then
  # The same archives and suites as the binary entries, for source packages.
  say "adding $src_list"
  as_root sh -c "sed -n 's/^Types: deb$/Types: deb-src/; /^\(Types\|URIs\|Suites\|Components\|Signed-By\):/p; /^$/p' \
    /etc/apt/sources.list.d/debian.sources > '$src_list.tmp' && mv '$src_list.tmp' '$src_list'"
  as_root apt-get update -qq
  updated=yes
fi
if [ ${#need_pkgs[@]} -gt 0 ]; then
  say "installing ${need_pkgs[*]}"
  [ "$updated" = yes ] || as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need_pkgs[@]}" >&2
fi

# ---- The build ------------------------------------------------------------------------
work=$cache/work
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/lib/pkgconfig" "$prefix/include"
log=$cache/build.log
: > "$log"
exec 3>&2
step() {
  say "$1"
  echo "==== $1" >> "$log"
}
run() {
  if ! "$@" >> "$log" 2>&1; then
    say "failed: $* (the last lines of $log follow)"
    tail -40 "$log" >&3
    exit 1
  fi
}

# Source packages, fetched once into the shared download folder.
downloads=$cache_root/sources
mkdir -p "$downloads"
unpack() {  # unpack <source package> <version> <folder>
  local pkg=$1 ver=$2 dir=$3 dsc
  dsc=$downloads/${pkg}_${ver#*:}.dsc
  if [ ! -f "$dsc" ]; then
    (cd "$downloads" && run apt-get source --download-only -qq "$pkg=$ver")
  fi
  run dpkg-source --no-check -x "$dsc" "$work/$dir"
}

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/$triple/lib/pkgconfig
export PKG_CONFIG_PATH=
toolchain=$work/toolchain.cmake
cat > "$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
EOF
cmake_lib() {  # cmake_lib <folder> <cmake options...>
  local dir=$work/$1
  shift
  run cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
  run cmake --build "$dir/_build" -j "$jobs"
  run cmake --install "$dir/_build"
}
autotools_lib() {  # autotools_lib <folder> <configure options...>
  local dir=$work/$1
  shift
  # Debian's patches leave configure.ac newer than what autoconf made of it; the
  # generated files are up to date (autoconf itself is not needed).
  (cd "$dir" && find . \( -name aclocal.m4 -o -name configure -o -name Makefile.in -o -name 'config.h.in' \
      -o -name 'stamp-h*' -o -name '*.info' \) -exec touch {} +)
  (cd "$dir" && run ./configure --host=$triple --prefix="$prefix" --libdir="$prefix/lib" \
      --enable-static --disable-shared CC=$triple-gcc-posix CXX=$triple-g++-posix \
      CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" "$@" &&
   run make -j "$jobs" && run make install)
}

step "nlohmann-json 3.11.2"
unpack nlohmann-json3 3.11.2-2 json
cmake_lib json -DJSON_BuildTests=OFF -DJSON_Install=ON

step "brotli 1.0.9"
unpack brotli 1.0.9-2+deb12u1 brotli
cmake_lib brotli -DBROTLI_DISABLE_TESTS=ON
# brotli builds both kinds and names the static ones *-static.a, while its .pc files
# name -lbrotlienc: the static ones take the plain names.
for l in common dec enc; do
  mv -f "$prefix/lib/libbrotli$l-static.a" "$prefix/lib/libbrotli$l.a"
done
rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll

step "c-ares 1.18.1"
unpack c-ares 1.18.1-3+deb12u1 c-ares
# A Debian security patch uses INADDRSZ, which only the Unix headers define.
sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/g' "$work/c-ares/src/lib/inet_net_pton.c"
cmake_lib c-ares -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF

step "gmp 6.2.1"
unpack gmp 2:6.2.1+dfsg1-1.1 gmp
# The free tarball leaves the manual out; configure still wants its Makefile.
mkdir -p "$work/gmp/doc"
printf 'all install install-strip install-data install-exec uninstall check clean distclean mostlyclean maintainer-clean:\n\t@:\n' \
  > "$work/gmp/doc/Makefile.in"
autotools_lib gmp

step "nettle 3.8.1"
unpack nettle 3.8.1-2 nettle
autotools_lib nettle --disable-documentation --disable-openssl

step "libtasn1 4.19.0"
unpack libtasn1-6 4.19.0-2+deb12u1 libtasn1
autotools_lib libtasn1 --disable-doc --disable-valgrind-tests

step "GnuTLS 3.7.9"
unpack gnutls28 3.7.9-2+deb12u7 gnutls
autotools_lib gnutls --without-p11-kit --without-idn --with-included-unistring --disable-doc \
  --disable-tests --disable-tools --disable-cxx --without-tpm --without-tpm2 --disable-guile \
  --disable-nls --without-zstd --without-brotli --without-zlib --disable-libdane

# Debian's patch 51_add-gnulib-linkedhash-list-module adds gnulib's list sources, which
# the certificate verification now uses, to gl/Makefile.am; without autoreconf (which
# Debian's build runs) they stay out of the library: they are compiled here and join it.
for f in gl_list gl_linkedhash_list; do
  (cd "$work/gnutls/gl" && run $triple-gcc-posix -DHAVE_CONFIG_H -I. -I.. -O2 -c $f.c -o $f.o)
done
run $triple-ar rs "$prefix/lib/libgnutls.a" "$work/gnutls/gl/gl_list.o" "$work/gnutls/gl/gl_linkedhash_list.o"

step "curl 7.88.1 (Schannel)"
unpack curl 7.88.1-10+deb12u15 curl
cmake_lib curl -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_DISABLE_LDAP=ON -DENABLE_ARES=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF

step "BoringSSL (Android 13.0.0)"
unpack android-platform-external-boringssl 13.0.0+r24-2 boringssl
# Upstream's CMake build needs Go; the tree lists its sources for builds without it.
# No assembler (OPENSSL_NO_ASM): the portable C code.
cat > "$work/boringssl/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(boringssl_windows C CXX)
set(BORINGSSL_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/)
include(android-sources.cmake)
add_compile_definitions(OPENSSL_NO_ASM WIN32_LEAN_AND_MEAN NOMINMAX BORINGSSL_IMPLEMENTATION)
set(CMAKE_CXX_STANDARD 17)
include_directories(src/include)
add_library(crypto STATIC ${crypto_sources})
add_library(ssl STATIC ${ssl_sources})
install(TARGETS crypto ssl ARCHIVE DESTINATION lib)
install(DIRECTORY src/include/openssl DESTINATION include)
EOF
cmake_lib boringssl

step "ngtcp2 0.12.1"
unpack ngtcp2 0.12.1+dfsg-1+deb12u1 ngtcp2
cmake_lib ngtcp2 -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_OPENSSL=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_BORINGSSL=ON -DENABLE_LIB_ONLY=ON \
  -DBORINGSSL_INCLUDE_DIR="$prefix/include" \
  "-DBORINGSSL_LIBRARIES=$prefix/lib/libssl.a;$prefix/lib/libcrypto.a;ws2_32;stdc++"
for f in "$prefix"/lib/libngtcp2*_static.a; do
  [ -e "$f" ] && mv -f "$f" "${f%_static.a}.a"
done

# zlib: Debian's libz-mingw-w64-dev, the static library (the import library would need
# zlib1.dll beside the program).
[ -f /usr/$triple/lib/libz.a ] || { say "no /usr/$triple/lib/libz.a"; exit 1; }

rm -rf "$work"
touch "$cache/.done"
say "built in $prefix"
echo "$prefix"
