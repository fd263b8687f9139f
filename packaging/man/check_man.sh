#!/usr/bin/env bash
# The man page against the program (qvhub, qvhub-gui): every sub-command that `PROGRAM ...
# --help` lists has its own entry in the page's source (a line starting with *PROGRAM
# COMMAND*), and every option and argument that the command's --help names appears in that
# entry; the top-level options appear in the page. Then the page as rendered must draw no
# warning from man or groff.
# usage: check_man.sh PROGRAM SCD-SOURCE RENDERED-PAGE
set -uo pipefail
qvhub=$1 source=$2 page=$3
name=$(basename "$qvhub")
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
  awk -v name="*$name $1*" -v start="*$name " '
    index($0, start) == 1 { on = index($0, name) > 0 }
    on' "$source"
}

check_command() {
  local path=$1 help
  # shellcheck disable=SC2086
  if ! help=$("$qvhub" $path --help 2>&1); then
    problem "$name $path --help failed"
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
    local option
    for option in $names; do
      grep -qF -- "*$option*" "$source" || problem "the option $option of $name is not in the page"
    done
    return
  fi
  local entry
  entry=$(entry_of "$path")
  if [ -z "$entry" ]; then
    problem "'$name $path' has no entry in the page"
    return
  fi
  local option
  for option in $names; do
    case $option in
      --*) grep -qF -- "*$option*" <<<"$entry" ;;
      *) grep -qF -- "_${option}_" <<<"$entry" ;;
    esac || problem "'$name $path' names $option, which its entry in the page does not"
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
  echo "check_man: $problems problem(s) between $name --help and $source" >&2
  exit 1
fi
echo "check_man: the page covers every command and option of $name --help, and renders cleanly"
