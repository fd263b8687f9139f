#!/usr/bin/env bash
# promtool check rules / test rules on packaging/monitoring/, skipped (77) where Debian's
# prometheus package (which carries promtool) is not installed.
# usage: promtool.sh check|test MONITORING_DIR
set -euo pipefail
what=$1
dir=$2
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIP: promtool is not installed (Debian's prometheus package; ./qv setup test)"
  exit 77
fi
cd "$dir"
case "$what" in
  check) exec promtool check rules qvhub-alerts.yml ;;
  test) exec promtool test rules qvhub-alerts.test.yml ;;
  *) echo "usage: promtool.sh check|test DIR" >&2; exit 2 ;;
esac
