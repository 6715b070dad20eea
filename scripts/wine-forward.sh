#!/usr/bin/env bash
# The Windows console program forwards its journal, under Wine, to a
# PostgreSQL server on this Linux machine over TCP, and reads the central
# record back from it. The server is a cluster of the run's own (as the
# postgres user, in a temporary folder, on a free loopback port, passwords
# checked with SCRAM), with the record's SQL file applied and a station role
# line1; it is stopped and removed on every path. Passwords are only in the
# prefix's %APPDATA%\postgresql\pgpass.conf, the service entry in
# %APPDATA%\postgresql\.pg_service.conf, the CA in %APPDATA%\postgresql\root.crt,
# where libpq on Windows looks for them.
#
# The journal's rows: those the phase's runs left in the prefix's journal,
# and one the Linux build's updater writes there by checking a virtual unit
# (the journal is the same file on both systems). Then, each a pass or a
# failure:
#   - a wrong password: ends 10 with one plain line that says "password" and
#     not the password, every row still waiting, nothing on the server;
#   - host=127.0.0.1 port=P ...: ends 0, the server holds each row of the
#     journal once, and a second pass sends nothing;
#   - service=orvane (another database): ends 0, every row there too;
#   - --journal --json with the server: the server's rows are the journal's;
#   - sslmode=verify-full with host=localhost: ends 0 with the CA that
#     signed the server's certificate (made now with openssl), 10 with
#     another CA.
# A build without libpq (scripts/windows.sh fell back) must refuse a journal
# server as bad usage (64), saying it has no PostgreSQL client; the rest is
# then a named skip.
#
# Sourced by scripts/wine-tests.sh near the end of its run, with its
# WINEPREFIX, APP (the unpacked zip's folder), WORK, HERE, LINUX_BUILD and
# its pass, fail and named_skips. By itself, after scripts/windows.sh and a
# Linux build (as root, in a Wine prefix of its own made under
# build/windows/wine-forward):
#   scripts/wine-forward.sh build/asan

# --- The cluster.
WF_PG_BIN=/usr/lib/postgresql/15/bin
wf_root=""
wf_port=""
wf_started=""

wf_as_postgres() { runuser -u postgres -- "$@"; }

