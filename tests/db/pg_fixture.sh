#!/usr/bin/env bash
# Throwaway PostgreSQL servers (and a PgBouncer in front of one) for the tests.
#   pg_fixture.sh start DIR   initialise and start a cluster in a new temporary folder, listening
#                             on 127.0.0.1 at a free port (and a Unix socket in that folder); write
#                             its libpq URI (role qvtest with a fresh password, allowed to create
#                             databases) into DIR/uri. With QV_PG_SYNCHRONOUS=1 its commits are
#                             durable (synchronous_commit on), as a primary's must be for a
#                             synchronous standby to hold every one of them.
#   pg_fixture.sh standby DIR PRIMARY
#                             a hot standby of the server started in PRIMARY (pg_basebackup -R,
#                             streaming), on a port of its own; the primary then waits for it at
#                             every commit (synchronous replication). DIR/uri names the standby
#                             with the primary's role and password.
#   pg_fixture.sh bouncer DIR URIFILE [POOLSIZE]
#                             a PgBouncer in transaction pooling mode in front of the server whose
#                             URI is in URIFILE (every database of it, the URI's role and
#                             password), with POOLSIZE server connections per database (default
#                             20); DIR/uri names it with that database
#   pg_fixture.sh stop DIR    stop what DIR holds and remove its folder and DIR/uri
# pg_cluster.sh stops, starts, kills and promotes them in place.
# Run as root, the servers run as the postgres user; otherwise as the calling user. Exit status 77
# (and a line saying what to install) when the programs are not there.
#
# The port stays this server's until the stop, also while a test has stopped the server for a
# while: it lies below the kernel's ephemeral range, so that no outgoing connection is given it,
# and it is reserved (a folder per port under $TMPDIR/qvtest-pg-ports) against every other
# fixture's server, of this run or of another one.
set -euo pipefail

die() {
  echo "pg_fixture: $*" >&2
  exit 1
}

missing() {
  echo "pg_fixture: $*" >&2
  exit 77
}

usage() {
  die "usage: pg_fixture.sh start DIR | standby DIR PRIMARY | bouncer DIR URIFILE [POOLSIZE] | stop DIR"
}

