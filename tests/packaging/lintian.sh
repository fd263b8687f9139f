#!/usr/bin/env bash
# lintian on the packages that make_debs.sh made (their .changes: every package and -dbgsym): no
# warning may remain; the info tags that remain are printed (debian/*.lintian-overrides explain
# the two that are overridden). Exit 77 (skipped) without lintian.
# usage: lintian.sh OUT
set -uo pipefail
out=$1
if ! command -v lintian >/dev/null; then
  echo "lintian is missing (./qv setup installs it): skipped"
  exit 77
fi
lintian --fail-on warning --info --display-info --show-overrides "$out"/*.changes 2>&1 |
  grep -v 'running with root privileges'
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && echo "lintian: no error and no warning"
exit "$status"
