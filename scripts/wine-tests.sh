#!/usr/bin/env bash
# Runs the Windows build (scripts/windows.sh) under Wine, in a Wine prefix of
# its own made afresh for each run under build/windows/wine:
#   1. every test program of the build, once each through ctest, with two
#      virtual serial ports (below);
#   2. the zip alone: unpacked into an empty folder, its console program's
#      --version and --help with nothing else on the DLL path (a DLL the zip
#      lacks fails here), and each program's refusal of the other's options;
#   3. both programs' PE subsystems (the window: GUI, the console program:
#      console);
#   4. the installer: an older version's (the same script with an older
#      number, shipping one file more) installed silently (/S); the current
#      one refused while that version's station runs when told to wait only
#      2 s, then installed over it once the station ends (the older
#      uninstaller removes its own file, Apps & features shows the new version
#      once, the users' run logs and journal stay); again over the same
#      version; then the silent uninstall, which keeps the run logs.
# Every Wine step runs under `timeout`; one wineserver serves the whole run
# and is stopped on every exit.
#
# The virtual serial cable: socat joins two pseudo-terminals (pty A and
# pty B: a byte written to one is read from the other), and the prefix's
# dosdevices map COM1 to A and COM2 to B. The test programs find them in
#   ORVANE_TEST_COM_A=COM1  ORVANE_TEST_COM_B=COM2      the Windows names
#   ORVANE_TEST_PTY_A, ORVANE_TEST_PTY_B                the Linux paths (/dev/pts/N)
# A pseudo-terminal has no modem lines: DTR, RTS and the modem status are
# refused by the kernel, which a test must allow for. A third port's line
# goes away on request (tests/windows/going_line.py), as a pulled adapter's:
#   ORVANE_TEST_COM_GOES=COM7  ORVANE_TEST_COM_GOES_TRIGGER  the file that makes it go
#
#   scripts/wine-tests.sh [LINUX_BUILD_DIR]
# With LINUX_BUILD_DIR (a Linux build holding sim/orvane-sim and
# app/orvane-updater, e.g. build/asan), the zip's console program also runs
# against virtual units the Linux build serves, each on a pseudo-terminal of
# its own behind a COM port of its own:
#   5. at once, each on a COM port (or a network port) and a unit of its
#      own: a whole upgrade over COM3, which must end 0 with every
#      processor's flash holding its image, and whose JSON lines must be,
#      event by event, those of the Linux program upgrading a second unit
#      (apart from times, run ids, port names and paths); a unit whose CPU-2
#      finds the streamed image corrupt, over COM4 (the run must end 3 with a
#      line marked "Data Corrupt"); the network runs through ser2net;
#   6. the station: a unit behind the registry's COM port taken, upgraded,
#      passed and journalled;
#   7. a unit whose line goes away mid-flash (orvane-sim killed, its
#      pseudo-terminal closed behind the COM port): a --cli run ends within
#      the reply time-outs, exit 3, its marked line in its result; a station's
#      tile fails and the station takes the next unit plugged behind the port.
#   8. the journal forwarded to a PostgreSQL server of the run's own
#      (scripts/wine-forward.sh).
#
# WINE_STEPS="5 7" runs only the steps named (default: all); the zip is
# unpacked whichever run.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$PWD
. scripts/deps.sh
. scripts/wine-prefix.sh
orvane_ensure_packages "$ORVANE_WINDOWS_PACKAGES"

BUILD=$HERE/build/windows
DIST=$BUILD/dist
MINGW=x86_64-w64-mingw32
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
ZIP=$DIST/orvane-updater-$VERSION-win64.zip
SETUP=$DIST/orvane-updater-$VERSION-setup.exe
if [ -z "$VERSION" ] || [ ! -f "$ZIP" ] || [ ! -f "$SETUP" ]; then
  echo "wine-tests: run scripts/windows.sh first (no zip or installer in $DIST)" >&2
  exit 1
fi
QT=$(sed -n 's|^Qt6_DIR:PATH=\(.*\)/lib/cmake/Qt6$|\1|p' "$BUILD/CMakeCache.txt")

WORK=$BUILD/wine
rm -rf "$WORK"
mkdir -p "$WORK" "$WORK/sims"
export WINEPREFIX=$WORK/prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: the prefix is made without asking for either.
export WINEDLLOVERRIDES="mscoree,mshtml="
# No window reaches a screen: a program that opens one gets Wine's null
# driver, and a message box returns at once.
unset DISPLAY WAYLAND_DISPLAY

# The GoogleTest cases that are skipped under Wine, each with its reason.
# Any other case that skips (a serial case that found no COM ports, a test
# that bypasses itself) fails the run, so that no test stops running
# unnoticed; the run's summary counts the named ones.
declare -A NAMED_SKIPS=(
  [Com_Pair.ASecondOpenIsRefused]="Wine opens a COM port's pseudo-terminal for everyone who asks, so the exclusive open cannot be shown there; the port claim's named mutex across two processes is tested by Port_Claim.AnotherProcessFindsItTakenUntilReleased"
  [Console_Stop.CtrlBreakToTheRunsGroupReachesIt]="Wine 8's console sends only Ctrl-C (GenerateConsoleCtrlEvent with CTRL_BREAK_EVENT fails), so a Ctrl-Break to a process group cannot be shown there; the handler's answer to Ctrl-Break is tested by Console_Stop.TheHandlerTellsEachEventAndHoldsACloseUntilAcknowledged, and a station reaches its runs through their interrupt line"
)

