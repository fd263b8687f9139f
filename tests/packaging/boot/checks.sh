#!/bin/bash
# The checks in the booted root, run by its unit qv-checks.service (tests/packaging/
# booted_root.sh puts them there with OPERATIONS.md): install qvhub with apt and count what it
# pulls in, the state right after the install, the operations guide's first steps as written
# there, readiness and the status line, reload, the orderly stop, the watchdog's restart, a
# failed start's status line, the template unit, and removal and purge. The log goes to
# checks.log beside this script, "passed" or "failed" to result.
set -uo pipefail
dir=/root/qv
exec >"$dir/checks.log" 2>&1
failures=0
checks=0

ok() {
  checks=$((checks + 1))
  echo "ok: $*"
}
bad() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}
# expect WHAT GOT WANTED
expect() {
  if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: '$2', wanted '$3'"; fi
}
prop() { systemctl show -P "$2" "$1"; }
# waits up to SECONDS for COMMAND... to succeed
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
status_is() { [ "$(prop "$1" StatusText)" = "$2" ]; }
# The code block (```sh) that follows a heading line of the operations guide.
guide_block() {
  awk -v heading="$1" '$0 == heading { found = 1; next }
    found && /^```sh$/ { on = 1; next } on && /^```$/ { exit } on' "$dir/OPERATIONS.md"
}
finish() {
  echo "--- $checks checks passed, $failures failed"
  if [ "$failures" -eq 0 ]; then echo passed >"$dir/result"; else echo failed >"$dir/result"; fi
  [ "$failures" -eq 0 ]
  exit
}

# ---- the install: what apt-get install qvhub pulls into this minimal root (no Qt).
install_log=$(apt-get install -y qvhub 2>&1)
if [ $? -ne 0 ]; then
  echo "$install_log"
  bad "apt-get install qvhub failed"
  finish
