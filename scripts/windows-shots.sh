#!/usr/bin/env bash
# Pictures of the Windows build's window under Wine, upgrading a virtual unit
# that a Linux build serves:
#   docs/images/windows-connect.png   the window as it opens
#   docs/images/windows-start.png     the versions read, the upgrade offered
#   docs/images/windows-upgrade.png   the upgrade ended
#   docs/images/windows-station.png   the station window: a unit that passed,
#                                     one that failed, one being programmed
#
#   scripts/windows-shots.sh LINUX_BUILD_DIR [station]
#       (after scripts/windows.sh; LINUX_BUILD_DIR holds sim/orvane-sim;
#        "station" takes the station's picture alone)
# The zip's orvane-updater.exe runs in a Wine prefix of its own (made afresh
# under build/windows/shots) inside a Wine desktop on a virtual X server
# (Xvfb). The registry of the prefix lists one FTDI adapter on COM3, and COM3
# leads to the virtual unit's pseudo-terminal, so the window finds the unit
# as it would on Windows. The keys go to the window through the X server, as
# a person's would (xdotool). Each picture is the screen cut down to the
# window. Every wait is bounded; the X server, the unit and the Wine server
# are stopped on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$PWD
. scripts/deps.sh
. scripts/wine-prefix.sh
# Wine, the X server, xwd for the screen, netpbm to make it a PNG, xdotool
# for the keys.
orvane_ensure_packages "wine wine64 unzip xvfb x11-apps netpbm xdotool"

