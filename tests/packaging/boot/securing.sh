# shellcheck shell=bash disable=SC2154  # dir, helper and the check helpers are checks.sh's
# The operations guide's "Securing a network", tried as written there in the booted root, on the
# network its first steps made (sourced by checks.sh): admission, the CA and the certificates,
# TLS on the server and on a client station, an impostor of a module station and a station with
# another station's certificate refused and told of, the plain port turned off, and the firewall
# example loaded. This root is the main server and the machine that issues the certificates;
# the client station Studio 7 is a machine of its own, whose state directory is another folder
# mounted on /var/lib/qvelsocketctrl for its unit and its commands.
client_home=/srv/studio7/qvelsocketctrl
ca_dir=/root/network-ca
tapewright=a1111111-b222-c333-d444-e55555555555

admission_heading="### Admission: only known stations, from their own addresses"
tls_heading="### TLS on every link, step by step"
firewall_heading="### A firewall in front of the ports"
admission_steps=$(guide_block "$admission_heading")
ca_steps=$(guide_block "$tls_heading" 1)
server_tls_steps=$(guide_block "$tls_heading" 2)
client_tls_steps=$(guide_block "$tls_heading" 3)
plain_off_steps=$(guide_block "$tls_heading" 4)
firewall_rules=$(guide_block "$firewall_heading" 1 "")
firewall_steps=$(guide_block "$firewall_heading" 1 sh)
for block in admission_steps ca_steps server_tls_steps client_tls_steps plain_off_steps \
  firewall_rules firewall_steps; do
  if [ -z "${!block}" ]; then
    bad "the guide's securing steps are not where they were ($block)"
    return
  fi
done

