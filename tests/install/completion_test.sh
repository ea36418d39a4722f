#!/usr/bin/env bash
# The bash completion offers every option and subcommand the program's --help lists, in the
# right context, never one already given or excluded by one given, and completes option values
# and operands with the right kind of name (.qfa and .dat files for the input options).
# Usage: completion_test.sh <build folder>   (PAK_SLICER, PAK_DOCS from CTest)
set -uo pipefail
bin=${PAK_SLICER:?}
completion=${PAK_DOCS:?}/pak-slicer.bash
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shellcheck source=/dev/null
source "$completion" || { echo "FAIL: $completion does not load" >&2; exit 1; }
complete -p pak-slicer >/dev/null 2>&1 || fail "no completion registered for pak-slicer"

# Completes the command line given as words (the last one is the word being completed) and
# prints the candidates, one per line, sorted.
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _pak_slicer pak-slicer "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# Every option a help text lists, read independently of the completion's generator: the names
# at the start of each option line ("  -h,--help", "  --input QFA ...").
options_in_help() {
  grep -E '^  -' | awk '{ print $1 }' | tr ',' '\n' | grep -E '^-' | sort -u
}

expect_offers() {  # <what> <candidates> <expected words...>
  local what=$1 got=$2 w
  shift 2
  for w in "$@"; do
    grep -qxF -- "$w" <<<"$got" || fail "$what: '$w' is not offered (offered: $(echo $got))"
  done
}

# The bake's options and the subcommands, at the top level.
top_options=$("$bin" --help | options_in_help)
[[ $(wc -l <<<"$top_options") -ge 10 ]] || fail "--help lists only: $top_options"
got=$(candidates pak-slicer -)
# -z needs --changes: offered once --changes is there.
expect_offers "pak-slicer -" "$got" $(grep -vxE -- '-z|--null' <<<"$top_options")
grep -qxF -- -z <<<"$got" && fail "pak-slicer -: offers -z without --changes"
expect_offers "pak-slicer --changes l -" "$(candidates pak-slicer --changes l -)" -z --null
subs=$("$bin" --help | awk '/^Subcommands:$/ { s = 1; next } /^[^ ]/ { s = 0 } s && /^  [a-z]/ { print $1 }')
[[ "$(echo $subs)" == "verify prune" ]] || fail "subcommands in --help: '$(echo $subs)'"
expect_offers "pak-slicer ''" "$(candidates pak-slicer '')" $subs

# Each subcommand offers its own options and none of the bake's.
for s in $subs; do
  sub_options=$("$bin" "$s" --help | options_in_help)
  [[ -n "$sub_options" ]] || fail "$s --help lists no options"
  got=$(candidates pak-slicer "$s" -)
  expect_offers "pak-slicer $s -" "$got" $sub_options
  for o in --output --input --eor-portal --changes; do
    grep -qxF -- "$o" <<<"$got" && fail "pak-slicer $s -: offers the bake option $o"
  done
  # The operand after the subcommand's options is the output folder.
  got=$(candidates pak-slicer "$s" --help "")
  grep -qxF -- verify <<<"$got" && fail "pak-slicer $s --help '': offers the subcommand names"
done
got=$(candidates pak-slicer verify --json "")
grep -qxF -- --json <<<"$got" && fail "pak-slicer verify --json '': offers options for the operand"

# What was given, or is excluded by what was given, is not offered again; subcommands only first.
not_offered() {  # <words...> -- <names that must not be offered>
  local -a words=()
  while [[ $1 != -- ]]; do words+=("$1"); shift; done
  shift
  local got n
  got=$(candidates pak-slicer "${words[@]}" -)
  for n in "$@"; do
    grep -qxF -- "$n" <<<"$got" && fail "pak-slicer ${words[*]} -: offers $n"
  done
  [[ -n "$got" ]] || fail "pak-slicer ${words[*]} -: offers nothing"
}
not_offered --eor-portal p.dat -- --eor-portal --input verify prune
not_offered --input a.qfa -- --input --eor-portal --eor-cell --eor-local
not_offered --output=o -- --output
not_offered -q -- -q --quiet
not_offered prune out --json -- --json -z --null
not_offered prune out -z -- --json -z --null
expect_offers "pak-slicer --eor-portal p.dat -" "$(candidates pak-slicer --eor-portal p.dat -)" \
  --eor-cell --eor-local --output --json

# Option values: folders for DIR, files for FILE/QFA/DAT, the schema numbers for VERSION.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out-dir"
: >"$work/out-file.qfa"
: >"$work/out-world.dat"
: >"$work/OUT-CAPS.DAT"
cd "$work" || exit 1
[[ "$(candidates pak-slicer --output out)" == "out-dir" ]] ||
  fail "--output out: '$(candidates pak-slicer --output out)' (want only the folder)"
[[ "$(candidates pak-slicer --output = out)" == "out-dir" ]] ||
  fail "--output=out: '$(candidates pak-slicer --output = out)' (want only the folder)"
# Input options: folders to descend into and files of their own extension, in either case.
[[ "$(candidates pak-slicer --input out | tr '\n' ' ')" == "out-dir out-file.qfa " ]] ||
  fail "--input out: '$(candidates pak-slicer --input out | tr '\n' ' ')' (want the folder and the .qfa)"
[[ "$(candidates pak-slicer --eor-cell '' | tr '\n' ' ')" == "OUT-CAPS.DAT out-dir out-world.dat " ]] ||
  fail "--eor-cell '': '$(candidates pak-slicer --eor-cell '' | tr '\n' ' ')' (want the folder and the .dat files)"
[[ "$(candidates pak-slicer --changes out-f)" == "out-file.qfa" ]] ||
  fail "--changes out-f: '$(candidates pak-slicer --changes out-f)'"
[[ "$(candidates pak-slicer --manifest-version '' | tr '\n' ' ')" == "1 2 " ]] ||
  fail "--manifest-version: '$(candidates pak-slicer --manifest-version '' | tr '\n' ' ')' (want 1 2)"
[[ -z "$(candidates pak-slicer --boot-landblock '')" ]] ||
  fail "--boot-landblock: offers '$(candidates pak-slicer --boot-landblock '')'"
for s in $subs; do
  [[ "$(candidates pak-slicer "$s" out)" == "out-dir" ]] ||
    fail "$s out: '$(candidates pak-slicer "$s" out)' (want only the folder)"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s); completion file: $completion" >&2
  exit 1
fi
echo "completion: every option of pak-slicer, ${subs//$'\n'/, } offered; values complete by kind"
