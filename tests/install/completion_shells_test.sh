#!/usr/bin/env bash
# The completion of one shell (bash, zsh or fish), driven non-interactively through that shell's
# own completion machinery, against one table of cases that holds for all three: subcommands
# first, every option of --help, nothing given or excluded offered again, -z only beside
# --changes, and values by kind (.dat and .qfa files for the input options, folders for DIR,
# the schema numbers).
# Usage: completion_shells_test.sh <bash|zsh|fish>   (PAK_SLICER, PAK_DOCS from CTest)
set -uo pipefail
shell=${1:?}
bin=${PAK_SLICER:?}
docs=${PAK_DOCS:?}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v "$shell" >/dev/null || { echo "$shell is not installed (scripts/install-deps.sh installs it): skipped" >&2; exit 77; }
failures=0
fail() {
  echo "FAIL ($shell): $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/d"
: >"$work/a.dat"
: >"$work/C.DAT"
: >"$work/b.qfa"
: >"$work/notes.txt"
cd "$work" || exit 1

# The command lines, in the order of the expectations below; a line ending in a space completes
# an empty word.
lines=(
  "pak-slicer "
  "pak-slicer --"
  "pak-slicer --eor-portal p.dat --"
  "pak-slicer --input a.qfa --"
  "pak-slicer --changes l --"
  "pak-slicer -q --"
  "pak-slicer verify --"
  "pak-slicer verify --json --"
  "pak-slicer prune out -z --"
  "pak-slicer prune out --json --"
  "pak-slicer --eor-cell "
  "pak-slicer --input "
  "pak-slicer --output "
  "pak-slicer --changes "
  "pak-slicer verify "
  "pak-slicer --manifest-version "
)

# Prints "<case>" and the candidates of each line, one per line, a folder's trailing / dropped.
case "$shell" in
  bash)
    raw=$(
      # shellcheck source=/dev/null
      source "$docs/pak-slicer.bash" || exit 1
      for line in "${lines[@]}"; do
        echo "<case>"
        read -r -a COMP_WORDS <<<"$line"
        [[ "$line" == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        _pak_slicer pak-slicer "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}"
      done
    )
    ;;
  zsh)
    raw=$(timeout 60 zsh -f "$here/zsh-capture.zsh" "$docs" "${lines[@]}")
    ;;
  fish)
    raw=$(timeout 60 fish --no-config -c '
      source $argv[1]; or exit 1
      for line in $argv[2..]
        echo "<case>"
        complete -C"$line"
      end' "$docs/pak-slicer.fish" "${lines[@]}" | cut -f1)
    ;;
  *)
    echo "unknown shell $shell" >&2
    exit 2
    ;;
esac
declare -a got=()
n=-1
while IFS= read -r c; do
  if [[ "$c" == "<case>" ]]; then
    n=$((n + 1))
    got[n]=""
  elif [[ -n "$c" && $n -ge 0 ]]; then
    got[n]+="${c%/}"$'\n'
  fi
done <<<"$raw"
[[ $n -eq $((${#lines[@]} - 1)) ]] || { echo "FAIL ($shell): $((n + 1)) of ${#lines[@]} cases ran; output: $raw" >&2; exit 1; }

candidates_of() {  # <line>: the candidates, sorted
  local i
  for i in "${!lines[@]}"; do
    [[ "${lines[i]}" == "$1" ]] && { printf '%s' "${got[i]}" | sort; return; }
  done
  echo "no case '$1'" >&2
}
offers() {  # <line> <names...>
  local line=$1 c n
  c=$(candidates_of "$line")
  shift
  for n in "$@"; do
    grep -qxF -- "$n" <<<"$c" || fail "'$line': '$n' is not offered (offered: $(echo $c))"
  done
}
withholds() {  # <line> <names...>
  local line=$1 c n
  c=$(candidates_of "$line")
  shift
  for n in "$@"; do
    grep -qxF -- "$n" <<<"$c" && fail "'$line': offers '$n' (offered: $(echo $c))"
  done
}
exactly() {  # <line> <names...>
  local line=$1 c want
  c=$(candidates_of "$line" | tr '\n' ' ')
  shift
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [[ "$c" == "$want" ]] || fail "'$line': offers '$c', want '$want'"
}

# Every long option of a help text, read independently of the completion's generator.
long_options() { grep -E '^  -' | awk '{ print $1 }' | tr ',' '\n' | grep -E '^--' | sort -u; }
top=$("$bin" --help | long_options)
[[ $(wc -l <<<"$top") -ge 12 ]] || fail "--help lists only: $top"

offers "pak-slicer " verify prune
offers "pak-slicer --" $(grep -vxF -- --null <<<"$top")
withholds "pak-slicer --" --null
withholds "pak-slicer --eor-portal p.dat --" --eor-portal --input
offers "pak-slicer --eor-portal p.dat --" --eor-cell --eor-local --output --changes --json
withholds "pak-slicer --input a.qfa --" --input --eor-portal --eor-cell --eor-local
offers "pak-slicer --input a.qfa --" --output --boot-landblock
offers "pak-slicer --changes l --" --null
withholds "pak-slicer --changes l --" --changes
withholds "pak-slicer -q --" --quiet
offers "pak-slicer verify --" $("$bin" verify --help | long_options)
withholds "pak-slicer verify --" --output --input --eor-portal --changes --dry-run
withholds "pak-slicer verify --json --" --json
offers "pak-slicer verify --json --" --strict
withholds "pak-slicer prune out -z --" --json --null
offers "pak-slicer prune out -z --" --dry-run
withholds "pak-slicer prune out --json --" --json --null
exactly "pak-slicer --eor-cell " C.DAT a.dat d
exactly "pak-slicer --input " b.qfa d
exactly "pak-slicer --output " d
exactly "pak-slicer --changes " C.DAT a.dat b.qfa d notes.txt
exactly "pak-slicer verify " d
exactly "pak-slicer --manifest-version " 1 2

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "$shell completion: ${#lines[@]} command lines complete as expected"