fi
new=$(awk '/^The following NEW packages will be installed:/ { on = 1; next }
  on && /^[^ ]/ { exit } on' <<<"$install_log" | xargs)
count=$(sed -n -E 's/^[0-9]+ upgraded, ([0-9]+) newly installed.*/\1/p' <<<"$install_log")
echo "apt-get install qvhub pulled $count packages into the minimal root: $new"
echo "$count" >"$dir/package-count"
if grep -qiE 'qt|x11|mesa|libgl|icu' <<<"$new"; then bad "the headless qvhub pulls in a GUI stack: $new"; else ok "no Qt, X11, Mesa or ICU among them"; fi

# ---- right after the install, before any unit ran.
expect "the service user's home" "$(getent passwd qvhub | cut -d: -f6)" /var/lib/qvelsocketctrl
for folder in /var/lib/qvelsocketctrl /var/log/qvelsocketctrl; do
  expect "$folder right after the install" "$(stat -c '%U:%G %a' "$folder" 2>&1)" "qvhub:qvhub 750"
done
expect "qvhub-server.service is not enabled" "$(systemctl is-enabled qvhub-server.service)" disabled
expect "qvhub-server.service has not started" "$(systemctl is-active qvhub-server.service)" inactive
expect "the log rotation" "$(head -n 1 /etc/logrotate.d/qvhub)" "/var/log/qvelsocketctrl/*.log {"
expect "qvhub gui without qvhub-gui" \
  "$(qvhub gui server 2>&1 | grep -c 'the package qvhub-gui installs')" 1

# ---- the guide's first steps, as written there: the settings as the service's user, then the
# units (the guide's addresses are this root's own).
ip addr add 192.168.1.20/32 dev lo && ip addr add 192.168.1.40/32 dev lo
helper=$(grep -m1 '^as_station() {' "$dir/OPERATIONS.md")
server_steps=$(guide_block "### A main and a backup server")
client_steps=$(guide_block "### Client stations")
if [ -z "$helper" ] || [ -z "$server_steps" ] || [ -z "$client_steps" ]; then
  bad "the guide's first steps are not where they were (as_station, the server and client blocks)"
  finish
fi
echo "--- the server's steps:"
echo "$server_steps"
server_out=$(bash -c "set -e; $helper
$server_steps" 2>&1)
server_status=$?
echo "$server_out"
expect "the server's steps ran" "$server_status" 0
wanted=$(grep -o 'Status: ".*"' <<<"$server_steps")
expect "systemctl status shows the guide's status line" \
  "$(grep -o 'Status: ".*"' <<<"$server_out")" "$wanted"
expect "qvhub-server.service is ready" \
  "$(prop qvhub-server.service ActiveState)/$(prop qvhub-server.service SubState)" active/running

echo "--- the client's steps:"
echo "$client_steps"
client_out=$(bash -c "set -e; $helper
$client_steps" 2>&1)
client_status=$?
echo "$client_out"
expect "the client's steps ran" "$client_status" 0
expect "qvhub-client@1.service (the template) is ready" \
  "$(prop qvhub-client@1.service ActiveState)" active
expect "the client's status line" "$(prop qvhub-client@1.service StatusText)" \
  "linked to the main server only"
if wait_for 10 status_is qvhub-server.service "listening on 192.168.1.20:5000, 1 station linked"; then
  ok "the server's status line counts the client"
else
  bad "the server's status line: '$(prop qvhub-server.service StatusText)'"
fi
expect "qvhub status as the service's user" \
  "$(sudo -u qvhub QVEL_HOME=/var/lib/qvelsocketctrl qvhub status --json | grep -c '"role":"server"')" 1

# ---- reload: the same process restarts its role and is ready again. The server's restart
# releases its links, and a client does not link again by itself (unless told to: config
# reconnect); its own reload links it again.
pid=$(prop qvhub-server.service MainPID)
if systemctl reload qvhub-server.service; then ok "systemctl reload"; else bad "systemctl reload failed"; fi
expect "the same process after the reload" "$(prop qvhub-server.service MainPID)" "$pid"
expect "ready after the reload" "$(prop qvhub-server.service ActiveState)" active
if journalctl -q -u qvhub-server.service -o cat | grep -q '^Reloaded '; then ok "the journal has the reload"; else bad "no reload in the journal"; fi
if wait_for 5 status_is qvhub-server.service "listening on 192.168.1.20:5000, 0 stations linked"; then
  ok "the server's restarted role released its links"
else
  bad "the server after the reload: '$(prop qvhub-server.service StatusText)'"
fi
if wait_for 5 status_is qvhub-client@1.service "nothing linked"; then
  ok "the client's status line says it lost its link"
else
  bad "the client after the server's reload: '$(prop qvhub-client@1.service StatusText)'"
fi
systemctl reload qvhub-client@1.service || bad "systemctl reload qvhub-client@1 failed"
expect "the client's reload links it again" "$(prop qvhub-client@1.service StatusText)" \
  "linked to the main server only"
if wait_for 5 status_is qvhub-server.service "listening on 192.168.1.20:5000, 1 station linked"; then
  ok "the server counts the client again"
else
  bad "the server after the client's reload: '$(prop qvhub-server.service StatusText)'"
fi

# ---- the orderly stop: exit 0 well before the stop time-out, the server sees the link go.
stop_start=$SECONDS
systemctl stop qvhub-client@1.service
expect "the client stopped within 5 s" "$((SECONDS - stop_start < 5))" 1
expect "the client's stop" "$(prop qvhub-client@1.service Result) $(prop qvhub-client@1.service ExecMainCode) $(prop qvhub-client@1.service ExecMainStatus)" "success 1 0"
if wait_for 5 status_is qvhub-server.service "listening on 192.168.1.20:5000, 0 stations linked"; then
  ok "the server saw the client's link close"
else
  bad "the server after the client's stop: '$(prop qvhub-server.service StatusText)'"
fi

# ---- the watchdog: a loop that stops answering is killed and the station restarted.
mkdir -p /etc/systemd/system/qvhub-server.service.d
printf '[Service]\nWatchdogSec=2s\nTimeoutAbortSec=2s\n' \
  >/etc/systemd/system/qvhub-server.service.d/watchdog.conf
systemctl daemon-reload && systemctl restart qvhub-server.service
pid=$(prop qvhub-server.service MainPID)
restarts=$(prop qvhub-server.service NRestarts)
kill -STOP "$pid"
restarted() {
  [ "$(prop qvhub-server.service NRestarts)" -gt "$restarts" ] &&
    [ "$(prop qvhub-server.service MainPID)" != "$pid" ] &&
    [ "$(prop qvhub-server.service ActiveState)" = active ]
}
if wait_for 30 restarted; then ok "the watchdog restarted the station"; else bad "no restart by the watchdog ($(systemctl status --no-pager qvhub-server.service | head -5))"; fi
if journalctl -q -u qvhub-server.service -o cat | grep -q 'Watchdog timeout'; then ok "the journal names the watchdog"; else bad "no watchdog time-out in the journal"; fi
rm -r /etc/systemd/system/qvhub-server.service.d
systemctl daemon-reload

# ---- a start that fails: the status line says why, and the station comes back by itself.
systemctl stop qvhub-server.service
mkdir -p /root/occupant
qvhub --home /root/occupant config server --local-ip 192.168.1.20
qvhub --home /root/occupant server --service >/dev/null 2>&1 &
occupant=$!
wait_for 10 qvhub --home /root/occupant status || bad "the occupant did not start"
reason="cannot listen on 192.168.1.20:5000: Address already in use"
if systemctl start qvhub-server.service 2>/dev/null; then bad "the start on an address in use succeeded"; else ok "the start on an address in use fails"; fi
expect "the failed start's status line" "$(prop qvhub-server.service StatusText)" "$reason"
expect "systemctl status shows why" \
  "$(systemctl status --no-pager qvhub-server.service | grep -o 'Status: ".*"')" "Status: \"$reason\""
kill "$occupant"
wait "$occupant"
if wait_for 20 status_is qvhub-server.service "listening on 192.168.1.20:5000, 0 stations linked"; then
  ok "the station started again by itself once the address was free"
else
  bad "no restart after the failed start: '$(prop qvhub-server.service StatusText)'"
fi

# ---- removal stops every station; purge leaves nothing enabled; a reinstall enables nothing.
systemctl start qvhub-client@1.service
apt-get remove -y -qq qvhub >/dev/null 2>&1 || bad "apt-get remove qvhub failed"
expect "no station runs after the removal" "$(pidof qvhub)" ""
apt-get purge -y -qq qvhub >/dev/null 2>&1 || bad "apt-get purge qvhub failed"
expect "no unit is enabled after the purge" \
  "$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled -name '*qvhub*' | xargs)" ""
expect "the logs are gone with the purge" "$(ls -d /var/log/qvelsocketctrl 2>/dev/null)" ""
apt-get install -y -qq qvhub >/dev/null 2>&1 || bad "the reinstall failed"
expect "after a reinstall" \
  "$(systemctl is-enabled qvhub-server.service) $(systemctl is-enabled qvhub-client@1.service)" \
  "disabled disabled"
expect "no station runs after the reinstall" "$(pidof qvhub)" ""
finish
