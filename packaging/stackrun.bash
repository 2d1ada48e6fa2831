# bash completion for stackrun: its options, as its own --help lists them,
# and file names (only file names after --).

_stackrun_options() {
  local line word
  "$1" --help 2>/dev/null | while IFS= read -r line; do
    [[ $line =~ ^[[:space:]]+(-[^[:space:]].*) ]] || continue
    line=${BASH_REMATCH[1]%%  *}  # the options, before their description
    for word in ${line//,/ }; do
      [[ $word == -* ]] && printf '%s\n' "${word%%=*}${word//[!=]/}"
    done
  done
}

_stackrun() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} i
  COMPREPLY=()
  case $prev in
    -j | --threads) return ;;  # a thread count
    =) [[ ${COMP_WORDS[COMP_CWORD - 2]} == --threads ]] && return ;;
  esac
  local options=1
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && options=0
  done
  if ((options)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_stackrun_options "${COMP_WORDS[0]}")" -- "$cur")
    # --threads= waits for its number.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _stackrun stackrun
