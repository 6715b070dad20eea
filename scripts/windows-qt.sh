#!/usr/bin/env bash
# Builds Qt 6.4.2 for 64-bit Windows (Core, Gui, Widgets, Test, Sql with
# SQLite, the "windows" and "offscreen" platform plugins, the Windows Vista
# style) with mingw-w64, from Debian's own qt6-base source package and with
# Debian's Qt host tools, into a cache folder outside the tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/orvane-updater/qt-6.4.2-mingw64
# The stamp written last names the source version and a hash of the options
# and the toolchain file; a folder without a matching stamp is built again.
# About half an hour on two cores, under 1 GB of memory, a prefix of ~80 MB.
# Prints the prefix's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$PWD
. scripts/deps.sh
orvane_ensure_packages "$ORVANE_WINDOWS_PACKAGES"

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/orvane-updater"
PREFIX="$CACHE/qt-6.4.2-mingw64"
WORK="$CACHE/qt-6.4.2-mingw64-work"
VERSION=$(dpkg-query -W -f='${Version}' qt6-base-dev)
case "$VERSION" in
  6.4.2*) ;;
  *) echo "windows-qt: Debian's qt6-base-dev is $VERSION, not 6.4.2" >&2; exit 1 ;;
esac

OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=ON
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  # No OpenGL: qwindows.dll links without it, the updater draws with widgets.
  -DINPUT_opengl=no -DFEATURE_opengl=OFF
  # Else qwindows.dll does not link with mingw's headers.
  -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF
  # Debian's source lacks the wintab headers.
  -DFEATURE_tabletevent=OFF
  # The offscreen plugin (the tests' and the pictures') needs FreeType.
  -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF
  # SQLite for the station's journal, built in.
  -DFEATURE_sql=ON -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=OFF
  -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF -DFEATURE_sql_mysql=OFF
  -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
  -DFEATURE_xml=OFF -DFEATURE_concurrent=OFF
)
STAMP="$VERSION $( (printf '%s\n' "${OPTIONS[@]}"; cat cmake/mingw64-toolchain.cmake) | sha256sum | cut -c1-16)"
if [ -f "$PREFIX/orvane-stamp" ] && [ "$(cat "$PREFIX/orvane-stamp")" = "$STAMP" ]; then
  echo "$PREFIX"
  exit 0
fi

# Debian's source of the very version installed, from the archive the machine
# already uses: a deb-src entry beside its deb entry.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ "$(id -u)" != 0 ]; then
    echo "windows-qt: no deb-src entry; as root this script adds one" >&2
    exit 1
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/orvane-deb-src.sources
  else
    grep -hE '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' > /etc/apt/sources.list.d/orvane-deb-src.list
  fi
  apt-get update -qq
fi

rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX"
cd "$WORK"
apt-get source -qq "qt6-base=$VERSION" >/dev/null
SRC=$(find "$WORK" -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
[ -n "$SRC" ] || { echo "windows-qt: the source did not unpack" >&2; exit 1; }

# Debian's Qt source leaves out the SQLite copy that Qt builds in: make it
# from Debian's own SQLite source (the version installed here), the single
# file SQLite is built from.
SQLITE_VERSION=$(dpkg-query -W -f='${Version}' libsqlite3-0)
mkdir -p "$WORK/sqlite" && cd "$WORK/sqlite"
apt-get source -qq "sqlite3=$SQLITE_VERSION" >/dev/null
SQLITE_SRC=$(find "$WORK/sqlite" -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
(cd "$SQLITE_SRC" && ./configure >/dev/null && make sqlite3.c >/dev/null) || {
  echo "windows-qt: SQLite's single source file could not be made" >&2; exit 1; }
mkdir -p "$SRC/src/3rdparty/sqlite"
cp "$SQLITE_SRC/sqlite3.c" "$SQLITE_SRC/sqlite3.h" "$SRC/src/3rdparty/sqlite/"
cd "$WORK"

# Qt bakes the toolchain file's path into its own qt.toolchain.cmake: the
# copy inside the cache folder is the one it keeps.
cp "$HERE/cmake/mingw64-toolchain.cmake" "$PREFIX/mingw64-toolchain.cmake"
started=$(date +%s)
cmake -S "$SRC" -B "$WORK/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  -DCMAKE_TOOLCHAIN_FILE="$PREFIX/mingw64-toolchain.cmake" "${OPTIONS[@]}" >"$WORK/configure.log" 2>&1 || {
  tail -40 "$WORK/configure.log" >&2; exit 1; }
nice -n 19 cmake --build "$WORK/build" --parallel "$(nproc)" >"$WORK/build.log" 2>&1 || {
  tail -40 "$WORK/build.log" >&2; exit 1; }
cmake --install "$WORK/build" >"$WORK/install.log" 2>&1 || { tail -20 "$WORK/install.log" >&2; exit 1; }
echo "windows-qt: built in $(( ($(date +%s) - started) / 60 )) min" >&2
rm -rf "$WORK"
echo "$STAMP" >"$PREFIX/orvane-stamp"
echo "$PREFIX"
