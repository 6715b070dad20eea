# Sourced by ./run-tests and ./run-demo: makes sure the Debian packages the
# build, the tests and the demo need are installed.
# As root it installs what is missing; otherwise it prints the one line to run.

ORVANE_PACKAGES="cmake ninja-build g++ qt6-base-dev libgl-dev libgtest-dev libgmock-dev libmodbus-dev socat xvfb xauth"

orvane_missing_packages() {
  local missing=""
  for p in $ORVANE_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing="$missing $p"
    fi
  done
  echo "$missing"
}

orvane_ensure_packages() {
  local missing
  missing=$(orvane_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
      echo "apt-get failed" >&2; return 1; }
  else
    echo "Missing packages. Run:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    return 1
  fi
}