# A free port below the kernel's ephemeral range: one from that range can be
# taken by any client's connection before the server starts.
wf_free_port() {
  python3 -c '
import random, socket
while True:
    port = random.randint(20000, 32000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break'
}

# SQL as the administrator, through the cluster's own socket.
wf_sql() {
  "$WF_PG_BIN/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$wf_root/sock" -p "$wf_port" -U postgres -d "$1" -c "$2"
}

# A CA, a certificate it signed for "localhost" (the server's), and another
# CA that signed nothing here.
wf_make_certificates() {
  local t=$wf_root/tls
  mkdir -p "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvane Wine test CA" \
      -keyout "$t/ca.key" -out "$t/ca.crt" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another CA" \
      -keyout "$t/other-ca.key" -out "$t/other-ca.crt" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$t/server.key" -out "$t/server.csr" &&
    printf 'subjectAltName=DNS:localhost\n' >"$t/san.ext" &&
    openssl x509 -req -in "$t/server.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" -CAcreateserial -days 2 \
      -extfile "$t/san.ext" -out "$t/server.crt" &&
    chmod 600 "$t/server.key"
}

# Starts the cluster; on failure says why on standard output.
wf_cluster_start() {
  [ "$(id -u)" = 0 ] || { echo "runs as root (runuser starts the server as postgres)"; return 1; }
  [ -x "$WF_PG_BIN/initdb" ] || { echo "no PostgreSQL 15 (scripts/deps.sh installs it)"; return 1; }
  wf_root=$(mktemp -d /tmp/orvane-wine-pg-XXXXXX)
  mkdir -p "$wf_root/sock"
  wf_make_certificates >"$wf_root/openssl.log" 2>&1 || { echo "openssl: $(tail -3 "$wf_root/openssl.log")"; return 1; }
  chown -R postgres:postgres "$wf_root"
  chmod 711 "$wf_root"
  wf_as_postgres "$WF_PG_BIN/initdb" --nosync -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -D "$wf_root/data" >"$wf_root/initdb.log" 2>&1 || { echo "initdb: $(tail -3 "$wf_root/initdb.log")"; return 1; }
  cat >>"$wf_root/data/postgresql.auto.conf" <<CONF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$wf_root/sock'
fsync = off
ssl = on
ssl_cert_file = '$wf_root/tls/server.crt'
ssl_key_file = '$wf_root/tls/server.key'
CONF
  # Another cluster may take the port between its choice and the start.
  for _ in 1 2 3 4 5; do
    wf_port=$(wf_free_port)
    echo "port = $wf_port" >>"$wf_root/data/postgresql.auto.conf"
    if wf_as_postgres "$WF_PG_BIN/pg_ctl" -D "$wf_root/data" -l "$wf_root/server.log" -w -t 60 start \
         >"$wf_root/pg_ctl.log" 2>&1; then
      wf_started=1
      return 0
    fi
  done
  echo "pg_ctl start: $(tail -3 "$wf_root/server.log" 2>/dev/null)"
  return 1
}

wf_cluster_stop() {
  [ -n "$wf_root" ] || return 0
  if [ -n "$wf_started" ]; then
    wf_as_postgres "$WF_PG_BIN/pg_ctl" -D "$wf_root/data" -m immediate -w stop >/dev/null 2>&1 || true
    wf_started=""
  fi
  rm -rf "$wf_root"
  wf_root=""
}

# A database with the record's SQL file applied.
wf_record() {
  wf_sql postgres "CREATE DATABASE $1" >/dev/null &&
    "$WF_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$wf_root/sock" -p "$wf_port" -U postgres -d "$1" \
      -f "$HERE/packaging/sql/orvane-journal-server.sql" >/dev/null
}

# --- The Windows program.

# wf_cli OUT ARG...: the zip's console program with these options, with no
# libpq variable of this shell reaching it; standard output to OUT.out,
# standard error to OUT.err. Returns its exit code.
wf_cli() {
  local out=$1
  shift
  (cd "$WORK/elsewhere" &&
     env -u PGPASSFILE -u PGSERVICEFILE -u PGSYSCONFDIR -u PGHOST -u PGPORT -u PGUSER -u PGDATABASE \
         -u PGSSLMODE -u PGSSLROOTCERT -u ORVANE_JOURNAL_SERVER WINEPATH="" \
         timeout 300 wine "$APP/orvane-updater-cli.exe" "$@" >"$out.out" 2>"$out.err")
}

# The forward object's field of a --json pass.
wf_field() {
  python3 - "$1.out" "$2" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("event") == "forward":
        print(json.dumps(e.get(sys.argv[2])))
PY
}

# The attempt ids of an export (--journal --json), one a line, sorted.
wf_export_ids() {
  python3 -c '
import json, sys
ids = [json.loads(l)["attempt_id"] for l in open(sys.argv[1], encoding="utf-8") if l.strip().startswith("{")]
print("\n".join(sorted(ids)))' "$1.out"
}

# The attempt ids on a database's server, one a line, sorted.
wf_server_ids() { wf_sql "$1" "SELECT attempt_id FROM attempts ORDER BY attempt_id COLLATE \"C\""; }

# A pass's last words, for a failure's message.
wf_tail() { tail -n 2 "$1.out" "$1.err" 2>/dev/null | cut -c1-300 | tr '\n' ' '; }

# The journal gets a row of the Linux build's: its updater checks a virtual
# unit with its state folder on the prefix's %LOCALAPPDATA%.
wf_linux_row() {
  local sim=$LINUX_BUILD/sim/orvane-sim updater=$LINUX_BUILD/app/orvane-updater sim_pid pty rc
  [ -x "$sim" ] && [ -x "$updater" ] || { echo "no $sim or $updater"; return 1; }
  "$sim" --package "$HERE/resources/package" >"$wf_dir/sim.out" 2>"$wf_dir/sim.err" &
  sim_pid=$!
  if ! pty=$(orvane_sim_pty "$wf_dir/sim.out"); then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    echo "orvane-sim said no pseudo-terminal"
    return 1
  fi
  (cd "$wf_dir" && env -u ORVANE_JOURNAL_SERVER XDG_STATE_HOME="$wf_localappdata" timeout 300 "$updater" --cli --json --check \
     --port "$pty" >"$wf_dir/linux-row.out" 2>"$wf_dir/linux-row.err")
  rc=$?
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  grep -q '"journalled":true' "$wf_dir/linux-row.out" || { echo "the Linux run (exit $rc) wrote no row: $(wf_tail "$wf_dir/linux-row")"; return 1; }
}

wf_main() {
  wf_dir=$WORK/forward
  mkdir -p "$wf_dir" "$WORK/elsewhere"
  local user rc ids n conn
  user=$(id -un)
  wf_localappdata=$WINEPREFIX/drive_c/users/$user/AppData/Local
  local pgdir=$WINEPREFIX/drive_c/users/$user/AppData/Roaming/postgresql

  if [ ! -f "$APP/libpq.dll" ]; then
    wf_cli "$wf_dir/no-client" --journal --forward --journal-server "host=127.0.0.1 dbname=orvane user=line1"
    rc=$?
    if [ "$rc" = 64 ] && grep -q "has no PostgreSQL client" "$wf_dir/no-client.err"; then
      pass "forward: a build without libpq says it has no PostgreSQL client (64)"
    else
      fail "forward: a build without libpq ended $rc: $(wf_tail "$wf_dir/no-client")"
    fi
    echo "wine-tests: skipped as named: forwarding to PostgreSQL: the zip has no libpq.dll (scripts/windows-libpq.sh did not build it)"
    named_skips=$((named_skips + 1))
    return 0
  fi
  if [ -z "${LINUX_BUILD:-}" ]; then
    echo "wine-tests: skipped as named: forwarding to PostgreSQL: no Linux build given to write the journal's rows"
    named_skips=$((named_skips + 1))
    return 0
  fi

  local why
  orvane_ensure_packages "postgresql-15 postgresql-client-15 openssl" >&2 ||
    { fail "forward: PostgreSQL 15 and openssl could not be installed"; return 1; }
  wf_cluster_start >"$wf_dir/cluster.why" || { fail "forward: the tests' PostgreSQL cluster: $(cat "$wf_dir/cluster.why")"; return 1; }
  wf_record orvane && wf_record orvane_service && wf_record orvane_tls &&
    wf_sql postgres "CREATE ROLE line1 LOGIN PASSWORD 'line1-secret' IN ROLE orvane_station" >/dev/null &&
    wf_sql postgres "CREATE ROLE wrongpw LOGIN PASSWORD 'right-one' IN ROLE orvane_station" >/dev/null ||
    { fail "forward: the server's record could not be made"; return 1; }
  mkdir -p "$pgdir"
  # wrongpw's line holds a password that is not its own.
  printf '*:%s:*:wrongpw:not-this-one\n*:%s:*:line1:line1-secret\n' "$wf_port" "$wf_port" >"$pgdir/pgpass.conf"
  printf '[orvane]\nhost=127.0.0.1\nport=%s\ndbname=orvane_service\nuser=line1\n' "$wf_port" >"$pgdir/.pg_service.conf"

  why=$(wf_linux_row) || { fail "forward: $why"; return 1; }
  wf_cli "$wf_dir/local" --journal --json || { fail "forward: the local export ended $?: $(wf_tail "$wf_dir/local")"; return 1; }
  ids=$(wf_export_ids "$wf_dir/local")
  n=$(grep -c . <<<"$ids")
  [ -n "$ids" ] && [ "$n" -ge 1 ] || { fail "forward: the journal holds no row: $(wf_tail "$wf_dir/local")"; return 1; }

  # A wrong password: refused in one plain line, the rows all waiting.
  wf_cli "$wf_dir/wrong" --journal --forward --json --journal-server "host=127.0.0.1 port=$wf_port dbname=orvane user=wrongpw"
  rc=$?
  if [ "$rc" = 10 ] && grep -qi password "$wf_dir/wrong.err" && ! grep -q not-this-one "$wf_dir/wrong.err" "$wf_dir/wrong.out" &&
     [ "$(tr -d '\r' <"$wf_dir/wrong.err" | grep -c .)" = 1 ] && [ "$(wf_field "$wf_dir/wrong" waiting)" = "$n" ] &&
     [ -z "$(wf_server_ids orvane)" ]; then
    pass "forward: a wrong password ends 10 with one plain line, all $n rows waiting"
  else
    fail "forward: a wrong password ended $rc (waiting $(wf_field "$wf_dir/wrong" waiting), not $n): $(wf_tail "$wf_dir/wrong")"
  fi

  # host= and port=: every row once, and nothing twice on a second pass.
  conn="host=127.0.0.1 port=$wf_port dbname=orvane user=line1"
  wf_cli "$wf_dir/tcp" --journal --forward --json --journal-server "$conn"
  rc=$?
  if [ "$rc" != 0 ] || [ "$(wf_field "$wf_dir/tcp" sent)" != "$n" ] || [ "$(wf_server_ids orvane)" != "$ids" ]; then
    fail "forward: over TCP ended $rc, sent $(wf_field "$wf_dir/tcp" sent) of $n: $(wf_tail "$wf_dir/tcp")"
  else
    wf_cli "$wf_dir/again" --journal --forward --json --journal-server "$conn"
    rc=$?
    if [ "$rc" = 0 ] && [ "$(wf_field "$wf_dir/again" sent)" = 0 ] && [ "$(wf_field "$wf_dir/again" waiting)" = 0 ] &&
       [ "$(wf_server_ids orvane)" = "$ids" ]; then
      pass "forward: $n rows over TCP with the password from pgpass.conf, each once; a second pass sends none"
    else
      fail "forward: the second pass ended $rc, sent $(wf_field "$wf_dir/again" sent): $(wf_tail "$wf_dir/again")"
    fi
  fi

  # service=orvane: the entry in .pg_service.conf names another database,
  # which gets every row too.
  wf_cli "$wf_dir/service" --journal --forward --json --journal-server service=orvane
  rc=$?
  if [ "$rc" = 0 ] && [ "$(wf_server_ids orvane_service)" = "$ids" ]; then
    pass "forward: through service=orvane from .pg_service.conf, every row"
  else
    fail "forward: service=orvane ended $rc: $(wf_tail "$wf_dir/service")"
  fi

  # The central record read back: the server's rows are the journal's, field
  # by field.
  wf_cli "$wf_dir/export" --journal --json --journal-server "$conn"
  rc=$?
  if [ "$rc" = 0 ] && python3 - "$wf_dir/local.out" "$wf_dir/export.out" <<'PY'
import json, sys
def rows(path):
    return sorted(json.dumps(json.loads(l), sort_keys=True) for l in open(path, encoding="utf-8") if l.strip().startswith("{"))
local, server = rows(sys.argv[1]), rows(sys.argv[2])
if local != server:
    print(f"journal {local[:2]} / server {server[:2]}", file=sys.stderr)
sys.exit(0 if local == server else 1)
PY
  then
    pass "forward: --journal --json --journal-server exports the journal's rows from the server"
  else
    fail "forward: the server's export ended $rc or differs: $(wf_tail "$wf_dir/export")"
  fi

  # verify-full: refused with a CA that did not sign the server's
  # certificate, forwarded with the one that did.
  conn="host=localhost port=$wf_port dbname=orvane_tls user=line1 sslmode=verify-full"
  cp "$wf_root/tls/other-ca.crt" "$pgdir/root.crt"
  wf_cli "$wf_dir/tls-other" --journal --forward --json --journal-server "$conn"
  rc=$?
  cp "$wf_root/tls/ca.crt" "$pgdir/root.crt"
  wf_cli "$wf_dir/tls" --journal --forward --json --journal-server "$conn"
  local rc_ok=$?
  if [ "$rc" = 10 ] && [ "$rc_ok" = 0 ] && [ "$(wf_server_ids orvane_tls)" = "$ids" ]; then
    pass "forward: sslmode=verify-full with root.crt: refused (10) with another CA, every row with the server's"
  else
    fail "forward: verify-full ended $rc with another CA, $rc_ok with the server's: $(wf_tail "$wf_dir/tls-other") $(wf_tail "$wf_dir/tls")"
  fi
  rm -f "$pgdir/root.crt"
}

# --- Run by itself: a prefix of its own and the zip unpacked into it.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  cd "$(dirname "$0")/.." || exit 1
  HERE=$PWD
  . scripts/deps.sh
  . scripts/wine-prefix.sh
  orvane_ensure_packages "$ORVANE_WINDOWS_PACKAGES" || exit 1
  [ $# = 1 ] || { echo "usage: scripts/wine-forward.sh LINUX_BUILD_DIR" >&2; exit 64; }
  LINUX_BUILD=$(cd "$1" && pwd) || exit 64
  BUILD=$HERE/build/windows
  VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
  ZIP=$BUILD/dist/orvane-updater-$VERSION-win64.zip
  [ -n "$VERSION" ] && [ -f "$ZIP" ] || { echo "wine-forward: run scripts/windows.sh first (no $ZIP)" >&2; exit 1; }
  WORK=$BUILD/wine-forward
  rm -rf "$WORK"
  mkdir -p "$WORK"
  export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  failures=0
  named_skips=0
  pass() { echo "wine-tests: ok   $1"; }
  fail() { echo "wine-tests: FAIL $1" >&2; failures=$((failures + 1)); }
  trap 'timeout 20 wineserver -k 2>/dev/null || true' EXIT
  orvane_wine_prefix wine-forward "$WORK" || exit 1
  unzip -q "$ZIP" -d "$WORK/zip"
  APP=$WORK/zip/orvane-updater-$VERSION-win64
fi

# The cluster goes on every path: before the caller's own exit handler, on
# an interruption too.
wf_prev_traps=$(trap -p EXIT INT TERM)
wf_prev_exit=$(trap -p EXIT)
wf_on_exit() {
  wf_cluster_stop
  if [ -n "$wf_prev_exit" ]; then
    eval "set -- $wf_prev_exit"
    eval "$3"
  fi
}
trap wf_on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wf_main || true
wf_cluster_stop
trap - EXIT INT TERM
eval "$wf_prev_traps"

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "wine-forward: $failures failed, $named_skips skipped as named"
  [ "$failures" = 0 ]
fi