failures=0
named_skips=0
pass() { echo "wine-tests: ok   $1"; }
fail() { echo "wine-tests: FAIL $1" >&2; failures=$((failures + 1)); }
# step N: whether WINE_STEPS names step N (or is unset).
step() { [ -z "${WINE_STEPS:-}" ] || [[ " $WINE_STEPS " == *" $1 "* ]]; }

socat_pid=""
going_pid=""
# The virtual units running, one file each holding its process id, for the
# cleanup, whichever shell started them.
SIMS=$WORK/sims
cleanup() {
  local unit
  for unit in "$SIMS"/*; do
    [ -f "$unit" ] && kill "$(cat "$unit")" 2>/dev/null || true
  done
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
  [ -n "$going_pid" ] && kill "$going_pid" 2>/dev/null || true
  timeout 20 wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# A Windows path for a Linux one: the prefix's Z: drive is the root.
win_path() { printf 'Z:%s' "${1//\//\\}"; }

started=$(date +%s)
orvane_wine_prefix wine-tests "$WORK" || exit 1
echo "wine-tests: prefix made in $(($(date +%s) - started)) s"

# The cable, and its ends as COM1 and COM2 (for the Windows programs) and as
# Linux paths (for a Linux peer).
socat pty,raw,echo=0,link="$WORK/pty-a" pty,raw,echo=0,link="$WORK/pty-b" 2>"$WORK/socat.log" &
socat_pid=$!
for _ in $(seq 50); do
  [ -e "$WORK/pty-a" ] && [ -e "$WORK/pty-b" ] && break
  sleep 0.1
done
[ -e "$WORK/pty-a" ] && [ -e "$WORK/pty-b" ] || { echo "wine-tests: socat made no pseudo-terminals" >&2; cat "$WORK/socat.log" >&2; exit 1; }
export ORVANE_TEST_PTY_A ORVANE_TEST_PTY_B
ORVANE_TEST_PTY_A=$(readlink -f "$WORK/pty-a")
ORVANE_TEST_PTY_B=$(readlink -f "$WORK/pty-b")
export ORVANE_TEST_COM_A=COM1 ORVANE_TEST_COM_B=COM2
ln -sfn "$ORVANE_TEST_PTY_A" "$WINEPREFIX/dosdevices/com1"
ln -sfn "$ORVANE_TEST_PTY_B" "$WINEPREFIX/dosdevices/com2"
# The line that goes on request, behind COM7.
python3 tests/windows/going_line.py "$WINEPREFIX" com7 "$WORK/line-goes" >"$WORK/going-line.out" 2>&1 &
going_pid=$!
for _ in $(seq 50); do
  grep -q ready "$WORK/going-line.out" && break
  sleep 0.1
done
grep -q ready "$WORK/going-line.out" || { echo "wine-tests: no line that can go:" >&2; cat "$WORK/going-line.out" >&2; exit 1; }
export ORVANE_TEST_COM_GOES=COM7 ORVANE_TEST_COM_GOES_TRIGGER
ORVANE_TEST_COM_GOES_TRIGGER=$(win_path "$WORK/line-goes")

# --- 1. The test programs, through ctest (each once, whole, under Wine, with
# its own time limit), with Qt and the mingw run time on the DLL path, on
# Qt's offscreen platform with a font folder, Qt's messages on standard
# error. Wine hands a Unix variable WINEQT_X to Windows programs as QT_X.
# They run in the build folder, on Z:, the current drive: the Linux paths
# the tests were built with (the source's package files) resolve there.
WINEPATH="$(win_path "$QT/bin")"
for d in /usr/lib/gcc/$MINGW/*-posix /usr/$MINGW/lib; do WINEPATH+=";$(win_path "$d")"; done
# libpq and OpenSSL, when the build has the journal server's client.
LIBPQ=$(sed -n 's/^ORVANE_WINDOWS_LIBPQ:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[ -n "$LIBPQ" ] && [ -d "$LIBPQ/bin" ] && WINEPATH+=";$(win_path "$LIBPQ/bin")"
export WINEPATH WINEQT_QPA_PLATFORM=offscreen WINEQT_FORCE_STDERR_LOGGING=1
export WINEQT_QPA_FONTDIR="$(win_path /usr/share/fonts/truetype/dejavu)"
t0=$(date +%s)
if step 1; then
# The whole output goes to the log; the programs' results and any case
# GoogleTest skipped or failed are shown. A build without test programs is
# an error.
if timeout 3600 ctest --test-dir "$BUILD" --no-tests=error --verbose </dev/null >"$WORK/ctest.log" 2>&1; then
  pass "the test programs ($(grep -c 'Test *#.* Passed' "$WORK/ctest.log") passed, $(($(date +%s) - t0)) s)"
else
  fail "the test programs: $WORK/ctest.log"
fi
grep -E 'Test +#|tests passed|\[  SKIPPED \] [^0-9]|\[  FAILED  \] [^0-9]' "$WORK/ctest.log" || true
# Each skipped case once (GoogleTest names it as it skips and again in its
# summary), checked against the named skips.
: >"$WORK/named-skips"
while read -r skipped; do
  if [ -n "${NAMED_SKIPS[$skipped]:-}" ]; then
    echo "wine-tests: skipped as named: $skipped: ${NAMED_SKIPS[$skipped]}"
    echo "$skipped" >>"$WORK/named-skips"
    named_skips=$((named_skips + 1))
  else
    fail "$skipped was skipped under Wine; a case may skip here only when NAMED_SKIPS in scripts/wine-tests.sh names it with its reason"
  fi
done < <(tr -d '\r' <"$WORK/ctest.log" | grep -oE '\[  SKIPPED \] [A-Za-z_][A-Za-z0-9_/]*\.[A-Za-z0-9_/]+' |
           sed 's/^\[  SKIPPED \] //' | sort -u)
fi
unset WINEPATH WINEQT_QPA_PLATFORM WINEQT_FORCE_STDERR_LOGGING WINEQT_QPA_FONTDIR

# --- 2. The zip alone.
UNZIPPED=$WORK/zip
mkdir -p "$UNZIPPED" "$WORK/elsewhere"
unzip -q "$ZIP" -d "$UNZIPPED"
APP=$UNZIPPED/orvane-updater-$VERSION-win64
# Run with nothing on the DLL path but Windows' own folders, from a folder
# of its own; prints the output, returns the exit code.
zip_run() {
  (cd "$WORK/elsewhere" && WINEPATH="" timeout 120 wine "$APP/$1" "${@:2}" 2>&1)
}
if step 2; then
out=$(zip_run orvane-updater-cli.exe --version) && rc=0 || rc=$?
if [ "$rc" = 0 ] && grep -q "^orvane-updater $VERSION" <<<"${out//$'\r'/}"; then
  pass "zip: orvane-updater-cli.exe --version"
else
  fail "zip: orvane-updater-cli.exe --version (exit $rc): $out"
fi
out=$(zip_run orvane-updater-cli.exe --help) && rc=0 || rc=$?
if [ "$rc" = 0 ] && grep -q "^Usage: orvane-updater-cli \[options\]" <<<"${out//$'\r'/}" && grep -q -- "--cli" <<<"$out"; then
  pass "zip: orvane-updater-cli.exe --help"
else
  fail "zip: orvane-updater-cli.exe --help (exit $rc): $out"
fi
# A whole windowless run from the zip (the offscreen platform, the window
# drawn on it, the run log): a fresh prefix lists no adapter, so it ends 4
# with its result line.
out=$(zip_run orvane-updater-cli.exe --cli --json) && rc=0 || rc=$?
if [ "$rc" = 4 ] && grep -q '"outcome":"no unit found"' <<<"$out"; then
  pass "zip: orvane-updater-cli.exe --cli --json without a unit"
else
  fail "zip: orvane-updater-cli.exe --cli --json ended $rc, not 4: $out"
fi
# Each program refuses the other's work as bad usage: the console program
# without a console option, the window with one (in a message box, which
# Wine's null driver returns from at once).
out=$(zip_run orvane-updater-cli.exe --port COM1) && rc=0 || rc=$?
if [ "$rc" = 64 ] && grep -q -- "--cli" <<<"$out"; then
  pass "zip: orvane-updater-cli.exe without --cli is bad usage"
else
  fail "zip: orvane-updater-cli.exe --port COM1 ended $rc, not 64: $out"
fi
zip_run orvane-updater.exe --version >/dev/null && rc=0 || rc=$?
if [ "$rc" = 64 ]; then
  pass "zip: orvane-updater.exe --version is bad usage"
else
  fail "zip: orvane-updater.exe --version ended $rc, not 64"
fi
fi

# --- 3. The subsystems.
if step 3; then
subsystem() { $MINGW-objdump -p "$1" | sed -n 's/^Subsystem[[:space:]]*[0-9a-f]*[[:space:]]*//p'; }
[ "$(subsystem "$APP/orvane-updater.exe")" = "(Windows GUI)" ] && pass "orvane-updater.exe: GUI subsystem" \
  || fail "orvane-updater.exe: subsystem $(subsystem "$APP/orvane-updater.exe")"
[ "$(subsystem "$APP/orvane-updater-cli.exe")" = "(Windows CUI)" ] && pass "orvane-updater-cli.exe: console subsystem" \
  || fail "orvane-updater-cli.exe: subsystem $(subsystem "$APP/orvane-updater-cli.exe")"
fi

# --- 4. The installer.
if step 4; then
KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvaneFirmwareUpdater'
INSTALLED="$WINEPREFIX/drive_c/Program Files/Orvane Firmware Updater"
SHORTCUT="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Orvane Firmware Updater.lnk"
LOGS="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/orvane-updater"
reg_value() {
  timeout 60 wine reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
# installed_ok WHAT VERSION: the installed programs, Start-menu entry and
# Apps & features entry of that version.
installed_ok() {
  local what=$1 version=$2
  [ -f "$INSTALLED/orvane-updater.exe" ] && [ -f "$INSTALLED/orvane-updater-cli.exe" ] &&
    [ -f "$INSTALLED/platforms/qwindows.dll" ] && [ -f "$INSTALLED/uninstall.exe" ] || {
    fail "$what: the program files are missing"; return; }
  [ -f "$SHORTCUT" ] || { fail "$what: no Start-menu entry"; return; }
  local v
  v=$(reg_value DisplayVersion)
  [ "$v" = "$version" ] || { fail "$what: DisplayVersion '$v', not $version"; return; }
  for value in DisplayName Publisher DisplayIcon UninstallString QuietUninstallString; do
    [ -n "$(reg_value $value)" ] || { fail "$what: no $value"; return; }
  done
  out=$(cd "$WORK/elsewhere" && WINEPATH="" timeout 120 wine "$INSTALLED/orvane-updater-cli.exe" --version 2>&1) ||
    { fail "$what: the installed orvane-updater-cli.exe --version: $out"; return; }
  pass "$what"
}
# How many entries of Apps & features name the updater (each with its version).
entries() {
  timeout 60 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    tr -d '\r' | grep -c 'DisplayName .*Orvane Firmware Updater' || true
}
# The older version: the same script with an older number, shipping one file
# more, which only its uninstaller knows to remove.
OLD_VERSION=0.0.9.0
mkdir -p "$WORK/old"
echo "shipped only by $OLD_VERSION" >"$WORK/old/old-only.txt"
cp "$BUILD/installer-files.nsh" "$WORK/old/files.nsh"
echo "File \"$WORK/old/old-only.txt\"" >>"$WORK/old/files.nsh"
{ echo 'Delete "$INSTDIR\old-only.txt"'; cat "$BUILD/installer-unfiles.nsh"; } >"$WORK/old/unfiles.nsh"
# Packed faster than a release: the installer's work is the same.
if makensis -V1 -X"SetCompressor /FINAL zlib" -DVERSION=$OLD_VERSION -DFILES="$WORK/old/files.nsh" \
     -DUNFILES="$WORK/old/unfiles.nsh" -DICON="$HERE/resources/orvane-updater.ico" -DOUTFILE="$WORK/old/setup.exe" \
     "$HERE/packaging/windows/orvane-updater.nsi" >"$WORK/old/makensis.log" 2>&1; then
  timeout 300 wine "$WORK/old/setup.exe" /S && installed_ok "setup /S of $OLD_VERSION" $OLD_VERSION ||
    fail "setup /S of $OLD_VERSION ended $?"
  [ -f "$INSTALLED/old-only.txt" ] || fail "$OLD_VERSION did not install its own file"
else
  fail "the installer of $OLD_VERSION: $WORK/old/makensis.log"
fi
# What the users keep: a run log, and the journal (a station's, below, opens
# it at its start); and a file of the user's in the install folder.
mkdir -p "$LOGS"
echo "an earlier run" >"$LOGS/2026-12-12T10-00-00.000_COM1.log"
echo "a file of the user's" >"$INSTALLED/notes.txt"
# A station of the installed version runs (no adapter listed yet: it only
# waits); it holds the running mark once it has made its journal.
(cd "$WORK/elsewhere" && WINEPATH="" exec timeout 600 wine "$INSTALLED/orvane-updater-cli.exe" --station --cli --json \
   >"$WORK/installed-station.jsonl" 2>"$WORK/installed-station.err") &
station=$!
# Bounded: the mark is there once the station's program has started.
cat >"$WORK/wait-mark.c" <<'C'
#include <windows.h>
int main(void)
{
    for (int i = 0; i < 600; ++i) {
        HANDLE mark = OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\orvane-updater-running");
        if (mark != NULL) return CloseHandle(mark), 0;
        Sleep(100);
    }
    return 1;
}
C
$MINGW-gcc -O1 -o "$WORK/wait-mark.exe" "$WORK/wait-mark.c" &&
  timeout 120 wine "$WORK/wait-mark.exe" ||
  fail "the installed station holds no running mark: $(cat "$WORK/installed-station.err")"
# Silent, told to wait 2 s: it refuses, and nothing changes.
timeout 120 wine "$SETUP" /S /WAIT=2 && rc=0 || rc=$?
if [ "$rc" = 2 ] && [ "$(reg_value DisplayVersion)" = $OLD_VERSION ] && [ -f "$INSTALLED/old-only.txt" ]; then
  pass "setup /S while a station runs: refused after its wait (exit 2), nothing changed"
else
  fail "setup /S /WAIT=2 while a station runs ended $rc, version $(reg_value DisplayVersion)"
fi
# Silent with the usual wait: it waits for the station, which ends 4 s later.
t0=$(date +%s)
(timeout 300 wine "$SETUP" /S) &
setup=$!
sleep 4
if ! kill -0 "$setup" 2>/dev/null || [ ! -f "$INSTALLED/old-only.txt" ]; then
  fail "setup /S went on while a station ran"
fi
kill "$station" 2>/dev/null || true
wait "$station" 2>/dev/null || true
wait "$setup" && rc=0 || rc=$?
if [ "$rc" = 0 ]; then
  installed_ok "setup /S over $OLD_VERSION, once the station had ended ($(($(date +%s) - t0)) s)" "$VERSION"
else
  fail "the upgrade from $OLD_VERSION ended $rc"
fi
[ -e "$INSTALLED/old-only.txt" ] && fail "the upgrade left $OLD_VERSION's own file: its uninstaller did not run"
n=$(entries)
[ "$n" = 1 ] || fail "Apps & features lists the updater $n times after the upgrade"
[ -f "$INSTALLED/notes.txt" ] || fail "the upgrade removed a file it had not installed"
[ -f "$LOGS/2026-12-12T10-00-00.000_COM1.log" ] && [ -f "$LOGS/journal.sqlite" ] ||
  fail "the upgrade removed the run logs or the journal"
timeout 300 wine "$SETUP" /S && installed_ok "setup /S over the same version" "$VERSION" || fail "the reinstall ended $?"
[ -f "$INSTALLED/notes.txt" ] || fail "the reinstall removed a file it had not installed"
rm -f "$INSTALLED/notes.txt"
# The quiet uninstall string as Apps & features runs it: "<program>" /S.
# The uninstaller copies itself away and returns at once: a bounded wait (one
# look a second) for the folder to go.
quiet=$(reg_value QuietUninstallString)
uninstaller=${quiet#\"}
uninstaller=${uninstaller%%\"*}
read -r -a uninstall_args <<<"${quiet#\"*\"}"
(cd "$WORK/elsewhere" && timeout 120 wine "$uninstaller" "${uninstall_args[@]}") >/dev/null 2>&1 ||
  fail "uninstall: $quiet ended $?"
for _ in $(seq 60); do
  [ -e "$INSTALLED" ] || break
  sleep 1
done
if [ -e "$INSTALLED" ]; then
  fail "uninstall /S: $(find "$INSTALLED" | head -5 | tr '\n' ' ') remain"
elif [ -e "$SHORTCUT" ] || [ -n "$(reg_value DisplayName)" ]; then
  fail "uninstall /S: the Start-menu entry or the Uninstall key remains"
elif [ ! -f "$LOGS/2026-12-12T10-00-00.000_COM1.log" ] || [ ! -f "$LOGS/journal.sqlite" ]; then
  fail "uninstall /S removed the run logs or the journal"
else
  pass "uninstall /S (the run logs and the journal kept)"
fi
fi

# --- 5. and 6. The zip's console program against virtual units a Linux
# build serves.
SIM=""
# sim_start NAME COMn [OPTION...]: the Linux build's orvane-sim with these
# options on a pseudo-terminal of its own, which COMn then leads to (none for
# "-"); sets sim_pid and sim_pty. Its report goes to $WORK/NAME-report.json
# once it is stopped.
sim_start() {
  local name=$1 com=$2 out=$WORK/$1-sim.out
  shift 2
  "$SIM" --report "$WORK/$name-report.json" --package "$HERE/resources/package" "$@" >"$out" 2>"$WORK/$name-sim.err" &
  sim_pid=$!
  echo "$sim_pid" >"$SIMS/$sim_pid"
  sim_pty=$(orvane_sim_pty "$out") || { sim_stop; return 1; }
  [ "$com" = - ] || ln -sfn "$sim_pty" "$WINEPREFIX/dosdevices/${com,,}"
}
# sim_stop [SIGNAL [PID]]: stops the unit (sim_pid's by default) and waits for it.
sim_stop() {
  local pid=${2:-$sim_pid}
  kill "-${1:-TERM}" "$pid" 2>/dev/null || true
  # Quiet: the shell would report a unit killed on purpose.
  { wait "$pid"; } 2>/dev/null || true
  rm -f "$SIMS/$pid"
}
# zip_cli OUT ARG...: the zip's console program with these options; its JSON
# lines go to OUT.jsonl, its standard error to OUT.err. Returns its exit code.
zip_cli() {
  local out=$1
  shift
  (cd "$WORK/elsewhere" && WINEPATH="" timeout 600 wine "$APP/orvane-updater-cli.exe" "$@" \
     >"$out.jsonl" 2>"$out.err")
}
# The last lines a failed run left, for the failure's message.
run_tail() { tail -n 3 "$1.jsonl" "$1.err" | cut -c1-400; }

# upgrade_linux_sim: `orvane-updater-cli.exe --cli --json --port COM3` must
# end 0 and leave every processor's flash holding its image.
upgrade_linux_sim() {
  local rc t0
  sim_start upgrade COM3 || { fail "upgrade: orvane-sim did not say its pseudo-terminal"; return 1; }
  t0=$(date +%s)
  zip_cli "$WORK/upgrade" --cli --json --port COM3 && rc=0 || rc=$?
  sim_stop
  if [ "$rc" != 0 ]; then
    fail "upgrade of the virtual unit through COM3 ended $rc: $(run_tail "$WORK/upgrade")"
  elif ! python3 - "$WORK/upgrade-report.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
ok = all(p.get("flashMatchesImage") is True for p in report["processors"]) and not report.get("violations")
sys.exit(0 if ok else 1)
PY
  then
    fail "upgrade: the virtual unit's report: $WORK/upgrade-report.json"
  else
    pass "upgrade of the virtual unit through COM3 ($(($(date +%s) - t0)) s)"
    return 0
  fi
  return 1
}

# linux_upgrade LINUX_BUILD_DIR: the Linux program upgrades a second unit,
# for the comparison below; its port's path goes to $WORK/linux.port.
linux_upgrade() {
  local updater=$1/app/orvane-updater rc t0
  [ -x "$updater" ] || { fail "events: no $updater"; return 1; }
  sim_start linux - || { fail "events: orvane-sim did not say its pseudo-terminal"; return 1; }
  t0=$(date +%s)
  # Its run log and journal stay in the work folder.
  (cd "$WORK/elsewhere" && XDG_DATA_HOME="$WORK/linux-data" XDG_STATE_HOME="$WORK/linux-state" timeout 600 \
     "$updater" --cli --json --port "$sim_pty" >"$WORK/linux.jsonl" 2>"$WORK/linux.err") && rc=0 || rc=$?
  echo "$sim_pty" >"$WORK/linux.port"
  sim_stop
  [ "$rc" = 0 ] || { fail "events: the Linux run ended $rc: $(run_tail "$WORK/linux")"; return 1; }
  pass "the Linux program's upgrade of a second unit ($(($(date +%s) - t0)) s)"
}

# same_events_as_linux: both upgrades' JSON lines must tell the same events
# with the same fields.
same_events_as_linux() {
  local diff
  if diff=$(python3 - "$WORK/upgrade.jsonl" COM3 "$WORK/linux.jsonl" "$(cat "$WORK/linux.port")" <<'PY'
import json, sys

# What differs between two runs of the same upgrade by nature: when, which
# run, through which port, and where the files are.
APART = ("time", "duration", "run", "port", "path", "log")

def scrub(value, port):
    if isinstance(value, str):
        return value.replace(port, "<port>")
    if isinstance(value, list):
        return [scrub(v, port) for v in value]
    if isinstance(value, dict):
        return {k: scrub(v, port) for k, v in value.items() if k not in APART}
    return value

def events(path, port):
    with open(path, encoding="utf-8") as f:
        return [scrub(json.loads(line), port) for line in f if line.strip()]

windows, linux = events(sys.argv[1], sys.argv[2]), events(sys.argv[3], sys.argv[4])
for i, (w, l) in enumerate(zip(windows, linux)):
    if w != l:
        print(f"event {i + 1}: Windows {json.dumps(w, sort_keys=True)} / Linux {json.dumps(l, sort_keys=True)}")
        sys.exit(1)
if len(windows) != len(linux):
    print(f"Windows told {len(windows)} events, Linux {len(linux)}")
    sys.exit(1)
print(len(windows))
PY
  ); then
    pass "the zip's upgrade told the Linux program's $diff events"
  else
    fail "events differ from the Linux program's: $diff"
  fi
}

# data_corrupt_run: CPU-2 reports its streamed image corrupt; the run must
# end 3, never 0, with a line marked "Data Corrupt".
data_corrupt_run() {
  local rc t0
  # CPU-1 is up to date, so the run goes straight to CPU-2.
  sim_start corrupt COM4 --cpu1 6101:230:230 --corrupt-cpu2 || { fail "Data Corrupt: orvane-sim did not say its pseudo-terminal"; return; }
  t0=$(date +%s)
  zip_cli "$WORK/corrupt" --cli --json --port COM4 && rc=0 || rc=$?
  sim_stop
  if [ "$rc" = 3 ] && python3 - "$WORK/corrupt.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    events = [json.loads(line) for line in f if line.strip()]
marked = any(e["event"] == "line" and "Data Corrupt" in e["text"] for e in events)
result = events[-1] if events else {}
sys.exit(0 if marked and result.get("event") == "result" and result.get("exit_code") == 3 else 1)
PY
  then
    pass "a unit that finds CPU-2's image corrupt fails the run: exit 3 and a Data Corrupt line ($(($(date +%s) - t0)) s)"
  else
    fail "Data Corrupt run ended $rc: $(run_tail "$WORK/corrupt")"
  fi
}

# registry_adapter COMn SERIAL: the registry lists one FTDI adapter, on COMn,
# as the serial enumerator would.
registry_adapter() {
  reg_add() { timeout 60 wine reg add "$@" /f >/dev/null 2>&1; }
  local keys='HKLM\SYSTEM\CurrentControlSet' device="FTDIBUS\\VID_0403+PID_6001+$2A\\0000"
  reg_add "$keys\\Services\\Serenum\\Enum" /v Count /t REG_DWORD /d 1
  reg_add "$keys\\Services\\Serenum\\Enum" /v 0 /t REG_SZ /d "$device"
  reg_add "$keys\\Enum\\$device" /v Mfg /t REG_SZ /d FTDI
  reg_add "$keys\\Enum\\$device\\Device Parameters" /v PortName /t REG_SZ /d "$1"
}

# station_run: the registry lists one FTDI adapter on COM3 (as the serial
# enumerator would), and COM3 leads to a unit that needs only its HMI. The
# zip's console program as a station must find it through the registry,
# probe it, start its own console program for the unit's run in a process
# group of its own, relay that run's events, and report the unit passed;
# then the zip's --journal --json must show the row that run wrote.
station_run() {
  local t0 state="" station=""
  registry_adapter COM3 FTSTATION
  sim_start station COM3 --cpu1 6101:230:230 --cpu2 6087:224:224 || { fail "station: orvane-sim did not say its pseudo-terminal"; return; }
  t0=$(date +%s)
  (cd "$WORK/elsewhere" && WINEPATH="" exec timeout 600 wine "$APP/orvane-updater-cli.exe" --station --cli --json \
     >"$WORK/station.jsonl" 2>"$WORK/station.err") &
  station=$!
  # Bounded: the unit's run takes about a minute under Wine.
  for _ in $(seq 600); do
    state=$(python3 - "$WORK/station.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("event") == "unit" and e.get("state") in ("passed", "failed"):
        print(e["state"], e.get("reason", ""), e.get("serial"))
PY
)
    [ -n "$state" ] && break
    kill -0 "$station" 2>/dev/null || break
    sleep 1
  done
  # The station runs until stopped; its unit's run has ended by now.
  kill "$station" 2>/dev/null || true
  wait "$station" 2>/dev/null || true
  sim_stop
  if [ "${state%% *}" != passed ] || [ "${state##* }" != FTSTATION ]; then
    fail "station: the unit on COM3 was not reported passed (${state:-nothing}): $(run_tail "$WORK/station")"
    return
  fi
  local rows
  rows=$(cd "$WORK/elsewhere" && WINEPATH="" timeout 120 wine "$APP/orvane-updater-cli.exe" --journal --json 2>&1) || true
  if python3 - "$rows" <<'PY'
import json, sys
rows = [json.loads(l) for l in sys.argv[1].splitlines() if l.strip().startswith("{")]
ok = [r for r in rows if r.get("adapter_serial") == "FTSTATION" and r.get("exit_code") == 0
      and r.get("hmi_after") == "v1.12"]
sys.exit(0 if ok else 1)
PY
  then
    pass "station: the unit on the registry's COM3 taken, upgraded and passed, its row in the journal ($(($(date +%s) - t0)) s)"
  else
    fail "station: no journal row for its unit: $rows"
  fi
}

# network_run: the zip's console program reaches a unit through a Linux
# ser2net on loopback: --check over socket:// (8), a whole upgrade over
# rfc2217:// (every flash equal, the round trip in the adapter event), and a
# port nobody listens on (4, its message).
network_run() {
  local rc t0 raw telnet refused ser2net_pid
  command -v ser2net >/dev/null || { fail "network: no ser2net (scripts/deps.sh installs it)"; return; }
  read -r raw telnet refused < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
  sim_start network - || { fail "network: orvane-sim did not say its pseudo-terminal"; return; }
  local kind port accepter
  : >"$WORK/ser2net.yaml"
  for kind in raw rfc2217; do
    if [ "$kind" = raw ]; then port=$raw accepter=tcp; else port=$telnet accepter="telnet(rfc2217),tcp"; fi
    printf 'connection: &%s\n  accepter: %s,127.0.0.1,%s\n  connector: serialdev,%s,115200n81,local\n  options:\n    chardelay: false\n' \
      "$kind" "$accepter" "$port" "$sim_pty" >>"$WORK/ser2net.yaml"
  done
  ser2net -d -c "$WORK/ser2net.yaml" -P "$WORK/ser2net.pid" >"$WORK/ser2net.log" 2>&1 &
  ser2net_pid=$!
  # Bounded: listening within ten seconds, or the runs below say so.
  for _ in $(seq 100); do
    grep -q ":$(printf '%04X' "$telnet") 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.1
  done
  t0=$(date +%s)
  zip_cli "$WORK/net-check" --cli --json --check --port "socket://127.0.0.1:$raw" && rc=0 || rc=$?
  [ "$rc" = 8 ] || fail "network: --check over socket:// ended $rc, not 8: $(run_tail "$WORK/net-check")"
  zip_cli "$WORK/net-upgrade" --cli --json --port "rfc2217://127.0.0.1:$telnet" && rc=0 || rc=$?
  # ser2net first: it holds the unit's line open.
  kill "$ser2net_pid" 2>/dev/null || true
  wait "$ser2net_pid" 2>/dev/null || true
  sim_stop
  if [ "$rc" != 0 ]; then
    fail "network: upgrade over rfc2217:// ended $rc: $(run_tail "$WORK/net-upgrade")"
  elif ! python3 - "$WORK/network-report.json" "$WORK/net-upgrade.jsonl" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
events = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8") if l.strip()]
adapter = [e for e in events if e["event"] == "adapter"]
ok = all(p.get("flashMatchesImage") is True for p in report["processors"]) and not report.get("violations")
ok = ok and adapter and isinstance(adapter[0].get("round_trip_ms"), (int, float)) and adapter[0]["serial"] is None
sys.exit(0 if ok else 1)
PY
  then
    fail "network: the virtual unit's report or the adapter event: $WORK/network-report.json"
  else
    pass "network: --check over socket:// and a whole upgrade over rfc2217:// through ser2net ($(($(date +%s) - t0)) s)"
  fi
  zip_cli "$WORK/net-refused" --cli --json --port "socket://127.0.0.1:$refused" && rc=0 || rc=$?
  if [ "$rc" = 4 ] && grep -q "(Connection refused)" "$WORK/net-refused.err"; then
    pass "network: a port nobody listens on ends 4 with \"(Connection refused)\""
  else
    fail "network: a refused connection ended $rc: $(run_tail "$WORK/net-refused")"
  fi
}

# run_aside NAME COMMAND [ARG...]: runs a step's function in a shell of its
# own in the background, its lines to $WORK/aside-NAME.log and its count of
# failures to $WORK/aside-NAME.failures; aside_wait waits for every one,
# shows their lines in the order they were started, adds up their failures
# and keeps each one's in ASIDE_FAILED[NAME].
ASIDE=()
declare -A ASIDE_FAILED=()
run_aside() {
  local name=$1
  shift
  (
    failures=0
    "$@" || true
    echo "$failures" >"$WORK/aside-$name.failures"
  ) >"$WORK/aside-$name.log" 2>&1 &
  ASIDE+=("$name:$!")
}
aside_wait() {
  local entry name n
  for entry in "${ASIDE[@]}"; do
    name=${entry%%:*}
    wait "${entry##*:}" || true
    cat "$WORK/aside-$name.log"
    n=$(cat "$WORK/aside-$name.failures" 2>/dev/null || true)
    # A shell that ended before it counted has failed.
    [ -n "$n" ] || { n=1; echo "wine-tests: FAIL $name ended before its end (see $WORK/aside-$name.log)" >&2; }
    ASIDE_FAILED[$name]=$n
    failures=$((failures + n))
  done
  ASIDE=()
}

# first_event FILE CONDITION: the first JSON line of FILE, as far as it is
# written, for which the Python expression CONDITION on `e` holds; nothing
# when there is none.
first_event() {
  python3 - "$1" "$2" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1], encoding="utf-8", errors="replace").readlines()
except OSError:
    lines = []
for line in lines:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    # `t`: an event's text, or its reason.
    if isinstance(e, dict) and eval(sys.argv[2], {}, {"e": e, "t": e.get("text", e.get("reason", ""))}):
        print(json.dumps(e))
        break
PY
}
# until_event FILE CONDITION SECONDS PID: a look every half second until FILE
# holds such an event; fails once SECONDS have passed or PID has ended.
until_event() {
  local i
  for ((i = 0; i < $3 * 2; ++i)); do
    [ -n "$(first_event "$1" "$2")" ] && return 0
    kill -0 "$4" 2>/dev/null || { [ -n "$(first_event "$1" "$2")" ]; return; }
    sleep 0.5
  done
  return 1
}
# The most a run may take once its unit's line has gone: every request left
# ends in its reply time-out (3 s at most, a few retries each), with room for
# a loaded machine.
VANISH_BOUND_S=60
# A list line that marks a failure.
MARKED='"Error" in t or "Data Corrupt" in t or "Not Responding" in t'

# vanish_cli_run: the unit's line goes (orvane-sim killed, which closes its
# pseudo-terminal behind COM5) once the upgrade has shown its first progress:
# the run must end within the reply time-outs, exit 3, its result "failed"
# and its last list line marked.
vanish_cli_run() {
  local rc run killed took
  sim_start vanish COM5 || { fail "vanish: orvane-sim did not say its pseudo-terminal"; return; }
  zip_cli "$WORK/vanish" --cli --json --port COM5 &
  run=$!
  if ! until_event "$WORK/vanish.jsonl" 'e.get("event") == "progress"' 120 "$run"; then
    sim_stop
    wait "$run" || true
    fail "vanish: the run showed no progress: $(run_tail "$WORK/vanish")"
    return
  fi
  sim_stop KILL
  killed=$(date +%s%N)
  wait "$run" && rc=0 || rc=$?
  took=$((($(date +%s%N) - killed) / 1000000))
  if [ "$rc" = 3 ] && [ "$took" -lt $((VANISH_BOUND_S * 1000)) ] && python3 - "$WORK/vanish.jsonl" "$MARKED" <<'PY'
import json, sys
events = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
lines = [e["text"] for e in events if e["event"] == "line"]
t = lines[-1] if lines else ""
result = events[-1] if events else {}
ok = eval(sys.argv[2]) and result.get("event") == "result" and result.get("exit_code") == 3
sys.exit(0 if ok and result.get("outcome") == "failed" else 1)
PY
  then
    pass "a unit whose line goes mid-flash fails the run: exit 3 at \"$(first_event "$WORK/vanish.jsonl" \
      "e.get('event') == 'line' and ($MARKED)" | python3 -c 'import json,sys; print(json.load(sys.stdin)["text"])' \
      2>/dev/null)\", $took ms after the line went"
  else
    fail "vanish: the run ended $rc $took ms after its line went: $(run_tail "$WORK/vanish")"
  fi
}

# vanish_station_run: a station with one adapter on COM6; its unit's line goes
# once the run relayed its first progress. The tile must fail with the run's
# marked line, and the station take the next unit plugged behind COM6 and
# pass it.
vanish_station_run() {
  local station first t0 failed passed
  registry_adapter COM6 FTVANISH
  sim_start vanish-first COM6 --cpu1 6101:230:230 --cpu2 6087:224:224 ||
    { fail "vanish station: orvane-sim did not say its pseudo-terminal"; return; }
  first=$sim_pid
  t0=$(date +%s)
  (cd "$WORK/elsewhere" && WINEPATH="" exec timeout 900 wine "$APP/orvane-updater-cli.exe" --station --cli --json \
     >"$WORK/vanish-station.jsonl" 2>"$WORK/vanish-station.err") &
  station=$!
  local f="$WORK/vanish-station.jsonl"
  if until_event "$f" 'e.get("event") == "progress"' 300 "$station"; then
    sim_stop KILL "$first"
    # Bounded: the run ends within its reply time-outs, the tile at once.
    if until_event "$f" 'e.get("event") == "unit" and e.get("state") in ("failed", "passed")' $((VANISH_BOUND_S + 30)) "$station"; then
      failed=$(first_event "$f" 'e.get("event") == "unit" and e.get("state") == "failed"')
      # The next unit behind the same port.
      sim_start vanish-next COM6 --cpu1 6101:230:230 --cpu2 6087:224:224 ||
        fail "vanish station: the next orvane-sim did not say its pseudo-terminal"
      until_event "$f" 'e.get("event") == "unit" and e.get("state") == "passed"' 300 "$station" || true
      passed=$(first_event "$f" 'e.get("event") == "unit" and e.get("state") == "passed"')
    fi
  fi
  kill "$station" 2>/dev/null || true
  wait "$station" 2>/dev/null || true
  # Whichever of the two units still runs.
  [ -f "$SIMS/$first" ] && sim_stop TERM "$first"
  [ "$sim_pid" != "$first" ] && [ -f "$SIMS/$sim_pid" ] && sim_stop
  if [ -z "$failed" ] || ! python3 -c '
import json, sys
e = json.loads(sys.argv[1]); t = e.get("reason", "")
sys.exit(0 if (eval(sys.argv[2])) and e.get("serial") == "FTVANISH" else 1)' "$failed" "$MARKED"; then
    fail "vanish station: the tile did not fail at a marked line (${failed:-no failed unit}): $(run_tail "$WORK/vanish-station")"
  elif [ -z "$passed" ]; then
    fail "vanish station: the next unit behind COM6 was not passed: $(run_tail "$WORK/vanish-station")"
  else
    pass "station: a unit whose line went mid-flash failed its tile ($(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["reason"])' "$failed")), the next unit behind the port passed ($(($(date +%s) - t0)) s)"
  fi
}

if [ $# -ge 1 ]; then
  # Absolute: the programs run from a folder of their own.
  LINUX_BUILD=$(cd "$1" 2>/dev/null && pwd) || LINUX_BUILD=$1
  SIM=$LINUX_BUILD/sim/orvane-sim
  if [ ! -x "$SIM" ]; then
    fail "no $SIM"
  else
    # The events are compared only with an upgrade that worked.
    if step 5; then
      # At once, each on a COM port and a unit of its own (one wineserver
      # serves them all); the events are compared only with two upgrades
      # that worked.
      t0=$(date +%s)
      run_aside upgrade upgrade_linux_sim
      run_aside linux linux_upgrade "$LINUX_BUILD"
      run_aside corrupt data_corrupt_run
      run_aside network network_run
      aside_wait
      [ "${ASIDE_FAILED[upgrade]}" = 0 ] && [ "${ASIDE_FAILED[linux]}" = 0 ] && same_events_as_linux
      echo "wine-tests: step 5, the whole upgrades at once, took $(($(date +%s) - t0)) s"
    fi
    if step 6; then
      station_run
    fi
    if step 7; then
      vanish_cli_run
      vanish_station_run
    fi
  fi
fi
if step 8; then
  . scripts/wine-forward.sh
fi

echo "wine-tests: $failures failed, $named_skips skipped as named, in $(($(date +%s) - started)) s"
[ "$failures" = 0 ]
