#!/usr/bin/env bash
# Stops, starts, kills or promotes, in place, a throwaway PostgreSQL server (or PgBouncer) that
# tests/db/pg_fixture.sh started in DIR, on the same port and with the same settings (the URI in
# DIR/uri stays valid; the port stays reserved for it while it is down, see pg_fixture.sh).
#   pg_cluster.sh stop DIR     it stops (fast shutdown: its connections are cut)
#   pg_cluster.sh start DIR    it runs again
#   pg_cluster.sh kill DIR     every process of it is killed at once (SIGKILL), as a crash would
#   pg_cluster.sh promote DIR  a standby (pg_fixture.sh standby) becomes a primary; returns once
#                              it takes writes
set -euo pipefail

die() {
  echo "pg_cluster: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: pg_cluster.sh stop|start|kill|promote DIR"
action=$1
state=$2
[ -f "$state/datadir" ] && [ -f "$state/bindir" ] && [ -f "$state/uri" ] ||
  die "no server of pg_fixture.sh in $state"
data=$(cat "$state/datadir")
bindir=$(cat "$state/bindir")
kind=$(cat "$state/kind" 2>/dev/null || echo server)
port=$(sed -E 's#.*:([0-9]+)/[^/]*$#\1#' "$state/uri")
[[ "$port" =~ ^[0-9]+$ ]] || die "no port in $state/uri"

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# Waits until nothing listens on the port any more (the processes have gone).
wait_port_free() {
  local attempt
  for attempt in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 0
    sleep 0.05
  done
  die "something still listens on 127.0.0.1:$port"
}

bouncer_pid() {
  local pid
  pid=$(cat "$data/pgbouncer.pid" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || die "no pgbouncer runs for $state"
  echo "$pid"
}

postmaster_pid() {
  local pid
  pid=$(head -1 "$data/pgdata/postmaster.pid" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || die "no server runs for $state"
  echo "$pid"
}

start() {
  if [ "$kind" = bouncer ]; then
    rm -f "$data/pgbouncer.pid"
    as_server_user "$bindir" -d -q "$data/pgbouncer.ini" ||
      { tail -20 "$data/pgbouncer.log" >&2 || true; die "pgbouncer did not start again"; }
    local attempt
    for attempt in $(seq 1 100); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      sleep 0.05
    done
    die "pgbouncer does not listen again"
  fi
  # The settings of pg_fixture.sh's start.
  local options
  options=$(cat "$state/options" 2>/dev/null ||
    echo "-c listen_addresses=127.0.0.1 -c port=$port -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c unix_socket_directories=$data -c max_connections=200")
  as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -l "$data/server.log" -w -t 30 \
    -o "$options" start >/dev/null || { tail -20 "$data/server.log" >&2 || true; die "the server did not start again"; }
}

case "$action" in
  stop)
    if [ "$kind" = bouncer ]; then
      kill -TERM "$(bouncer_pid)"
      wait_port_free
    else
      as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -m fast -w -t 30 stop >/dev/null
    fi
    ;;
  start) start ;;
  kill)
    if [ "$kind" = bouncer ]; then
      kill -KILL "$(bouncer_pid)"
    else
      # The postmaster and each of its children, by their process ids.
      pid=$(postmaster_pid)
      # shellcheck disable=SC2046
      kill -KILL "$pid" $(pgrep -P "$pid" || true) 2>/dev/null || true
    fi
    wait_port_free
    ;;
  promote)
    [ "$kind" = server ] || die "only a server is promoted"
    as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -w -t 30 promote >/dev/null ||
      die "the standby was not promoted"
    ;;
  *) die "usage: pg_cluster.sh stop|start|kill|promote DIR" ;;
esac
