#!/usr/bin/env bash
# The bash completion against the built binary, whose --help it reads: a
# table of command lines (the word being completed last) and the
# completions they must give, in a directory with a few files.
set -euo pipefail
script=$1
binary=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
touch -- "READ ME.txt" REST other --explained

# words being completed | the completions, one per "|"
cases=(
  "--ex|--explain"
  "--st|--strict"
  "--thr|--threads="
  "--he|--help"
  "--ver|--version"
  "-j 4 --ex|--explain"
  "-j|-j"
  "-j |"
  "--threads |"
  "--threads = |"
  "RE|READ ME.txt|REST"
  "--explain RE|READ ME.txt|REST"
  "-- --ex|--explained"
  "a.txt -- -|--explained"
  "nothing|"
)
failed=0
for case in "${cases[@]}"; do
  line=${case%%|*}
  want=${case#*|}
  got=$(bash -c '
    source "$1"; binary=$2; line=$3
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    COMP_WORDS=("$binary" "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _stackrun
    (IFS="|"; printf "%s" "${COMPREPLY[*]}")' completion "$script" "$binary" "$line")
  if [[ $got != "$want" ]]; then
    echo "stackrun $line<TAB>: got '$got', want '$want'"
    failed=1
  fi
done
# Every option its --help lists is offered.
all=$(bash -c 'source "$1"; COMP_WORDS=("$2" -); COMP_CWORD=1; _stackrun; printf "%s\n" "${COMPREPLY[@]}"' completion "$script" "$binary")
for option in --explain --strict --trace --list -j --threads= -h --help --version; do
  grep -qx -- "$option" <<<"$all" || { echo "stackrun -<TAB> lacks $option"; failed=1; }
done
[[ $(bash -c 'source "$1"; complete -p stackrun' completion "$script") == "complete -F _stackrun stackrun" ]] ||
  { echo "not registered for stackrun"; failed=1; }
((failed == 0)) && echo "completion: ok"
exit $failed
