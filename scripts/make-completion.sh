#!/usr/bin/env bash
# Writes the bash, zsh and fish completions of pak-slicer from one description of its command
# line: the program's own --help and the --help of each subcommand, read once into a table (one
# row per option: its names, its value, the options it excludes and needs, a short description).
# Each shell's file is rendered from that table, so the three offer exactly the options the
# program has, with the same rules.
# Usage: scripts/make-completion.sh <pak-slicer binary> <output folder>
#   writes pak-slicer.bash, _pak-slicer (zsh) and pak-slicer.fish into the folder.
#
# An option followed by a value name in the help takes a value; the value's completion follows
# its name: DIR completes folders, FILE any file, QFA and DAT the files of that extension (and
# folders to descend into), VERSION the schema numbers the help lists ("(1 or 2)"); any other
# value name completes nothing rather than guess. An option is offered only where it is valid:
# not once given, not beside an option that excludes it ("Excludes:" in the help), not before
# the options it needs ("Needs:"). The subcommands are offered as the first word only.
set -euo pipefail
bin=$1
outdir=$2

# One row per option of one help text, fields separated by the unit separator (0x1F: not
# whitespace, so that an empty field stays a field when read): names (space-separated), value name ("-"
# for a flag), excluded options, needed options, description (its first sentence). A row
# "@sub NAME DESCRIPTION" per subcommand. CLI11 writes an option as "  -x,--long VALUE
# [Excludes: ...] [Needs: ...]" then two or more spaces and the description, or the description
# alone on the next line when the first part is too long.
parse_help() {
  awk '
    function trim(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return s }
    function short(s) {
      s = trim(s); gsub(/`/, "", s); gsub(/\t/, " ", s)
      if (match(s, /\. /)) s = substr(s, 1, RSTART - 1)
      sub(/\.$/, "", s)
      # A line of a menu, not a paragraph.
      if (length(s) > 72) { s = substr(s, 1, 70); sub(/ [^ ]*$/, "", s); s = s "..." }
      return s
    }
    function emit(desc) {
      printf "%s\037%s\037%s\037%s\037%s\n", names, kind, excl, needs, short(desc)
      pending = 0
    }
    /^[A-Za-z][A-Za-z ]*:$/ { if (pending) emit(""); section = $0; next }
    pending { emit($0); next }
    section == "Options:" && /^  -/ {
      line = substr($0, 3)
      desc = ""
      if (match(line, /  +/)) { desc = substr(line, RSTART + RLENGTH); line = substr(line, 1, RSTART - 1) }
      n = split(line, tok, " ")
      split(tok[1], nm, ",")
      names = ""; for (i = 1; i in nm; i++) names = names (names == "" ? "" : " ") nm[i]
      delete nm
      kind = "-"; excl = ""; needs = ""; mode = ""
      for (i = 2; i <= n; i++) {
        if (tok[i] == "Excludes:") { mode = "x"; continue }
        if (tok[i] == "Needs:") { mode = "n"; continue }
        if (mode == "x") excl = excl (excl == "" ? "" : " ") tok[i]
        else if (mode == "n") needs = needs (needs == "" ? "" : " ") tok[i]
        else if (tok[i] ~ /^[A-Z][A-Z_0-9]*([:=].*)?$/) { kind = tok[i]; sub(/[:=].*/, "", kind) }
      }
      if (desc == "") pending = 1; else emit(desc)
      next
    }
    section == "Subcommands:" && /^  [a-z]/ {
      name = $1; line = $0; sub(/^  [a-z-]+ +/, "", line)
      printf "@sub\037%s\037%s\n", name, short(line)
    }
    END { if (pending) emit("") }
  '
}

top=$(parse_help < <("$bin" --help))
mapfile -t subs < <(awk -F'\037' '$1 == "@sub" { print $2 }' <<<"$top")
[[ ${#subs[@]} -gt 0 ]] || { echo "make-completion: no subcommands in $bin --help" >&2; exit 1; }
[[ -n "$(awk -F'\037' '$1 != "@sub"' <<<"$top")" ]] || { echo "make-completion: no options in $bin --help" >&2; exit 1; }
# Schema numbers listed in the help as "(1 or 2)" next to --manifest-version.
versions=$("$bin" --help | grep -A3 -- '--manifest-version' | grep -oE '\(([0-9]+ or )+[0-9]+\)' |
  head -1 | tr -d '()' | sed 's/ or / /g' || true)
# An excluded option stands for each of its names: "--null" excludes "-z" as well.
all_names() {
  awk -F'\037' -v OFS='\037' '
    { rows[NR] = $0; n = split($1, nm, " "); for (i = 1; i <= n; i++) full[nm[i]] = $1 }
    END {
      for (r = 1; r <= NR; r++) {
        split(rows[r], f, "\037")
        n = split(f[3], ex, " "); out = ""; delete seen
        for (i = 1; i <= n; i++) {
          m = split(ex[i] in full ? full[ex[i]] : ex[i], al, " ")
          for (j = 1; j <= m; j++) if (!(al[j] in seen)) { seen[al[j]] = 1; out = out (out == "" ? "" : " ") al[j] }
        }
        print f[1], f[2], out, f[4], f[5]
      }
    }'
}
declare -A ctx_rows
ctx_rows[@top]=$(awk -F'\037' '$1 != "@sub"' <<<"$top" | all_names)
for s in "${subs[@]}"; do ctx_rows[$s]=$(parse_help < <("$bin" "$s" --help) | all_names); done
sub_desc() { awk -F'\037' -v s="$1" '$1 == "@sub" && $2 == s { print $3 }' <<<"$top"; }

# The extension's letters in either case, as a glob: dat -> [dD][aA][tT].
either_case() {
  local ext=$1 out="" c
  for ((i = 0; i < ${#ext}; i++)); do
    c=${ext:i:1}
    out+="[${c,,}${c^^}]"
  done
  printf '%s' "$out"
}
# The extension a value name asks for, empty when none.
extension_of() {
  case "$1" in
    QFA) echo qfa ;;
    DAT) echo dat ;;
    *) echo "" ;;
  esac
}
# Single-quoted for bash and zsh: option names and argument definitions, which hold no single quote.
squote() { printf "'%s'" "${1//\'/}"; }
# Single-quoted for fish, where \' stands for a quote inside single quotes.
fish_quote() { printf "'%s'" "${1//\'/\\\'}"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# ---- bash ----
{
  cat <<'HEAD'
# bash completion for pak-slicer and its subcommands.
# Written by scripts/make-completion.sh from the program's --help when pak-slicer is built; edit
# the program's options, not this file.

# Completes the word being completed ($cur) as a folder (-d), any file (-f), or a file of the
# extension given as a case-blind glob, folders included to descend into.
_pak_slicer_files() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  case "$1" in
    -d) COMPREPLY=($(compgen -d -- "$cur")) ;;
    -f) COMPREPLY=($(compgen -f -- "$cur")) ;;
    *) COMPREPLY=($(compgen -f -X "!*.$1" -- "$cur") $(compgen -d -- "$cur")) ;;
  esac
}

# Adds the names $1 to opts unless one of them was given, one of the options $2 excludes was
# given, or one of the options $3 it needs was not.
_pak_slicer_offer() {
  local n
  for n in $1 $2; do [[ -n "${given[$n]-}" ]] && return; done
  for n in $3; do [[ -n "${given[$n]-}" ]] || return; done
  opts+=" $1"
}

_pak_slicer() {
  local cur prev opts="" sub="" i w
  local -A given=()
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
    w=${COMP_WORDS[i]}
    case "$w" in
HEAD
  printf '      %s)\n        [[ -z "$sub" && $i -eq 1 ]] && sub=$w\n        ;;\n' "$(IFS='|'; echo "${subs[*]}")"
  cat <<'MID'
      -*) given[${w%%=*}]=1 ;;
    esac
  done
  case "$sub" in
MID
  for ctx in @top "${subs[@]}"; do
    if [[ "$ctx" == @top ]]; then printf '    "")\n'; else printf '    %s)\n' "$ctx"; fi
    printf '      case "$prev" in\n'
    while IFS=$'\037' read -r names kind excl needs desc; do
      [[ -z "$names" || "$kind" == "-" ]] && continue
      ext=$(extension_of "$kind")
      case "$kind" in
        DIR) action='_pak_slicer_files -d' ;;
        FILE) action='_pak_slicer_files -f' ;;
        VERSION) action="COMPREPLY=(\$(compgen -W '$versions' -- \"\$cur\"))" ;;
        *) action='COMPREPLY=()' ;;
      esac
      [[ -n "$ext" ]] && action="_pak_slicer_files '$(either_case "$ext")'"
      printf '        %s) %s; return ;;\n' "${names// /|}" "$action"
    done <<<"${ctx_rows[$ctx]}"
    printf '      esac\n'
    if [[ "$ctx" != @top ]]; then
      # A subcommand's operand is the output folder.
      printf '      if [[ "$cur" != -* ]]; then\n        _pak_slicer_files -d\n        return\n      fi\n'
    fi
    while IFS=$'\037' read -r names kind excl needs desc; do
      [[ -z "$names" ]] && continue
      printf '      _pak_slicer_offer %s %s %s\n' "$(squote "$names")" "$(squote "$excl")" "$(squote "$needs")"
    done <<<"${ctx_rows[$ctx]}"
    if [[ "$ctx" == @top ]]; then
      printf '      [[ $COMP_CWORD -eq 1 ]] && opts+=" %s"\n' "${subs[*]}"
    fi
    printf '      ;;\n'
  done
  cat <<'TAIL'
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _pak_slicer pak-slicer
TAIL
} >"$tmp/pak-slicer.bash"
bash -n "$tmp/pak-slicer.bash"

# ---- zsh ----
# One _arguments definition per option: the options it excludes and, for a bake option, the
# subcommand position (a subcommand cannot follow a bake option); both names of a two-name option
# exclude each other; a long option that takes a value accepts "--name=value" too.
zsh_value() {  # <value name>
  local kind=$1 ext
  ext=$(extension_of "$kind")
  if [[ -n "$ext" ]]; then
    printf ':%s:_files -g "*.(#i)%s"' "$kind" "$ext"
    return
  fi
  case "$kind" in
    DIR) printf ':%s:_files -/' "$kind" ;;
    FILE) printf ':%s:_files' "$kind" ;;
    VERSION) printf ':%s:(%s)' "$kind" "$versions" ;;
    *) printf ':%s: ' "$kind" ;;
  esac
}
zsh_argdefs() {  # <context> <indent>: lines adding to the array "argdefs"
  local ctx=$1 indent=$2 names kind excl needs desc excludes name argdef all cond n
  while IFS=$'\037' read -r names kind excl needs desc; do
    [[ -z "$names" ]] && continue
    excludes="$names $excl"
    [[ "$ctx" == @top ]] && excludes+=" 1 *"
    case "$names" in -h* | *--help* | -V* | *--version*) excludes="- *" ;; esac
    for name in $names; do
      argdef="($excludes)$name"
      [[ "$kind" != "-" && "$name" == --* ]] && argdef+="="
      argdef+="[${desc//[\[\]:\']/}]"
      [[ "$kind" != "-" ]] && argdef+=$(zsh_value "$kind")
      cond=""
      for n in $needs; do cond+="${cond:+ && }(( \${words[(I)$n|$n=*]} ))"; done
      if [[ -n "$cond" ]]; then
        printf '%s%s && argdefs+=(%s)\n' "$indent" "$cond" "$(squote "$argdef")"
      else
        printf '%sargdefs+=(%s)\n' "$indent" "$(squote "$argdef")"
      fi
    done
  done <<<"${ctx_rows[$ctx]}"
}
{
  cat <<'HEAD'
#compdef pak-slicer
# zsh completion for pak-slicer and its subcommands.
# Written by scripts/make-completion.sh from the program's --help when pak-slicer is built; edit
# the program's options, not this file.

_pak-slicer() {
  local curcontext="$curcontext" state line ret=1
  local -a argdefs subcommands
  typeset -A opt_args
  case "${words[2]}" in
HEAD
  for s in "${subs[@]}"; do
    printf '    %s)\n' "$s"
    printf '      words=("${words[@]:1}")\n      (( CURRENT-- ))\n      curcontext="${curcontext%%:*:*}:pak-slicer-%s:"\n' "$s"
    zsh_argdefs "$s" "      "
    printf "      argdefs+=(':DIR:_files -/')\n"
    printf '      _arguments -s -S "${argdefs[@]}" && ret=0\n      return ret\n      ;;\n'
  done
  printf '  esac\n'
  zsh_argdefs @top "  "
  printf "  argdefs+=('(-)1: :->subcommand')\n"
  printf '  _arguments -s -S -C "${argdefs[@]}" && ret=0\n'
  printf '  if [[ $state == subcommand && CURRENT -eq 2 ]]; then\n'
  printf '    subcommands=(\n'
  for s in "${subs[@]}"; do
    d=$(sub_desc "$s")
    printf '      %s\n' "$(squote "$s:${d//:/}")"
  done
  printf '    )\n'
  printf "    _describe -t subcommands 'subcommand' subcommands && ret=0\n"
  printf '  fi\n  return ret\n}\n\n_pak-slicer "$@"\n'
} >"$tmp/_pak-slicer"
if command -v zsh >/dev/null; then zsh -n "$tmp/_pak-slicer"; fi

# ---- fish ----
fish_cond_seen() {  # <option names...>: a test whether one of them was given
  printf '__pak_slicer_given %s' "$*"
}
# Every name of an option that takes a value, in any context.
value_options=$(for ctx in "${!ctx_rows[@]}"; do
  awk -F'\037' '$2 != "-" { print $1 }' <<<"${ctx_rows[$ctx]}"
done | tr ' ' '\n' | sort -u | tr '\n' ' ')
{
  cat <<'HEAD'
# fish completion for pak-slicer and its subcommands.
# Written by scripts/make-completion.sh from the program's --help when pak-slicer is built; edit
# the program's options, not this file.

complete -c pak-slicer -f

# Whether one of the options named was given before the word being completed; an option whose
# value is being completed does not count, so that its value still completes.
function __pak_slicer_given
    set -l tokens (commandline -opc)
    set -e tokens[1]
    if set -q tokens[1]; and contains -- $tokens[-1] $__pak_slicer_value_options
        set -e tokens[-1]
    end
    for t in $tokens
        if contains -- (string replace -r '=.*' '' -- $t) $argv
            return 0
        end
    end
    return 1
end

# The folders (ending in /) and files starting with the word being completed (its "--name="
# dropped); with an extension, only the files of that extension, in either case.
function __pak_slicer_files
    set -l token (commandline -ct | string replace -r -- '^--[^=]*=' '')
    for f in $token*
        if test -d $f
            echo $f/
        else if test (count $argv) -eq 0; or string match -qi -- "*.$argv[1]" $f
            echo $f
        end
    end
end

function __pak_slicer_folders
    set -l token (commandline -ct | string replace -r -- '^--[^=]*=' '')
    for f in $token*
        test -d $f; and echo $f/
    end
end
HEAD
  printf 'set -g __pak_slicer_value_options %s\n' "$value_options"
  for s in "${subs[@]}"; do
    printf "complete -c pak-slicer -n 'test (count (commandline -opc)) -eq 1' -a %s -d %s\n" "$s" "$(fish_quote "$(sub_desc "$s")")"
  done
  for ctx in @top "${subs[@]}"; do
    if [[ "$ctx" == @top ]]; then
      where="not __fish_seen_subcommand_from ${subs[*]}"
    else
      where="__fish_seen_subcommand_from $ctx"
      printf "complete -c pak-slicer -n '%s' -a '(__pak_slicer_folders)'\n" "$where"
    fi
    while IFS=$'\037' read -r names kind excl needs desc; do
      [[ -z "$names" ]] && continue
      # shellcheck disable=SC2086
      cond="$where; and not $(fish_cond_seen $names $excl)"
      for n in $needs; do cond+="; and $(fish_cond_seen "$n")"; done
      line="complete -c pak-slicer -n '$cond'"
      for n in $names; do
        if [[ "$n" == --* ]]; then line+=" -l ${n#--}"; else line+=" -s ${n#-}"; fi
      done
      if [[ "$kind" != "-" ]]; then
        line+=" -x"  # the value completes as said below, and with nothing else
        ext=$(extension_of "$kind")
        if [[ -n "$ext" ]]; then
          line+=" -a '(__pak_slicer_files $ext)'"
        else
          case "$kind" in
            DIR) line+=" -a '(__pak_slicer_folders)'" ;;
            FILE) line+=" -a '(__pak_slicer_files)'" ;;
            VERSION) line+=" -a '$versions'" ;;
          esac
        fi
      fi
      line+=" -d $(fish_quote "$desc")"
      printf '%s\n' "$line"
    done <<<"${ctx_rows[$ctx]}"
  done
} >"$tmp/pak-slicer.fish"
if command -v fish >/dev/null; then fish --no-execute "$tmp/pak-slicer.fish"; fi

mkdir -p "$outdir"
for f in pak-slicer.bash _pak-slicer pak-slicer.fish; do mv "$tmp/$f" "$outdir/$f"; done
