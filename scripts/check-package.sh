#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh, its own release tree in
# build/package) and checks it as a user's machine would receive it: the file
# list, owners and modes, stripped binaries, the control files, the desktop
# entry, the AppStream metainfo, lintian, and the unpacked updater answering
# --version. Exits non-zero on the first fault.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
orvane_ensure_packages "$ORVANE_PACKAGING_PACKAGES"

scripts/package.sh
version=$(sed -n 's/^project(OrvaneUpdater VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=orvane-updater_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "check-package: $deb was not written" >&2; exit 1; }
echo "check-package: $deb"

fail() { echo "check-package: FAILED: $*" >&2; exit 1; }

# The files a user gets (directories aside), and nothing else.
expected="./usr/bin/orvane-demo
./usr/bin/orvane-updater
./usr/lib/udev/rules.d/60-orvane-updater.rules
./usr/share/applications/com.orvane.Updater.desktop
./usr/share/doc/orvane-updater/README.md
./usr/share/doc/orvane-updater/changelog.gz
./usr/share/doc/orvane-updater/copyright
./usr/share/icons/hicolor/scalable/apps/com.orvane.Updater.svg
./usr/share/man/man1/orvane-demo.1.gz
./usr/share/man/man1/orvane-updater.1.gz
./usr/share/metainfo/com.orvane.Updater.metainfo.xml
./usr/share/orvane-updater/orvane-journal-server.sql"
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | sort)
[ "$files" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$files") || true)"

# Owned by root; directories and programs 0755, every other file 0644.
bad=$(awk '$2 != "root/root" ||
           ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
           ($1 !~ /^d/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
           ($1 !~ /^d/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--")' <<<"$listing")
[ -z "$bad" ] || fail "wrong owner or mode:
$bad"

# Control files: the maintainer scripts 0755, the rest 0644, all root's.
ctrl=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
bad=$(awk '$2 != "root/root" ||
           ($6 ~ /^(\.\/)?(postinst|postrm)$/ && $1 != "-rwxr-xr-x") ||
           ($6 !~ /^(\.\/)?(postinst|postrm)$/ && $1 !~ /^d/ && $1 != "-rw-r--r--")' <<<"$ctrl")
[ -z "$bad" ] || fail "control files with wrong owner or mode:
$bad"
for f in postinst postrm; do
  grep -qE "(^|/)$f\$" <<<"$ctrl" || fail "no $f"
done

[ "$(dpkg-deb -f "$deb" Package)" = orvane-updater ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
# dpkg-shlibdeps found the libraries the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
for exe in orvane-updater orvane-demo; do
  file -b "$scratch/usr/bin/$exe" | grep -q ', stripped' || fail "$exe is not stripped"
done

desktop-file-validate "$scratch/usr/share/applications/com.orvane.Updater.desktop" ||
  fail "desktop entry"
appstreamcli validate --no-net "$scratch/usr/share/metainfo/com.orvane.Updater.metainfo.xml" ||
  fail "metainfo"
# The metainfo together with the desktop entry and the icon it points at.
appstreamcli validate-tree --no-net "$scratch" || fail "metainfo, desktop entry and icon together"
grep -q "<release version=\"$version\" date=\"$(sed -n 's/^set(ORVANE_RELEASE_DATE \([0-9-]*\))/\1/p' CMakeLists.txt)\"" \
  "$scratch/usr/share/metainfo/com.orvane.Updater.metainfo.xml" || fail "metainfo release is not $version"

# Errors fail; the warnings and notes left are listed (see the README).
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" || fail "lintian"

# The unpacked updater answers --version (no window, no unit needed).
out=$(timeout 30 "$scratch/usr/bin/orvane-updater" --version 2>&1) || fail "orvane-updater --version exited $?:
$out"
echo "$out"
grep -q "$version" <<<"$out" || fail "orvane-updater --version does not print $version"
echo "check-package: all checks passed"
