# Sourced by ./run-tests and ./run-demo: makes sure the Debian packages the
# build, the tests and the demo need are installed.
# As root it installs what is missing; otherwise it prints the one line to run.

# ser2net: the real serial device server the network-port tests and
# bench/remote_bench reach a virtual unit through. qt6-base-dev carries Qt's
# D-Bus module too (logind's sleep lock); dbus-daemon and python3-dbusmock:
# the keep-awake tests' private bus and the fake logind on it. libpq-dev: the
# journal server's client (PostgreSQL's libpq); postgresql-15 and its client
# (psql): the forwarding tests' private cluster and the server's SQL file
# applied; openssl: the tests' CA and server certificate.
ORVANE_PACKAGES="cmake ninja-build g++ qt6-base-dev libqt6sql6-sqlite libgl-dev libgtest-dev libgmock-dev libmodbus-dev pkgconf xvfb xauth ser2net dbus-daemon python3-dbusmock libpq-dev postgresql-15 postgresql-client-15 openssl"
# The fuzz targets' compiler and its libFuzzer and sanitizer runtimes
# (scripts/fuzz.sh, also run by ./run-tests).
ORVANE_FUZZ_PACKAGES="clang-14 libclang-rt-14-dev"
# Building and checking the Debian package (scripts/package.sh and
# scripts/check-package.sh): dpkg-shlibdeps, file, gzip, and the validators of
# the desktop entry, the AppStream metainfo and the package itself.
ORVANE_PACKAGING_PACKAGES="dpkg-dev file gzip desktop-file-utils appstream lintian"
# Building for Windows (scripts/windows-qt.sh, scripts/windows.sh): the
# mingw-w64 cross compiler with POSIX threads (std::thread), its resource
# compiler and objdump, dpkg-source for Qt's and SQLite's Debian sources (tcl
# makes SQLite's single source file), and Debian's Qt
# host tools (moc, rcc, uic run here while the libraries are built for Windows);
# GoogleTest's source for the Windows test programs; zip and NSIS's makensis
# for the zip and the installer; Wine (64-bit) to run the tests, the zip's
# programs and the installer (scripts/wine-tests.sh), socat for its virtual
# serial cable and unzip to unpack the zip.
ORVANE_WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev cmake ninja-build qt6-base-dev qt6-base-dev-tools tcl libgtest-dev zip nsis wine wine64 socat unzip"

# Both take an optional list of packages instead of ORVANE_PACKAGES.
orvane_missing_packages() {
  local missing=""
  for p in ${1:-$ORVANE_PACKAGES}; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing="$missing $p"
    fi
  done
  echo "$missing"
}

orvane_ensure_packages() {
  local missing
  missing=$(orvane_missing_packages "${1:-$ORVANE_PACKAGES}")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    # One package-list update per run, also when a child script installs more.
    if [ -z "${ORVANE_APT_UPDATED:-}" ]; then
      apt-get update -qq || { echo "apt-get update failed" >&2; return 1; }
      export ORVANE_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
      echo "apt-get failed" >&2; return 1; }
  else
    echo "Missing packages. Run:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    return 1
  fi
}
