#!/usr/bin/env bash
# The bash completion against the built qvhub: sub-commands, options of the command typed so
# far, no guess for an option's value, folders for --home, files for a FILE argument; and
# against qvhub-gui when it is built.
# usage: completion_test.sh QVHUB COMPLETION-SCRIPT [QVHUB-GUI]
set -uo pipefail
qvhub=$1
# shellcheck disable=SC1090
source "$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/homes" && touch "$work/settings.txt"
failures=0

# expect "WANTED" WORD... : completes the last word of the line and compares.
expect() {
  local wanted=$1
  shift
  COMP_WORDS=("$qvhub" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qvhub
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$wanted" ]; then
    echo "completion of 'qvhub $*': '$got', wanted '$wanted'" >&2
    failures=$((failures + 1))
  fi
}

expect "config devices tls db backup restore demo server client status links watch ctl log gui" ""
expect "config" con
expect "show server client pacing load keepalive reconnect admission limits tls http" config ""
expect "admission" config adm
expect "new" tls ca ""
expect "fast" config pacing --profile f
expect "show server" --home /tmp config s
expect "--help --help-all --set --home --db --json --service --metrics --http" client --home /x --db y --set 1 --
expect "" server --metrics ""
expect "--help --help-all --client --json --timeout --home" watch --
expect "status send satrecv show setlocalip setclient" ctl --client 2 s
expect "" ctl --client ""
expect "" ctl send ""
expect "" ctl setlocalip --
expect "" server --db ""
expect "$work/homes" server --home "$work/ho"
expect "$work/settings.txt" config load "$work/se"
expect "list" devices --db sqlite:x l
expect "log-dir check" db ""
expect "$work/homes" backup "$work/ho"

if [ -n "${3:-}" ]; then
  qvhub=$3
  expect "server client" ""
  expect "--help --home --db --json --set" client --
  expect "" server --db ""
fi

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "completion: every case completes as expected"
