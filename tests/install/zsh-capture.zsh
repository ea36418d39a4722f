#!/usr/bin/env zsh
# Drives zsh's completion non-interactively: an interactive zsh -f in a pseudo-terminal (zpty)
# with compinit and the completion folder on its fpath, compadd wrapped to print every candidate
# it is given, each command line typed followed by TAB (complete-word) and a key that prints an
# end marker. Prints "<case>" then the candidates, one per line, sorted, for each command line.
# Usage: zsh -f zsh-capture.zsh <folder holding _pak-slicer> <command line>...
zmodload zsh/zpty
fdir=$1
shift
zpty z zsh -f -i
zpty -w z "PROMPT= ; RPROMPT= ; fpath=($fdir \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' insert-tab false"
# Each candidate on a line of its own, the first too (it would otherwise follow the echoed
# command line). No comment inside: an interactive zsh does not take them.
zpty -w z 'compadd () {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi
  typeset -a __hits
  builtin compadd -A __hits "$@"
  (( $#__hits )) && print -rl -- "" "<hit>"${^__hits} > /dev/tty
  builtin compadd "$@"
}'
# ^T is no prefix of another key: zle runs it at once, without waiting KEYTIMEOUT for more.
zpty -w z 'finish () { print -r -- "<done>" > /dev/tty; }; zle -N finish; bindkey "^T" finish'
zpty -w z 'bindkey "^I" complete-word'
zpty -w z "print -r -- '<rea''dy>'"
# Each read waits for the shell; the test's timeout bounds the whole run.
out=""
while zpty -r z chunk; do
  out+=$chunk
  [[ $out == *'<ready>'* ]] && break
done
for line in "$@"; do
  print -r -- "<case>"
  zpty -n -w z "$line"$'\t'$'\x14'
  out=""
  while zpty -r z chunk; do
    out+=$chunk
    [[ $out == *'<done>'* ]] && break
  done
  print -r -- "$out" | tr -d '\r' | grep -a '^<hit>' | sed 's/^<hit>//' | sort -u
  zpty -n -w z $'\x15' # ^U: an empty line for the next case
done
zpty -d z
