# bash completion for qvhub and qvhub-gui: the sub-commands and options are read from the
# program's own --help, so that they always match the program being completed.

# The --help text of the sub-command path given.
_qvhub_help() {
  "$_qvhub_program" "$@" --help 2>/dev/null
}

# The names of a --help section: "Subcommands:" gives commands, "Options:" the long options,
# "Valued:" the long options that take a value.
_qvhub_names() {
  awk -v want="$2" '
    /^[A-Za-z]+:$/ { on = ($0 == "Options:" && want != "Subcommands:") || $0 == want; next }
    !on || !NF { next }
    want == "Subcommands:" { print $1; next }
    {
      for (i = 1; i <= NF; i++) if ($i ~ /^(-[A-Za-z],)?--/) {
        name = $i; sub(/^-[A-Za-z],/, "", name)
        if (want == "Options:" || $(i + 1) ~ /^[A-Z][A-Z0-9:-]*$/ && $(i + 1) != "REQUIRED") print name
        break
      }
    }' <<<"$1"
}

# The commands a running station takes (qvhub ctl COMMAND).
_qvhub_station_commands="status links metrics watch send broadcast vtr matrix satrecv probe show
  clear break release init setlocalip setclient quit"

_qvhub() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  _qvhub_program=${COMP_WORDS[0]}
  local path=() help valued i word command_words=0
  help=$(_qvhub_help) || return
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [ "${path[*]}" = ctl ] && [ "$command_words" -gt 0 ]; then
      ((command_words++))  # the station command's own words
      continue
    fi
    if [[ $word == -* ]]; then
      valued=$(_qvhub_names "$help" Valued:)
      if grep -qxF -- "$word" <<<"$valued"; then ((i++)); fi
      continue
    fi
    if grep -qxF -- "$word" <<<"$(_qvhub_names "$help" Subcommands:)"; then
      path+=("$word")
      help=$(_qvhub_help "${path[@]}") || return
    elif [ "${path[*]}" = ctl ]; then
      command_words=1
    fi
  done
  # qvhub ctl COMMAND: the station's command words, then nothing to guess.
  if [ "${path[*]}" = ctl ]; then
    [ "$command_words" -gt 0 ] && return
    if [[ $cur != -* ]] && ! grep -qxF -- "$prev" <<<"$(_qvhub_names "$help" Valued:)"; then
      mapfile -t COMPREPLY < <(compgen -W "$_qvhub_station_commands" -- "$cur")
      return
    fi
  fi
  if [ "$prev" = --home ]; then
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return
  fi
  if [ "$prev" = --profile ]; then
    mapfile -t COMPREPLY < <(compgen -W "described fast" -- "$cur")
    return
  fi
  # Any other option's value is the user's to type.
  grep -qxF -- "$prev" <<<"$(_qvhub_names "$help" Valued:)" && return
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_qvhub_names "$help" Options:)" -- "$cur")
    return
  fi
  local commands
  commands=$(_qvhub_names "$help" Subcommands:)
  if [ -n "$commands" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif grep -qE '^ +(FILE|DIR) ' <<<"$help"; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -F _qvhub qvhub qvhub-gui
