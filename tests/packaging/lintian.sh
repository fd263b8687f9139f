#!/usr/bin/env bash
# lintian on the packages that make_debs.sh made: no error may remain (warnings are shown).
# Exit 77 (skipped) without lintian.
# usage: lintian.sh OUT
set -uo pipefail
out=$1
if ! command -v lintian >/dev/null; then
  echo "lintian is missing (./qv setup installs it): skipped"
  exit 77
fi

lintian --fail-on error "$out"/*.deb
