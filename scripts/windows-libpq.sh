#!/usr/bin/env bash
# Builds libpq (PostgreSQL's client library) with OpenSSL for 64-bit Windows
# with mingw-w64, from Debian's own sources (`apt-get source openssl
# postgresql-15`: OpenSSL's mingw64 target, then libpq alone), into a cache
# folder beside Qt for Windows:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/orvane-updater/libpq-15-mingw64
# (bin/: libpq.dll, libssl-3-x64.dll, libcrypto-3-x64.dll; lib/ and include/
# for the cross build). The stamp written last names both source versions
# and the compiler; a folder without a matching stamp is built again.
# Prints the prefix's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvane_ensure_packages "$ORVANE_WINDOWS_PACKAGES"

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/orvane-updater"
PREFIX="$CACHE/libpq-15-mingw64"
WORK="$CACHE/libpq-15-mingw64-work"
MINGW=x86_64-w64-mingw32
JOBS=$(nproc)

# The newest source versions Debian offers that its mirror serves (deb-src
# must be enabled; a security update's source may not have reached the
# mirror yet, and an older version of the same release is taken then).
source_versions() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -Vr; }
mkdir -p "$WORK"
fetch() {
  local v
  for v in $(source_versions "$1"); do
    if (cd "$WORK" && apt-get source -qq "$1=$v" >/dev/null 2>&1); then echo "$v"; return 0; fi
  done
  return 1
}
ssl_versions=$(source_versions openssl | head -1)
pg_versions=$(source_versions postgresql-15 | head -1)
if [ -z "$ssl_versions" ] || [ -z "$pg_versions" ]; then
  echo "windows-libpq: no source packages for openssl and postgresql-15; enable deb-src and run apt-get update" >&2
  exit 1
fi
# A stamp from an earlier build names the versions it was built from.
if [ -f "$PREFIX/stamp" ] && grep -q "$($MINGW-gcc-posix --version | head -1)" "$PREFIX/stamp"; then
  echo "$PREFIX"
  exit 0
fi
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX"
SSL_VERSION=$(fetch openssl) || { echo "windows-libpq: cannot fetch openssl's source" >&2; exit 1; }
PG_VERSION=$(fetch postgresql-15) || { echo "windows-libpq: cannot fetch postgresql-15's source" >&2; exit 1; }
STAMP="openssl $SSL_VERSION; postgresql-15 $PG_VERSION; $($MINGW-gcc-posix --version | head -1)"
cd "$WORK"

# OpenSSL: its libraries and headers only (no tests, no manuals).
(
  cd openssl-*/
  ./Configure mingw64 --cross-compile-prefix=$MINGW- --prefix="$PREFIX" --libdir=lib \
    shared no-tests no-legacy no-module >/dev/null
  make -s -j"$JOBS" build_libs >/dev/null
  make -s install_dev install_runtime_libs >/dev/null
)

# libpq alone, with OpenSSL; the server is not built.
(
  cd postgresql-15-*/
  ./configure -q --host=$MINGW --prefix="$PREFIX" --with-openssl \
    --without-readline --without-zlib --without-icu --without-llvm \
    --with-includes="$PREFIX/include" --with-libraries="$PREFIX/lib" >/dev/null
  make -s -C src/interfaces/libpq -j"$JOBS" >/dev/null
  make -s -C src/interfaces/libpq install >/dev/null
  cp src/include/postgres_ext.h src/include/pg_config_ext.h "$PREFIX/include/"
)
# The import library under the name the cross build links.
[ -f "$PREFIX/lib/libpq.dll.a" ] || cp "$PREFIX/lib/libpq.a" "$PREFIX/lib/libpq.dll.a"
ls "$PREFIX/bin/libpq.dll" "$PREFIX"/bin/libssl-3-x64.dll "$PREFIX"/bin/libcrypto-3-x64.dll >/dev/null
echo "$STAMP" >"$PREFIX/stamp"
rm -rf "$WORK"
echo "$PREFIX"
