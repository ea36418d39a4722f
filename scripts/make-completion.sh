#!/usr/bin/env bash
# Writes the bash completion of pak-slicer from the program's own --help and the --help of each
# of its subcommands, so the completion offers exactly the options the program has.
# Usage: scripts/make-completion.sh <pak-slicer binary> <output file>
#
# An option followed by a value name in the help takes a value; the value's completion follows
# its name: DIR completes folders, FILE/QFA/DAT complete file names, VERSION the schema numbers
# the help lists ("(1 or 2)"); any other value name completes nothing rather than guess.
set -euo pipefail
bin=$1
out=$2

# "name value-kind" per option of one help text (value-kind "-" for a flag), then
# "@sub name" per subcommand. A line of the form "  -x,--long VALUE..." is an option.
parse_help() {
  awk '
    /^[A-Za-z][A-Za-z ]*:$/ { section = $0; next }
    section == "Options:" && /^  -/ {
      n = split($1, names, ",")
      kind = "-"
      if (NF >= 2 && $2 ~ /^[A-Z][A-Z_0-9]*([:=].*)?$/) { kind = $2; sub(/[:=].*/, "", kind) }
      for (i = 1; i <= n; i++) print names[i], kind
      next
    }
    section == "Subcommands:" && /^  [a-z]/ { print "@sub", $1 }
  '
}

top_help=$("$bin" --help)
top=$(parse_help <<<"$top_help")
mapfile -t subs < <(awk '$1 == "@sub" { print $2 }' <<<"$top")
[[ ${#subs[@]} -gt 0 ]] || { echo "make-completion: no subcommands in $bin --help" >&2; exit 1; }
[[ -n "$(awk '$1 != "@sub"' <<<"$top")" ]] || { echo "make-completion: no options in $bin --help" >&2; exit 1; }
# Schema numbers listed in the help as "(1 or 2)" next to --manifest-version.
versions=$(grep -A3 -- '--manifest-version' <<<"$top_help" | grep -oE '\(([0-9]+ or )+[0-9]+\)' |
  head -1 | tr -d '()' | sed 's/ or / /g' || true)

# The bash for one help text: the words to offer, then a case on the previous word for the
# options that take a value.
emit_context() {
  local parsed=$1 indent=$2 words="" cases="" name kind action
  while read -r name kind; do
    [[ "$name" == "@sub" ]] && continue
    words+="${words:+ }$name"
    [[ "$kind" == "-" ]] && continue
    case "$kind" in
      DIR) action='_pak_slicer_files -d' ;;
      FILE | QFA | DAT) action='_pak_slicer_files -f' ;;
      VERSION) action="COMPREPLY=(\$(compgen -W '$versions' -- \"\$cur\"))" ;;
      *) action='COMPREPLY=()' ;;
    esac
    cases+="${indent}  $name) $action; return ;;"$'\n'
  done <<<"$parsed"
  printf '%scase "$prev" in\n%s%sesac\n' "$indent" "$cases" "$indent"
  printf '%sopts="%s"\n' "$indent" "$words"
}

{
  cat <<'HEAD'
# bash completion for pak-slicer and its subcommands.
# Written by scripts/make-completion.sh from the program's --help when pak-slicer is built; edit
# the program's options, not this file.

_pak_slicer_files() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen "$1" -- "$cur"))
}

_pak_slicer() {
  local cur prev opts sub="" i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--output=DIR": bash splits at "=", so the option is two words back.
  if [[ "$cur" == "=" ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    cur=""
  elif [[ "$prev" == "=" && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
HEAD
  printf '      %s)\n        sub=${COMP_WORDS[i]}\n        break\n        ;;\n' "$(IFS='|'; echo "${subs[*]}")"
  cat <<'MID'
    esac
  done
  case "$sub" in
MID
  printf '    "")\n'
  emit_context "$top" "      "
  printf '      opts+=" %s"\n' "${subs[*]}"
  printf '      ;;\n'
  for s in "${subs[@]}"; do
    printf '    %s)\n' "$s"
    emit_context "$("$bin" "$s" --help | parse_help)" "      "
    # A subcommand's operand is the output folder.
    printf '      if [[ "$cur" != -* ]]; then\n        _pak_slicer_files -d\n        return\n      fi\n'
    printf '      ;;\n'
  done
  cat <<'TAIL'
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _pak_slicer pak-slicer
TAIL
} >"$out.tmp"
bash -n "$out.tmp"
mv "$out.tmp" "$out"
