#!/usr/bin/env bash
# The multi-host network of the network test, in network namespaces: a switch namespace holds a
# bridge, and every host (main server, backup server, N stations) is a namespace of its own with
# one veth port on that bridge. Nothing is made in the caller's own namespace.
#
#   netns.sh check PREFIX      exit 0 when namespaces, veth, bridges and nftables can be used here,
#                              77 (with the reason) when they cannot
#   netns.sh up PREFIX N       the network: PREFIX-sw (bridge), PREFIX-m 10.99.0.1, PREFIX-b
#                              10.99.0.2, PREFIX-s1..N 10.99.1.1..N (all /16)
#   netns.sh partition PREFIX [N]
#                              the bridge drops every packet between the main server and the
#                              stations, or station N alone (nftables, bridge family, in the
#                              switch namespace)
#   netns.sh heal PREFIX       removes the partition
#   netns.sh down PREFIX       ends the processes left in the namespaces and removes them all
#
# The main server's host keeps its TCP send buffers at 1 KiB: a station cut off from it then shows
# a full buffer after one undelivered message (instead of after a few hundred KiB), which is what
# the liveness probe looks for.
set -uo pipefail

readonly kSkip=77
readonly kMainIp=10.99.0.1
readonly kBackupIp=10.99.0.2
readonly kStationNet=10.99.1.0/24

die() {
  echo "netns.sh: $*" >&2
  exit 1
}

skip() {
  echo "netns.sh: SKIP: $*" >&2
  exit $kSkip
}

[ $# -ge 2 ] || die "usage: netns.sh check|up|partition|heal|down PREFIX [N]"
action=$1
prefix=$2
[[ "$prefix" =~ ^[a-z][a-z0-9]{1,11}$ ]] || die "PREFIX must be 2 to 12 lower-case letters or digits"

namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${prefix}-(sw|m|b|s[0-9]+|probe)$" || true
}

down() {
  local ns pid
  for ns in $(namespaces); do
    # Processes started in the namespace by the test (only those live there).
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  for ns in $(namespaces); do
    ip netns delete "$ns" 2>/dev/null || true
  done
  [ -z "$(namespaces)" ] || die "namespaces left over: $(namespaces | tr '\n' ' ')"
}

check() {
  command -v ip >/dev/null || skip "the ip command (iproute2) is not installed"
  command -v nft >/dev/null || skip "the nft command (nftables) is not installed"
  local probe="${prefix}-probe"
  ip netns delete "$probe" 2>/dev/null || true
  local why
  why=$(ip netns add "$probe" 2>&1) || skip "cannot create a network namespace (needs root or CAP_SYS_ADMIN): $why"
  if ! why=$(ip -n "$probe" link add br0 type bridge 2>&1 &&
    ip -n "$probe" link add v0 type veth peer name v1 2>&1 &&
    ip -n "$probe" link set v1 master br0 2>&1 &&
    ip netns exec "$probe" nft add table bridge qvcheck 2>&1); then
    ip netns delete "$probe" 2>/dev/null || true
    skip "cannot build a bridge with veth ports and nftables in a namespace: $why"
  fi
  ip netns delete "$probe" 2>/dev/null || true
}

# Host namespace $1 with address $2, its port p-$3 on the bridge.
add_host() {
  local ns="${prefix}-$1" ip=$2 port="p-$3"
  ip netns add "$ns" &&
    ip link add eth0 netns "$ns" type veth peer name "$port" netns "${prefix}-sw" &&
    ip -n "${prefix}-sw" link set "$port" master br0 up &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" addr add "$ip/16" dev eth0 &&
    ip -n "$ns" link set eth0 up
}

up() {
  local stations=$1 i
  [[ "$stations" =~ ^[0-9]+$ ]] && [ "$stations" -ge 1 ] && [ "$stations" -le 250 ] ||
    die "N must be 1 to 250"
  down
  {
    ip netns add "${prefix}-sw" &&
      ip -n "${prefix}-sw" link add br0 type bridge &&
      ip -n "${prefix}-sw" link set br0 up &&
      add_host m "$kMainIp" m &&
      add_host b "$kBackupIp" b &&
      ip netns exec "${prefix}-m" sysctl -q -w net.ipv4.tcp_wmem="1024 1024 1024"
  } || { down; die "could not build the servers' hosts"; }
  for ((i = 1; i <= stations; i++)); do
    add_host "s$i" "10.99.1.$i" "s$i" || { down; die "could not build station host $i"; }
  done
}

partition() {
  local cut_off=$kStationNet
  if [ $# -ge 1 ]; then
    [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 250 ] || die "N must be 1 to 250"
    cut_off=10.99.1.$1
  fi
  ip netns exec "${prefix}-sw" nft -f - <<EOF || die "could not make the partition"
table bridge qvpartition {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr $kMainIp ip daddr $cut_off drop
    ip saddr $cut_off ip daddr $kMainIp drop
  }
}
EOF
}

heal() {
  ip netns exec "${prefix}-sw" nft delete table bridge qvpartition || die "could not heal the partition"
}

case "$action" in
  check) check ;;
  up) [ $# -eq 3 ] || die "usage: netns.sh up PREFIX N"; up "$3" ;;
  partition) partition "${@:3}" ;;
  heal) heal ;;
  down) down ;;
  *) die "unknown action $action" ;;
esac
