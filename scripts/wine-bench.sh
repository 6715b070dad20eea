#!/usr/bin/env bash
# What a whole upgrade costs under Wine, and how much of it is Wine: in each
# round, on three fresh virtual units (a Linux build's orvane-sim, default
# units, every processor needing the upgrade) and in this order,
#   linux    the Linux updater's --cli run on the unit's pseudo-terminal,
#            the unit recording every request it took;
#   wine     the Windows zip's orvane-updater-cli.exe --cli run under Wine,
#            the unit's pseudo-terminal linked as COM3;
#   bare     bench/windows/bare_master_win32.cpp, cross-built here, under
#            Wine on COM3: the same receive design with nothing around it,
#            replaying the linux run's requests at that run's pace.
# Each time is the program's whole life as a process (Wine's start-up
# included for both Windows programs). Prints each round, then the medians
# with their spread and the ratios wine/bare (what the updater adds under
# Wine) and wine/linux (what Windows under Wine costs the updater).
#
#   scripts/wine-bench.sh [LINUX_BUILD_DIR] [ROUNDS]   (build/asan, 3)
#
# Needs scripts/windows.sh's zip. Not part of ./run-tests: a round takes
# about five minutes, and a shared machine's other work shows in the spread.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$PWD
. scripts/deps.sh
. scripts/wine-prefix.sh
orvane_ensure_packages "$ORVANE_WINDOWS_PACKAGES"

LINUX_BUILD=$(cd "${1:-build/asan}" && pwd)
ROUNDS=${2:-3}
SIM=$LINUX_BUILD/sim/orvane-sim
UPDATER=$LINUX_BUILD/app/orvane-updater
BUILD=$HERE/build/windows
MINGW=x86_64-w64-mingw32
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
ZIP=$BUILD/dist/orvane-updater-$VERSION-win64.zip
[ -n "$VERSION" ] && [ -f "$ZIP" ] || { echo "wine-bench: run scripts/windows.sh first (no zip in $BUILD/dist)" >&2; exit 1; }
[ -x "$SIM" ] && [ -x "$UPDATER" ] || { echo "wine-bench: no orvane-sim or orvane-updater in $LINUX_BUILD" >&2; exit 1; }

WORK=$BUILD/wine-bench
rm -rf "$WORK"
mkdir -p "$WORK/elsewhere"
export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

"$MINGW-g++-posix" -std=c++20 -O2 -Wall -Wextra -Werror -static -o "$WORK/bare-master.exe" \
  bench/windows/bare_master_win32.cpp -lwinmm
unzip -q "$ZIP" -d "$WORK/zip"
APP=$WORK/zip/orvane-updater-$VERSION-win64

sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  timeout 20 wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
orvane_wine_prefix wine-bench "$WORK" || exit 1

# sim_start NAME [OPTION...]: a fresh unit; sets sim_pid and sim_pty and
# links COM3 to it.
sim_start() {
  local name=$1 out=$WORK/$1-sim.out
  shift
  "$SIM" --report "$WORK/$name-report.json" --package "$HERE/resources/package" "$@" >"$out" 2>"$WORK/$name-sim.err" &
  sim_pid=$!
  sim_pty=$(orvane_sim_pty "$out") || { echo "wine-bench: orvane-sim said no port" >&2; exit 1; }
  ln -sfn "$sim_pty" "$WINEPREFIX/dosdevices/com3"
}
sim_stop() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" || true
  sim_pid=""
}
# flashed NAME: the unit's every processor holds its image, no violation.
flashed() {
  python3 - "$WORK/$1-report.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if all(p.get("flashMatchesImage") is True for p in r["processors"]) and not r.get("violations") else 1)
PY
}
# timed SECONDS_VAR COMMAND...: runs it, its seconds (wall) into the variable.
timed() {
  local var=$1 t0 cs
  shift
  t0=$(date +%s%N)
  "$@"
  cs=$((($(date +%s%N) - t0) / 10000000))
  printf -v "$var" '%d.%02d' $((cs / 100)) $((cs % 100))
}

results=$WORK/results.txt
: >"$results"
for round in $(seq "$ROUNDS"); do
  sim_start linux-$round --record "$WORK/record-$round.txt"
  timed linux_s bash -c "cd '$WORK/elsewhere' && XDG_DATA_HOME='$WORK/linux-data' XDG_STATE_HOME='$WORK/linux-state' timeout 900 '$UPDATER' --cli --json --port '$sim_pty' >'$WORK/linux-$round.jsonl' 2>&1"
  sim_stop
  flashed linux-$round || { echo "wine-bench: the Linux run did not upgrade the unit: $WORK/linux-$round.jsonl" >&2; exit 1; }

  sim_start wine-$round
  timed wine_s bash -c "cd '$WORK/elsewhere' && timeout 900 wine '$APP/orvane-updater-cli.exe' --cli --json --port COM3 >'$WORK/wine-$round.jsonl' 2>&1"
  sim_stop
  flashed wine-$round || { echo "wine-bench: the Windows run did not upgrade the unit: $WORK/wine-$round.jsonl" >&2; exit 1; }

  sim_start bare-$round
  timed bare_s bash -c "cd '$WORK/elsewhere' && timeout 900 wine '$WORK/bare-master.exe' COM3 'Z:${WORK//\//\\}\\record-$round.txt' >'$WORK/bare-$round.out' 2>&1"
  sim_stop
  flashed bare-$round || { echo "wine-bench: the bare master did not upgrade the unit: $WORK/bare-$round.out" >&2; exit 1; }

  echo "wine-bench: round $round: linux $linux_s s, wine $wine_s s, bare master under Wine $bare_s s ($(cat "$WORK/bare-$round.out"))"
  echo "$linux_s $wine_s $bare_s" >>"$results"
done

python3 - "$results" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
cols = list(zip(*rows))
def med(c): return statistics.median(c)
def spread(c): return f"{min(c):.1f}-{max(c):.1f}"
names = ["linux updater", "wine updater", "wine bare master"]
for n, c in zip(names, cols):
    print(f"wine-bench: {n:17s} median {med(c):7.1f} s  (spread {spread(c)} s, {len(c)} rounds)")
wb = [w / b for _, w, b in rows]
wl = [w / l for l, w, _ in rows]
bl = [b / l for l, _, b in rows]
print(f"wine-bench: updater / bare master under Wine: median {med(wb):.3f} (rounds {min(wb):.3f}-{max(wb):.3f})")
print(f"wine-bench: updater under Wine / on Linux:    median {med(wl):.3f} (rounds {min(wl):.3f}-{max(wl):.3f})")
print(f"wine-bench: bare master under Wine / Linux updater: median {med(bl):.3f} (rounds {min(bl):.3f}-{max(bl):.3f})")
PY
