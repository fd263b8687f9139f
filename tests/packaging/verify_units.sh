#!/usr/bin/env bash
# systemd-analyze verify on the installed units (the prefix's, whose ExecStart names a qvhub
# that exists), the template also as an instance. Any remark fails: verify reports unknown keys
# and bad values without failing itself. Exit 77 (skipped) without systemd-analyze.
# usage: verify_units.sh PREFIX
set -uo pipefail
prefix=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing: skipped"
  exit 77
fi
units=$prefix/lib/systemd/system
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$units/qvhub-client@.service" "$work/qvhub-client@1.service"
# Documentation=man:qvhub(1) is looked up with man: the prefix's page.
MANPATH="$prefix/share/man:" systemd-analyze verify "$units/qvhub-server.service" \
  "$units/qvhub-client@.service" "$work/qvhub-client@1.service" >"$work/out" 2>&1
status=$?
remarks=$(grep -v "running with root privileges" "$work/out")
if [ "$status" -ne 0 ] || [ -n "$remarks" ]; then
  echo "systemd-analyze verify (status $status):" >&2
  echo "$remarks" >&2
  exit 1
fi
echo "systemd-analyze verify: qvhub-server.service, qvhub-client@.service and qvhub-client@1.service pass"
