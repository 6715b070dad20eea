#!/usr/bin/env bash
# Builds the updater for 64-bit Windows and packs it:
#   build/windows/dist/orvane-updater-<version>-win64.zip   unpack and run
#   build/windows/dist/orvane-updater-<version>-setup.exe   the installer
# Qt for Windows comes from scripts/windows-qt.sh (its cache folder; half an
# hour the first time, at once later), the build is a Release cross build in
# build/windows with mingw-w64, and the test programs are built beside the
# two programs for scripts/wine-tests.sh. Prints each phase's time.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$PWD
. scripts/deps.sh
orvane_ensure_packages "$ORVANE_WINDOWS_PACKAGES"

BUILD=build/windows
DIST=$BUILD/dist
MINGW=x86_64-w64-mingw32

phase_start=$(date +%s)
phase() {
  local now
  now=$(date +%s)
  echo "windows: $1 took $((now - phase_start)) s"
  phase_start=$now
}

# Qt. windows-qt.sh builds afresh whenever its stamp is missing, so it is
# never started beside a build already under way (from another shell): wait
# for that one's stamp instead.
while pgrep -f 'scripts/windows-qt\.sh' >/dev/null; do
  echo "windows: Qt for Windows is being built by another run; waiting for it"
  sleep 30
done
QT=$(scripts/windows-qt.sh | tail -1)
TOOLCHAIN=$QT/lib/cmake/Qt6/qt.toolchain.cmake
[ -f "$TOOLCHAIN" ] || { echo "windows: no $TOOLCHAIN" >&2; exit 1; }
phase "Qt for Windows"

# libpq with OpenSSL for the journal server (scripts/windows-libpq.sh, cached
# beside Qt). Without it the Windows programs keep the journal local and say
# so when a journal server is named.
LIBPQ=""
if LIBPQ_OUT=$(scripts/windows-libpq.sh); then
  LIBPQ=$(tail -1 <<<"$LIBPQ_OUT")
else
  echo "windows: WARNING: libpq for Windows could not be built; the programs are built without a journal server client" >&2
fi
phase "libpq for Windows"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$BUILD/build.ninja" ]; then
  mkdir -p "$BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" "${launcher[@]}" >"$BUILD/configure.log" 2>&1 || {
    tail -30 "$BUILD/configure.log" >&2; exit 1; }
fi
cmake -DORVANE_WINDOWS_LIBPQ="$LIBPQ" "$BUILD" >>"$BUILD/configure.log" 2>&1
cmake --build "$BUILD" -j"${ORVANE_JOBS:-$(nproc)}"
phase "the cross build"

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$VERSION" ] || { echo "windows: no project version in $BUILD/CMakeCache.txt" >&2; exit 1; }
NAME=orvane-updater-$VERSION-win64
STAGE=$DIST/$NAME
rm -rf "$DIST"
mkdir -p "$STAGE/platforms" "$STAGE/styles" "$STAGE/sqldrivers"

cp "$BUILD/app/orvane-updater.exe" "$BUILD/app/orvane-updater-cli.exe" "$STAGE/"
# The window's platform and style; the console program's windowless run is
# drawn on the offscreen platform.
cp "$QT/plugins/platforms/qwindows.dll" "$QT/plugins/platforms/qoffscreen.dll" "$STAGE/platforms/"
cp "$QT/plugins/styles/qwindowsvistastyle.dll" "$STAGE/styles/"
# The journal's database driver.
cp "$QT/plugins/sqldrivers/qsqlite.dll" "$STAGE/sqldrivers/"
sed -e 's/$/\r/' README.md >"$STAGE/README.txt"
# The plant's journal server: the SQL file its administrator applies.
cp packaging/sql/orvane-journal-server.sql "$STAGE/"

# Every DLL the programs and the plugins load, and every DLL those load:
# each name is looked for in Qt's bin folder and mingw-w64's run-time
# folders (the POSIX-thread compiler's); a name found in neither is Windows'
# own. Names compare without regard to case, as Windows compares them.
DLL_DIRS=("$QT/bin" /usr/lib/gcc/$MINGW/*-posix /usr/$MINGW/lib)
[ -n "$LIBPQ" ] && DLL_DIRS+=("$LIBPQ/bin")
find_dll() {
  local d found
  for d in "${DLL_DIRS[@]}"; do
    found=$(find "$d" -maxdepth 1 -type f -iname "$1" -print -quit)
    [ -n "$found" ] && { echo "$found"; return 0; }
  done
  return 1
}
queue=("$STAGE"/*.exe "$STAGE"/platforms/*.dll "$STAGE"/styles/*.dll "$STAGE"/sqldrivers/*.dll)
declare -A seen=()
system_dlls=()
while [ ${#queue[@]} -gt 0 ]; do
  pe=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    key=${dll,,}
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    if path=$(find_dll "$dll"); then
      cp "$path" "$STAGE/"
      queue+=("$STAGE/$(basename "$path")")
    else
      system_dlls+=("$dll")
    fi
  done < <($MINGW-objdump -p "$pe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
done
echo "windows: packed $(find "$STAGE" -maxdepth 1 -iname '*.dll' | wc -l) DLLs; Windows' own: $(printf '%s\n' "${system_dlls[@]}" | sort -f | tr '\n' ' ')"

# Without their symbols (the copies only: mingw's and Qt's files stay as
# they are): a third of the size.
find "$STAGE" \( -iname '*.exe' -o -iname '*.dll' \) -exec $MINGW-strip --strip-unneeded {} +

# The same bytes for the same source: every file dated the release day, the
# zip without extra attributes, its entries in a fixed order.
RELEASE_DATE=$(sed -n 's/^set(ORVANE_RELEASE_DATE \(.*\))$/\1/p' CMakeLists.txt)
find "$STAGE" -exec touch -h -d "$RELEASE_DATE 00:00:00 UTC" {} +
(cd "$DIST" && find "$NAME" -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D "$NAME.zip" -@)
phase "the zip ($(du -k "$DIST/$NAME.zip" | cut -f1) KiB)"

# The installer: its file list and the uninstaller's, from the stage.
files=$BUILD/installer-files.nsh
unfiles=$BUILD/installer-unfiles.nsh
{
  (cd "$STAGE" && find . -type d | LC_ALL=C sort) | while read -r dir; do
    rel=${dir#./}; rel=${rel#.}
    echo "SetOutPath \"\$INSTDIR${rel:+\\${rel//\//\\}}\""
    find "$STAGE/$rel" -maxdepth 1 -type f | LC_ALL=C sort | while read -r f; do
      echo "File \"$HERE/$f\""
    done
  done
  echo 'SetOutPath "$INSTDIR"'
} >"$files"
{
  (cd "$STAGE" && find . -type f | LC_ALL=C sort) | while read -r f; do
    rel=${f#./}
    echo "Delete \"\$INSTDIR\\${rel//\//\\}\""
  done
  (cd "$STAGE" && find . -mindepth 1 -type d | LC_ALL=C sort -r) | while read -r d; do
    rel=${d#./}
    echo "RMDir \"\$INSTDIR\\${rel//\//\\}\""
  done
} >"$unfiles"
makensis -V2 -DVERSION="$VERSION" -DFILES="$HERE/$files" -DUNFILES="$HERE/$unfiles" \
  -DICON="$HERE/resources/orvane-updater.ico" -DOUTFILE="$HERE/$DIST/orvane-updater-$VERSION-setup.exe" \
  packaging/windows/orvane-updater.nsi
phase "the installer"
echo "$DIST/$NAME.zip"
echo "$DIST/orvane-updater-$VERSION-setup.exe"
