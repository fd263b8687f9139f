#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests.
#   pg_fixture.sh start DIR   initialise and start a cluster in a new temporary folder, listening
#                             on 127.0.0.1 at a free port (and a Unix socket in that folder); write
#                             its libpq URI (role qvtest with a fresh password, allowed to create
#                             databases) into DIR/uri
#   pg_fixture.sh stop DIR    stop that server and remove its folder and DIR/uri
# Run as root, the server runs as the postgres user; otherwise as the calling user.
#
# The port stays this server's until the stop, also while a test has stopped the server for a
# while (tests/faults/pg_cluster.sh): it lies below the kernel's ephemeral range, so that no
# outgoing connection is given it, and it is reserved (a folder per port under
# $TMPDIR/qvtest-pg-ports) against every other fixture's server, of this run or of another one.
set -euo pipefail

die() {
  echo "pg_fixture: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: pg_fixture.sh start|stop DIR"
action=$1
state=$2

# Debian keeps the server programs in a versioned folder; take the newest one.
find_bindir() {
  local dir best=""
  while read -r dir; do
    [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && best=$dir
  done < <(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V)
  [ -n "$best" ] || die "no PostgreSQL server found (/usr/lib/postgresql/*/bin/initdb); install the postgresql package (./qv setup)"
  echo "$best"
}

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_reservations() {
  local dir="${TMPDIR:-/tmp}/qvtest-pg-ports"
  mkdir -p "$dir" && chmod 1777 "$dir" 2>/dev/null
  echo "$dir"
}

# The ports to pick from: below the ephemeral range (or above it when there is no room below).
port_range() {
  local low high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { low=32768; high=60999; }
  if [ "$low" -gt 11024 ]; then
    echo "10000 $((low - 1))"
  elif [ "$high" -lt 64511 ]; then
    echo "$((high + 1)) 65535"
  else
    echo "20000 59999"
  fi
}

# Reserves a free port for the server of $state (mkdir is atomic: one fixture gets each port) and
# prints it; the reservation names the server's folder $1.
reserve_port() {
  local data=$1 dir low high port attempt
  dir=$(port_reservations)
  read -r low high < <(port_range)
  for attempt in $(seq 1 200); do
    port=$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))
    if mkdir "$dir/$port" 2>/dev/null; then
      echo "$data" >"$dir/$port/server"
      echo "$dir/$port" >"$state/port-reservation"
      echo "$port"
      return 0
    fi
  done
  die "no free port to reserve under $dir"
}

release_port() {
  [ -f "$state/port-reservation" ] || return 0
  local reservation
  reservation=$(cat "$state/port-reservation")
  case "$reservation" in
    */qvtest-pg-ports/[0-9]*) rm -rf "$reservation" ;;
  esac
  rm -f "$state/port-reservation"
}

stop_server() {
  [ -f "$state/datadir" ] || return 0
  local data bindir
  data=$(cat "$state/datadir")
  bindir=$(cat "$state/bindir" 2>/dev/null || find_bindir)
  if [ -d "$data/pgdata" ]; then
    as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  case "$data" in
    */qv-pg.*) rm -rf "$data" ;;
  esac
  release_port
  rm -f "$state/datadir" "$state/bindir" "$state/uri"
}

start_server() {
  local bindir data port password attempt started=0
  bindir=$(find_bindir)
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    die "running as root, but there is no postgres user to run the server"
  fi
  mkdir -p "$state"
  stop_server  # a server left from an earlier run

  data=$(mktemp -d "${TMPDIR:-/tmp}/qv-pg.XXXXXX")
  chmod 755 "$data"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data"; fi
  echo "$data" >"$state/datadir"
  echo "$bindir" >"$state/bindir"

  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  as_server_user "$bindir/initdb" -D "$data/pgdata" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$data/initdb.log" 2>&1 ||
    { cat "$data/initdb.log" >&2; die "initdb failed"; }

  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    release_port  # a port some other program listens on
    port=$(reserve_port "$data") || exit 1
    if as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -l "$data/server.log" -w -t 30 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c unix_socket_directories=$data -c max_connections=200" \
      start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  if [ $started -ne 1 ]; then
    cat "$data/server.log" >&2 || true
    die "the server did not start (see the log above)"
  fi

  as_server_user "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -U postgres -d postgres \
    -c "CREATE ROLE qvtest LOGIN CREATEDB PASSWORD '$password'" \
    -c "CREATE DATABASE qvtest OWNER qvtest" >/dev/null ||
    die "could not create the test role and database"

  echo "postgresql://qvtest:$password@127.0.0.1:$port/qvtest" >"$state/uri.tmp"
  mv "$state/uri.tmp" "$state/uri"
  echo "pg_fixture: PostgreSQL $(basename "$(dirname "$bindir")") on 127.0.0.1:$port ($data)"
}

case "$action" in
  start) start_server ;;
  stop) stop_server ;;
  *) die "usage: pg_fixture.sh start|stop DIR" ;;
esac