[ $# -ge 2 ] || usage
action=$1
state=$2

# Debian keeps the server programs in a versioned folder; take the newest one.
find_bindir() {
  local dir best=""
  while read -r dir; do
    [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && [ -x "$dir/pg_basebackup" ] && best=$dir
  done < <(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V)
  [ -n "$best" ] || missing "no PostgreSQL server found (/usr/lib/postgresql/*/bin/initdb); install the postgresql package (./qv setup)"
  echo "$best"
}

find_bouncer() {
  local program
  program=$(command -v pgbouncer 2>/dev/null || true)
  [ -n "$program" ] || [ ! -x /usr/sbin/pgbouncer ] || program=/usr/sbin/pgbouncer
  [ -n "$program" ] || missing "no pgbouncer found; install the pgbouncer package (./qv setup)"
  echo "$program"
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

# The server's settings (beyond its data folder) for pg_ctl -o; pg_cluster.sh starts it again
# with the same ones, kept in $state/options.
server_options() {
  local data=$1 port=$2 durability="-c synchronous_commit=off"
  if [ "${QV_PG_SYNCHRONOUS:-0}" = 1 ]; then durability=""; fi
  echo "-c listen_addresses=127.0.0.1 -c port=$port -c fsync=off $durability -c full_page_writes=off -c unix_socket_directories=$data -c max_connections=200"
}

# Starts the server of folder $1 on a reserved port (another one when that port turns out to be
# taken by some other program); prints the port.
start_on_a_port() {
  local data=$1 bindir=$2 port attempt options
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    release_port # a port some other program listens on
    port=$(reserve_port "$data") || exit 1
    options=$(server_options "$data" "$port")
    if as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -l "$data/server.log" -w -t 30 \
      -o "$options" start >/dev/null 2>&1; then
      echo "$options" >"$state/options"
      echo "$port"
      return 0
    fi
  done
  cat "$data/server.log" >&2 || true
  die "the server did not start (see the log above)"
}

new_folder() {
  local data
  data=$(mktemp -d "${TMPDIR:-/tmp}/qv-pg.XXXXXX")
  chmod 755 "$data"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data"; fi
  echo "$data"
}

stop_server() {
  [ -f "$state/datadir" ] || return 0
  local data bindir
  data=$(cat "$state/datadir")
  if [ "$(cat "$state/kind" 2>/dev/null || echo server)" = bouncer ]; then
    stop_bouncer "$data"
  elif [ -d "$data/pgdata" ]; then
    bindir=$(cat "$state/bindir" 2>/dev/null || find_bindir)
    as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  case "$data" in
    */qv-pg.*) rm -rf "$data" ;;
  esac
  release_port
  rm -f "$state/datadir" "$state/bindir" "$state/uri" "$state/options" "$state/kind"
}

stop_bouncer() {
  local data=$1 pid attempt
  pid=$(cat "$data/pgbouncer.pid" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for attempt in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

start_server() {
  local bindir data port password
  bindir=$(find_bindir)
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    die "running as root, but there is no postgres user to run the server"
  fi
  mkdir -p "$state"
  stop_server # a server left from an earlier run

  data=$(new_folder)
  echo "$data" >"$state/datadir"
  echo "$bindir" >"$state/bindir"
  echo server >"$state/kind"

  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  as_server_user "$bindir/initdb" -D "$data/pgdata" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$data/initdb.log" 2>&1 ||
    { cat "$data/initdb.log" >&2; die "initdb failed"; }
  port=$(start_on_a_port "$data" "$bindir")

  as_server_user "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -U postgres -d postgres \
    -c "CREATE ROLE qvtest LOGIN CREATEDB PASSWORD '$password'" \
    -c "CREATE DATABASE qvtest OWNER qvtest" >/dev/null ||
    die "could not create the test role and database"

  echo "postgresql://qvtest:$password@127.0.0.1:$port/qvtest" >"$state/uri.tmp"
  mv "$state/uri.tmp" "$state/uri"
  echo "pg_fixture: PostgreSQL $(basename "$(dirname "$bindir")") on 127.0.0.1:$port ($data)"
}

# The port of a URI "postgresql://user:password@host:port/db".
port_of() {
  sed -E 's#.*:([0-9]+)/[^/]*$#\1#' "$1"
}

start_standby() {
  local primary=$1 bindir data port primary_data primary_port sync attempt
  [ -f "$primary/datadir" ] && [ -f "$primary/uri" ] || die "no server of pg_fixture.sh in $primary"
  bindir=$(cat "$primary/bindir")
  primary_data=$(cat "$primary/datadir")
  primary_port=$(port_of "$primary/uri")
  mkdir -p "$state"
  stop_server

  data=$(new_folder)
  echo "$data" >"$state/datadir"
  echo "$bindir" >"$state/bindir"
  echo server >"$state/kind"
  # Through the primary's Unix socket as its superuser; -R leaves the standby's settings
  # (primary_conninfo and standby.signal) in the copy.
  as_server_user "$bindir/pg_basebackup" -h "$primary_data" -p "$primary_port" -U postgres \
    -D "$data/pgdata" -R -X stream -c fast >"$data/basebackup.log" 2>&1 ||
    { cat "$data/basebackup.log" >&2; die "pg_basebackup failed"; }
  port=$(start_on_a_port "$data" "$bindir")

  # Only the primary waits for a standby: a standby promoted later has none, so its commits
  # must not wait.
  as_server_user "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$primary_data" -p "$primary_port" \
    -U postgres -d postgres -c "ALTER SYSTEM SET synchronous_standby_names = '*'" \
    -c "SELECT pg_reload_conf()" >/dev/null || die "could not make the replication synchronous"
  for attempt in $(seq 1 300); do
    sync=$(as_server_user "$bindir/psql" -X -At -h "$primary_data" -p "$primary_port" -U postgres \
      -d postgres -c "SELECT sync_state FROM pg_stat_replication" 2>/dev/null || true)
    [ "$sync" = sync ] && break
    sleep 0.1
  done
  [ "$sync" = sync ] || die "the standby did not become the primary's synchronous standby"

  sed -E "s#:[0-9]+/([^/]*)\$#:$port/\\1#" "$primary/uri" >"$state/uri.tmp"
  mv "$state/uri.tmp" "$state/uri"
  echo "pg_fixture: a synchronous hot standby on 127.0.0.1:$port ($data)"
}

# Starts the PgBouncer of folder $1 (its settings written there) and waits until it answers.
run_bouncer() {
  local data=$1 program attempt
  program=$(cat "$state/bindir")
  rm -f "$data/pgbouncer.pid"
  as_server_user "$program" -d -q "$data/pgbouncer.ini" ||
    { tail -20 "$data/pgbouncer.log" >&2 || true; die "pgbouncer did not start"; }
  for attempt in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$(cat "$data/port")") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  tail -20 "$data/pgbouncer.log" >&2 || true
  die "pgbouncer does not listen on its port"
}

start_bouncer() {
  local uri_file=$1 pool=${2:-20} program data port user password server_port database
  program=$(find_bouncer)
  [ -f "$uri_file" ] || die "no server URI in $uri_file"
  [[ "$pool" =~ ^[1-9][0-9]*$ ]] || die "POOLSIZE must be a number above 0"
  # postgresql://USER:PASSWORD@127.0.0.1:PORT/DATABASE, as start writes it.
  IFS=' ' read -r user password server_port database < <(sed -E \
    's#^postgresql://([^:]+):([^@]+)@[^:]+:([0-9]+)/(.*)$#\1 \2 \3 \4#' "$uri_file")
  [[ "$server_port" =~ ^[0-9]+$ ]] || die "cannot read the URI in $uri_file"
  mkdir -p "$state"
  stop_server

  data=$(new_folder)
  echo "$data" >"$state/datadir"
  echo "$program" >"$state/bindir"
  echo bouncer >"$state/kind"
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    release_port
    port=$(reserve_port "$data") || exit 1
    echo "$port" >"$data/port"
    cat >"$data/pgbouncer.ini" <<EOT
[databases]
* = host=127.0.0.1 port=$server_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $data/userlist.txt
pool_mode = transaction
default_pool_size = $pool
max_client_conn = 500
server_login_retry = 1
logfile = $data/pgbouncer.log
pidfile = $data/pgbouncer.pid
EOT
    echo "\"$user\" \"$password\"" >"$data/userlist.txt"
    chmod 600 "$data/userlist.txt"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data/pgbouncer.ini" "$data/userlist.txt" "$data/port"; fi
    if (run_bouncer "$data") 2>"$data/start.err"; then
      echo "postgresql://$user:$password@127.0.0.1:$port/$database" >"$state/uri.tmp"
      mv "$state/uri.tmp" "$state/uri"
      echo "pg_fixture: PgBouncer in transaction mode on 127.0.0.1:$port, pool $pool, before 127.0.0.1:$server_port"
      return 0
    fi
  done
  cat "$data/start.err" >&2 || true
  die "pgbouncer did not start"
}

case "$action" in
  start) [ $# -eq 2 ] || usage; start_server ;;
  standby) [ $# -eq 3 ] || usage; start_standby "$3" ;;
  bouncer) [ $# -ge 3 ] && [ $# -le 4 ] || usage; start_bouncer "$3" "${4:-20}" ;;
  stop) [ $# -eq 2 ] || usage; stop_server ;;
  *) usage ;;
esac
