#!/usr/bin/env bash
# Stops and starts again, in place, a throwaway PostgreSQL server that tests/db/pg_fixture.sh
# started in DIR, on the same port and with the same settings (the URI in DIR/uri stays valid; the
# port stays reserved for it while it is down, see pg_fixture.sh).
#   pg_cluster.sh stop DIR    the server stops (fast shutdown: its connections are cut)
#   pg_cluster.sh start DIR   the server runs again
set -euo pipefail

die() {
  echo "pg_cluster: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: pg_cluster.sh stop|start DIR"
action=$1
state=$2
[ -f "$state/datadir" ] && [ -f "$state/bindir" ] && [ -f "$state/uri" ] ||
  die "no server of pg_fixture.sh in $state"
data=$(cat "$state/datadir")
bindir=$(cat "$state/bindir")
port=$(sed -E 's#.*:([0-9]+)/[^/]*$#\1#' "$state/uri")
[[ "$port" =~ ^[0-9]+$ ]] || die "no port in $state/uri"

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$action" in
  stop)
    as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -m fast -w -t 30 stop >/dev/null
    ;;
  start)
    # The settings of pg_fixture.sh's start.
    as_server_user "$bindir/pg_ctl" -D "$data/pgdata" -l "$data/server.log" -w -t 30 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c unix_socket_directories=$data -c max_connections=200" \
      start >/dev/null || { tail -20 "$data/server.log" >&2 || true; die "the server did not start again"; }
    ;;
  *) die "usage: pg_cluster.sh stop|start DIR" ;;
esac