[ $# = 1 ] || { [ $# = 2 ] && [ "$2" = station ]; } ||
  { echo "usage: scripts/windows-shots.sh LINUX_BUILD_DIR [station]" >&2; exit 64; }
ONLY=${2:-}
SIM=$(cd "$1" 2>/dev/null && pwd)/sim/orvane-sim
[ -x "$SIM" ] || { echo "windows-shots: no $1/sim/orvane-sim" >&2; exit 1; }
BUILD=$HERE/build/windows
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
ZIP=$BUILD/dist/orvane-updater-$VERSION-win64.zip
if [ -z "$VERSION" ] || [ ! -f "$ZIP" ]; then
  echo "windows-shots: run scripts/windows.sh first (no zip in $BUILD/dist)" >&2
  exit 1
fi
OUT=$HERE/docs/images
WORK=$BUILD/shots
rm -rf "$WORK"
mkdir -p "$WORK" "$OUT"
export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY

xvfb_pid=""
sim_pid=""
sim_pids=()
cleanup() {
  timeout 20 wineserver -k 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# waits_for PATH TEXT [SECONDS]: true once the file PATH, or a file in the
# folder PATH, has a line with TEXT; false when the time (60 s unless given)
# passes first.
waits_for() {
  for _ in $(seq $((${3:-60} * 2))); do
    grep -rqs -- "$2" "$1" && return 0
    sleep 0.5
  done
  return 1
}

# The X server picks a free display and says which.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
xvfb_pid=$!
waits_for "$WORK/display" "[0-9]" 10 || { echo "windows-shots: Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$WORK/display")"

orvane_wine_prefix windows-shots "$WORK" || exit 1
unzip -q "$ZIP" -d "$WORK/zip"
APP=$WORK/zip/orvane-updater-$VERSION-win64

# Width and height of a picture file; empty when it is none.
size() { pnmfile "$1" 2>/dev/null | sed -n 's/.*, \([0-9]*\) by \([0-9]*\).*/\1x\2/p'; }
reg_add() { timeout 60 wine reg add "$@" /f >/dev/null 2>&1; }
KEYS='HKLM\SYSTEM\CurrentControlSet'
LOGS="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/orvane-updater"

# shot NAME [live]: once the window is drawn and still (something on Wine's
# desktop, the same in two looks a second apart; a live window, whose clocks
# and bars move, once it is drawn), the window as windows-NAME.png. The X
# screen's black around Wine's desktop is cut away first, then the desktop's
# own colour around the window (a live window fills the desktop's top left:
# its colour is the bottom right corner's).
shot() {
  local raw=$WORK/$1.xwd desktop=$WORK/$1-desktop.pnm window=$WORK/$1-window.pnm previous="" now crop=()
  [ "${2:-}" = live ] && crop=(-bg-corner=bottomright)
  for _ in $(seq 60); do
    sleep 1
    xwd -root -silent >"$raw"
    now=$(md5sum <"$raw")
    [ "${2:-}" = live ] && previous=$now
    xwdtopnm "$raw" 2>/dev/null | pnmcrop -black >"$desktop" 2>/dev/null || true
    pnmcrop "${crop[@]}" <"$desktop" >"$window" 2>/dev/null || true
    if [ "$now" = "$previous" ] && [ -n "$(size "$window")" ] && [ "$(size "$window")" != "$(size "$desktop")" ]; then
      pnmtopng <"$window" >"$OUT/windows-$1.png"
      echo "windows-shots: $OUT/windows-$1.png ($(size "$window"))"
      return 0
    fi
    previous=$now
  done
  echo "windows-shots: the window was not drawn and still within a minute ($1)" >&2
  exit 1
}

window_shots() {
  # The virtual unit, and COM3 leading to it.
  "$SIM" --report "$WORK/sim-report.json" --package "$HERE/resources/package" >"$WORK/sim.out" 2>"$WORK/sim.err" &
  sim_pid=$!
  waits_for "$WORK/sim.out" "^PTY " 20 || { echo "windows-shots: orvane-sim did not say its pseudo-terminal" >&2; exit 1; }
  ln -sfn "$(sed -n '1s/^PTY //p' "$WORK/sim.out")" "$WINEPREFIX/dosdevices/com3"
  # The adapter as the serial enumerator lists it: an FTDI chip whose port is COM3.
  DEVICE='FTDIBUS\VID_0403+PID_6001+A50285BIA\0000'
  reg_add "$KEYS\\Services\\Serenum\\Enum" /v Count /t REG_DWORD /d 1
  reg_add "$KEYS\\Services\\Serenum\\Enum" /v 0 /t REG_SZ /d "$DEVICE"
  reg_add "$KEYS\\Enum\\$DEVICE" /v Mfg /t REG_SZ /d FTDI
  reg_add "$KEYS\\Enum\\$DEVICE\\Device Parameters" /v PortName /t REG_SZ /d COM3

  # The window on a desktop larger than it, from a folder of its own; its run
  # log says how far it is.
  (cd "$WORK" && timeout 900 wine explorer /desktop=Orvane,900x700 "$APP/orvane-updater.exe") >"$WORK/window.log" 2>&1 &
  shot connect
  # Connect (the button with the focus): the versions come in.
  xdotool key space
  waits_for "$LOGS" "HMI: KX" 60 || { echo "windows-shots: the window read no versions" >&2; exit 1; }
  shot start
  # Back from Quit to Load Firmware, and the whole upgrade.
  xdotool key shift+Tab space
  waits_for "$LOGS" "result: " 600 || { echo "windows-shots: the upgrade did not end within 10 minutes" >&2; exit 1; }
  shot upgrade
  grep -rh "result: " "$LOGS"
}

# The station window with three adapters the registry lists: COM3 and COM4
# lead to units that need their HMI (one of them finds its image corrupt),
# and COM5's unit is plugged once those two have ended, so that the picture
# shows a pass, a fail and a unit being programmed.
station_shot() {
  local name port options i=0 serial
  for name in passes:COM3 fails:COM4 late:COM5; do
    port=${name#*:}
    name=${name%%:*}
    options=(--cpu1 6101:230:230 --cpu2 6087:224:224)
    [ "$name" = fails ] && options+=(--corrupt-hmi)
    "$SIM" --report "$WORK/station-$name.json" --package "$HERE/resources/package" "${options[@]}" \
      >"$WORK/station-$name.out" 2>"$WORK/station-$name.err" &
    sim_pids+=($!)
    waits_for "$WORK/station-$name.out" "^PTY " 20 || { echo "windows-shots: orvane-sim did not say its pseudo-terminal" >&2; exit 1; }
    serial=FT5A0$((i + 1))
    local device="FTDIBUS\\VID_0403+PID_6001+${serial}A\\0000"
    reg_add "$KEYS\\Services\\Serenum\\Enum" /v $i /t REG_SZ /d "$device"
    reg_add "$KEYS\\Enum\\$device" /v Mfg /t REG_SZ /d FTDI
    reg_add "$KEYS\\Enum\\$device\\Device Parameters" /v PortName /t REG_SZ /d "$port"
    # The late unit's cable is not in yet.
    [ "$name" = late ] || ln -sfn "$(sed -n '1s/^PTY //p' "$WORK/station-$name.out")" "$WINEPREFIX/dosdevices/${port,,}"
    i=$((i + 1))
  done
  reg_add "$KEYS\\Services\\Serenum\\Enum" /v Count /t REG_DWORD /d 3
  (cd "$WORK" && timeout 900 wine explorer /desktop=Station,1150x750 "$APP/orvane-updater.exe" --station) \
    >"$WORK/station.log" 2>&1 &
  # Both runs' results in their logs (about a minute under Wine).
  for _ in $(seq 600); do
    [ "$(grep -rls "result: " "$LOGS" 2>/dev/null | wc -l)" -ge 2 ] && break
    sleep 1
  done
  [ "$(grep -rls "result: " "$LOGS" 2>/dev/null | wc -l)" -ge 2 ] ||
    { echo "windows-shots: the station's first two runs did not end within 10 minutes" >&2; exit 1; }
  ln -sfn "$(sed -n '1s/^PTY //p' "$WORK/station-late.out")" "$WINEPREFIX/dosdevices/com5"
  waits_for "$LOGS" "Sending New Firmware for HMI" 120 ||
    { echo "windows-shots: the late unit was not being programmed within 2 minutes" >&2; exit 1; }
  # Its bar under way.
  sleep 40
  shot station live
}

if [ "$ONLY" = station ]; then
  station_shot
else
  window_shots
  # The window's run done: a station of its own, with no earlier run's log.
  timeout 20 wineserver -k 2>/dev/null || true
  kill "$sim_pid" 2>/dev/null || true
  sim_pid=""
  rm -rf "$LOGS"
  station_shot
fi
