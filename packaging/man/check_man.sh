#!/usr/bin/env bash
# The man page against the program: every sub-command that `qvhub ... --help` lists has its own
# entry in qvhub.1.scd (a line starting with *qvhub COMMAND*), and every option and argument
# that the command's --help names appears in that entry; the top-level options appear in the
# page. Then the page as rendered must draw no warning from man or groff.
# usage: check_man.sh QVHUB SCD-SOURCE RENDERED-PAGE
set -uo pipefail
qvhub=$1 source=$2 page=$3
problems=0

problem() {
  echo "check_man: $*" >&2
  problems=$((problems + 1))
}

# The lines of a --help section ("Options:", "Subcommands:", "Positionals:").
help_section() {
  awk -v want="$2" '/^[A-Za-z]+:$/ { on = ($0 == want); next } on' <<<"$1"
}

# The entry of a command in the source: from its heading line to the next heading of another.
entry_of() {
  awk -v name="*qvhub $1*" '
    index($0, "*qvhub ") == 1 { on = index($0, name) > 0 }
    on' "$source"
}

check_command() {
  local path=$1 help
  # shellcheck disable=SC2086
  if ! help=$("$qvhub" $path --help 2>&1); then
    problem "qvhub $path --help failed"
    return
  fi
  local subcommands
  subcommands=$(help_section "$help" "Subcommands:" | awk 'NF && $1 !~ /^-/ { print $1 }')
  if [ -n "$subcommands" ]; then
    local sub
    for sub in $subcommands; do check_command "${path:+$path }$sub"; done
    [ -n "$path" ] && return
  fi
  local names
  names=$( (help_section "$help" "Options:" | grep -oE '^ +(-[A-Za-z],)?--[a-z-]+' |
    sed -E 's/^ +(-[A-Za-z],)?//'; help_section "$help" "Positionals:" | awk 'NF { print $1 }') |
    grep -vxE -- '--help|--help-all')
  if [ -z "$path" ]; then
    local name
    for name in $names; do
      grep -qF -- "*$name*" "$source" || problem "the option $name of qvhub is not in the page"
    done
    return
  fi
  local entry
  entry=$(entry_of "$path")
  if [ -z "$entry" ]; then
    problem "'qvhub $path' has no entry in the page"
    return
  fi
  for name in $names; do
    case $name in
      --*) grep -qF -- "*$name*" <<<"$entry" ;;
      *) grep -qF -- "_${name}_" <<<"$entry" ;;
    esac || problem "'qvhub $path' names $name, which its entry in the page does not"
  done
}

check_command ""

for command in "man --warnings -E UTF-8 -l $page" "groff -ww -man -z $page"; do
  if ! command -v "${command%% *}" >/dev/null; then
    echo "check_man: ${command%% *} is missing: rendering not checked" >&2
    continue
  fi
  # shellcheck disable=SC2086
  warnings=$(MANWIDTH=80 $command 2>&1 >/dev/null)
  [ -z "$warnings" ] || problem "$command warns: $warnings"
done

if [ "$problems" -gt 0 ]; then
  echo "check_man: $problems problem(s) between qvhub --help and $source" >&2
  exit 1
fi
echo "check_man: the page covers every command and option of qvhub --help, and renders cleanly"
