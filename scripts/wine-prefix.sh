# Sourced by scripts/wine-tests.sh, wine-bench.sh, wine-forward.sh and
# windows-shots.sh: the Wine prefix of one run, and the virtual units' ports.
#
# orvane_wine_prefix NAME LOGS: makes the prefix $WINEPREFIX (its folder, a
# Wine server of its own that serves it until `wineserver -k`, then wineboot
# fills it), with the server's and wineboot's output in the folder LOGS.
# Fails with the reason on standard error, the message begun with NAME.
orvane_wine_prefix() {
  local name=$1 logs=$2
  # The server needs the prefix's folder.
  mkdir -p "$WINEPREFIX"
  timeout 20 wineserver -p >"$logs/wineserver.log" 2>&1 || {
    echo "$name: no Wine server of its own for the prefix (is one left from an earlier run?)" >&2
    cat "$logs/wineserver.log" >&2
    return 1
  }
  timeout 180 wineboot -i >"$logs/wineboot.log" 2>&1 || { cat "$logs/wineboot.log" >&2; return 1; }
}

# orvane_sim_pty OUT: the pseudo-terminal a virtual unit started with its
# standard output to the file OUT says it serves ("PTY <path>", its first
# line). Bounded: a unit that never says it fails within 20 s.
orvane_sim_pty() {
  local out=$1 first=""
  for _ in $(seq 200); do
    [ "$(wc -l <"$out" 2>/dev/null || echo 0)" -ge 1 ] && break
    sleep 0.1
  done
  first=$(head -n 1 "$out" 2>/dev/null)
  [ "${first#PTY }" != "$first" ] || return 1
  echo "${first#PTY }"
}