# on_host HOST CODE: runs CODE on the server (this root as it is) or on the client station
# (its own state directory), in the folder the certificates were copied to once there is one.
on_host() {
  local folder=/root
  if [ -d "$ca_dir" ]; then folder=$ca_dir; fi
  if [ "$1" = client ]; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    (cd "$folder" && unshare --mount --propagation private bash -c \
      'mount --bind "$1" /var/lib/qvelsocketctrl && eval "$2"' bash "$client_home" "$2")
  else
    (cd "$folder" && bash -c "$2")
  fi
}
# guide_steps HOST TITLE STEPS: the guide's steps as written, with its as_station, on HOST;
# what they printed in steps_out.
guide_steps() {
  echo "--- $2 (at ${SECONDS}s):"
  echo "$3"
  steps_out=$(on_host "$1" "set -e; $helper
$3" 2>&1)
  local status=$?
  echo "$steps_out"
  expect "$2 ran" "$status" 0
}
# holds WHAT COMMAND...: a check that COMMAND succeeds; within SECONDS WHAT COMMAND...: that it
# does within SECONDS.
holds() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
within() {
  local seconds=$1 what=$2
  shift 2
  if wait_for "$seconds" "$@"; then ok "$what"; else bad "$what"; fi
}
as_server() { sudo -u qvhub QVEL_HOME=/var/lib/qvelsocketctrl qvhub "$@"; }
client_status() { prop qvhub-client@1.service StatusText; }
# The ports the server's status line names; the TLS steps and turning the plain port off change it.
server_ports="192.168.1.20:5000"
server_counts() { status_is qvhub-server.service "listening on $server_ports, $1 linked"; }
# The stations the server has registered, "ADDR NAME" each (one link: no JSON tool here).
registered_stations() {
  as_server links --json | grep -o '"addr":"[^"]*".*"strDeviceName":"[^"]*"' |
    sed -E 's/"addr":"([^"]*)".*"strDeviceName":"([^"]*)"/\1 \2/'
}
# refusals_are REASON N: the server counted N refusals for REASON.
refusals_are() {
  as_server ctl metrics | grep -qx "qvhub_refusals_total{reason=\"$1\"} $2"
}
# watched PATTERN: as_station watch on the server showed a line of PATTERN after its time.
watched() { grep -qE "^[0-9:.]+  $1" "$dir/watch.log"; }
journal_has() { journalctl -q -u qvhub-server.service -o cat | grep -qE "$1"; }
# A link to a port of this root that nobody listens on, from outside the stations' network:
# 1 refused, 124 unanswered.
link_from_elsewhere() {
  timeout 0.5 bash -c ': </dev/tcp/127.0.0.1/5001' 2>/dev/null
  echo $?
}
# stranger HOME: a client station of a machine of no one's (HOME its home, set 1) started, and
# stopped again once the server counted its refusal for REASON.
stranger() {
  local home=$1 reason=$2 pid
  qvhub --home "$home" client --set 1 --service >/dev/null 2>&1 &
  pid=$!
  within 10 "the server refused a station that claims to be Tapewright ($reason)" \
    refusals_are "$reason" 1
  kill "$pid"
  wait "$pid" 2>/dev/null
}

echo "--- securing a network (at ${SECONDS}s)"
# ---- the client station's machine: Studio 7 as the first steps set it up (its settings and the
# shared device table, which is one PostgreSQL database in a real network), started there.
ip addr add 192.168.1.41/32 dev lo && ip addr add 192.168.1.99/32 dev lo
systemctl stop qvhub-client@1.service
mkdir -p "$(dirname "$client_home")"
cp -a /var/lib/qvelsocketctrl "$client_home" && rm -rf "$client_home/run"
mkdir -p /etc/systemd/system/qvhub-client@1.service.d
printf '[Service]\nBindPaths=%s:/var/lib/qvelsocketctrl\n' "$client_home" \
  >/etc/systemd/system/qvhub-client@1.service.d/machine.conf
systemctl daemon-reload
systemctl start qvhub-client@1.service
expect "Studio 7 links from its own machine" "$(client_status)" "linked to the main server only"
expect "the server's status says that admission is open" \
  "$(as_server status | grep -c '^  admission open ')" 1

# ---- admission: bound, an identity in use refused, limits; the real station still answered.
guide_steps server "the admission steps" "$admission_steps"
expect "the sources in devices list" "$(grep -c $'\tStudio 7\t192.168.1.40$' <<<"$steps_out")" 1
within 5 "Studio 7 is admitted from its own address after its reload" server_counts "1 station"
expect "the server's status states the admission" \
  "$(as_server status | grep -c '^  admission bound (an identity in use: refuse)$')" 1
as_server watch >"$dir/watch.log" 2>&1 &
watcher=$!
watching() { as_server status --json | grep -q '"watchers":1'; }
within 5 "as_station watch watches the server" watching

# An impostor of the tape-deck module station, on the plain port from an address of its own.
mkdir -p /root/impostor
qvhub --home /root/impostor config client 1 --server-ip 192.168.1.20 \
  --back-server-ip 192.168.1.21 --client-ip 192.168.1.99 --name Tapewright
stranger /root/impostor source_not_allowed
holds "as_station watch shows the impostor's refusal as the guide does" \
  watched "refused: 192\.168\.1\.99:[0-9]+ as $tapewright \(source_not_allowed\): allowed: 192\.168\.1\.41$"
holds "the journal names the impostor's source" \
  journal_has "^qvhub: refused a station from 192\.168\.1\.99:[0-9]+ as $tapewright: source_not_allowed"
expect "only Studio 7 is registered, from its address" "$(registered_stations)" \
  "192.168.1.40 Studio 7"

# ---- TLS: the certificates, the server, the client station; another station's certificate.
guide_steps server "the certificates" "$ca_steps"
expect "the CA's key is its owner's alone" "$(stat -c %a "$ca_dir/ca.key")" 600
expect "tls show names Studio 7" "$(grep -c '^  identity name Studio 7$' <<<"$steps_out")" 1
guide_steps server "the server's TLS steps" "$server_tls_steps"
expect "the server's key in its state directory" \
  "$(stat -c '%U %a' /var/lib/qvelsocketctrl/main-server.key)" "qvhub 600"
tls_listening() { as_server status --json | grep -q '"tls":{[^}]*"listening":true'; }
holds "the server listens for TLS" tls_listening
# listened_ports: the station ports this root listens on.
listened_ports() { ss -Hltn 'sport = :5000 or sport = :5001' | awk '{ print $4 }' | sort | xargs; }
expect "TLS on port 5001, plain 5000 still on" "$(listened_ports)" \
  "192.168.1.20:5000 192.168.1.20:5001"
server_ports="192.168.1.20:5000 and 192.168.1.20:5001 (TLS)"
guide_steps client "the client station's TLS steps" "$client_tls_steps"
expect "Studio 7 links over TLS" "$(client_status)" "linked to the main server only"
within 5 "the server counts Studio 7 again" server_counts "1 station"
expect "Studio 7's link goes to the TLS port" "$(on_host client "$helper
as_station links --client 1 --json" | grep -o '"port":[0-9]*' | sort -u)" '"port":5001'
expect "Studio 7 is registered over TLS, from its address" "$(registered_stations)" \
  "192.168.1.40 Studio 7"

# A station with Studio 7's certificate and key that registers as Tapewright, from Tapewright's
# own address.
mkdir -p /root/thief
install -m 600 "$ca_dir/ca.pem" "$ca_dir/Studio_7.pem" "$ca_dir/Studio_7.key" /root/thief/
qvhub --home /root/thief config client 1 --server-ip 192.168.1.20 \
  --back-server-ip 192.168.1.21 --client-ip 192.168.1.41 --name Tapewright
qvhub --home /root/thief config tls --certificate /root/thief/Studio_7.pem \
  --key /root/thief/Studio_7.key --ca /root/thief/ca.pem --set 1 --use on >/dev/null
stranger /root/thief certificate_mismatch
holds "as_station watch shows the refusal of the station with another's certificate" \
  watched "refused: 192\.168\.1\.41:[0-9]+ as $tapewright \(certificate_mismatch\)"
expect "Studio 7 is still the only station" "$(registered_stations)" "192.168.1.40 Studio 7"

# ---- the plain port off: only TLS is listened on, and Studio 7 links again.
guide_steps server "turning the plain port off" "$plain_off_steps"
expect "the server listens on the TLS port alone" "$(listened_ports)" "192.168.1.20:5001"
server_ports="192.168.1.20:5001 (TLS)"
within 5 "the server's status names the TLS port alone" server_counts "1 station"
expect "Studio 7 links again over TLS" "$(client_status)" "linked to the main server only"

# ---- the firewall, with nftables from the root's apt cache (no one answers apt's question
# here): a link from elsewhere dropped instead of refused, a station's link still made.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/90no-one-at-the-console
printf '%s\n' "$firewall_rules" >"$ca_dir/qvhub.nft"
expect "without the firewall a link to a port nobody listens on is refused" \
  "$(link_from_elsewhere)" 1
guide_steps server "loading the firewall" "$firewall_steps"
expect "the rules in force" "$(grep -c 'tcp dport { 5000, 5001 } drop' <<<"$steps_out")" 1
expect "with the firewall a link from outside the stations' network goes unanswered" \
  "$(link_from_elsewhere)" 124
systemctl reload qvhub-client@1.service
expect "Studio 7 links through the firewall" "$(client_status)" "linked to the main server only"
within 5 "the server counts Studio 7 through the firewall" server_counts "1 station"
echo "--- the securing steps done (at ${SECONDS}s)"

# ---- this root as the remaining checks expect it.
kill "$watcher"
nft delete table inet qvhub
rm /etc/apt/apt.conf.d/90no-one-at-the-console
systemctl stop qvhub-client@1.service
rm -r /etc/systemd/system/qvhub-client@1.service.d
systemctl daemon-reload
