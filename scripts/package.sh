#!/usr/bin/env bash
# Builds the Debian package of the updater: a release build tree of its own
# (build/package), installed under /usr and packed by CPack into
# orvane-updater_<version>_<arch>.deb in the top folder.
#
#   scripts/package.sh
#
# The compiler and linker flags are Debian's own (dpkg-buildflags: fortified
# functions, stack protector, read-only relocations, immediate binding); the
# binaries are stripped when they are packed, so no debug information is built.
# Later runs reuse the build tree and rebuild only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvane_ensure_packages
orvane_ensure_packages "$ORVANE_PACKAGING_PACKAGES"

BUILD=build/package
if [ ! -f "$BUILD/build.ninja" ]; then
  flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
          dpkg-buildflags --export=sh)
  eval "$flags"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
fi
# Only what goes into the package: the two programs and the packaging files.
cmake --build "$BUILD" -j"$(nproc)" --target orvane-updater orvane-demo orvane_packaging_files

rm -f orvane-updater_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
mv "$BUILD"/orvane-updater_*.deb .
ls orvane-updater_*.deb
