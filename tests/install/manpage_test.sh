#!/usr/bin/env bash
# The man page written from pak-slicer's --help renders with man(1) without warnings and shows
# every option of the program and of its subcommands, the version the program prints, the
# subcommands' sections, the exit statuses --help lists (word for word), the README's deploy
# walk-through as EXAMPLES, and FILES and SEE ALSO under the configured install prefix.
# Usage: manpage_test.sh <build folder>   (PAK_SLICER, PAK_DOCS from CTest)
set -uo pipefail
bin=${PAK_SLICER:?}
prefix=${PAK_PREFIX:?}
readme=${PAK_README:?}
page=${PAK_DOCS:?}/pak-slicer.1.gz
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

[[ -s "$page" ]] || { echo "FAIL: no man page at $page" >&2; exit 1; }
command -v man >/dev/null || { echo "man is not installed: skipped" >&2; exit 77; }
# man's formatter reports problems of the page (unknown requests, bad escapes) on stderr with
# --warnings; a page written from the help must give none.
text=$(MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings --nh -l "$page" 2>"${TMPDIR:-/tmp}/manpage_test.$$")
warnings=$(cat "${TMPDIR:-/tmp}/manpage_test.$$")
rm -f "${TMPDIR:-/tmp}/manpage_test.$$"
[[ -z "$warnings" ]] || fail "man reports: $warnings"
# Hyphens and quotes may be typeset; compare plain ASCII.
text=$(sed -e 's/‐/-/g' -e 's/−/-/g' <<<"$text" | col -bx)

version=$("$bin" --version)
version=${version##* }
grep -qE "^PAK-SLICER\(1\) .*PAK-SLICER\(1\)$" <<<"$text" || fail "no PAK-SLICER(1) header"
flat=$(tr -s ' \n' '  ' <<<"$text")
[[ "$flat" == *" pak-slicer - bake game asset data "* ]] || fail "no NAME line"
grep -qE "pak-slicer $version" <<<"$text" || fail "version $version not shown"
for section in NAME SYNOPSIS DESCRIPTION SUBCOMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no $section section"
done
for cmd in "" verify prune; do
  # shellcheck disable=SC2086
  for o in $("$bin" $cmd --help | grep -E '^  -' | awk '{ print $1 }' | tr ',' '\n' | grep -E '^-'); do
    grep -qF -- "$o" <<<"$text" || fail "option $o of 'pak-slicer $cmd' is not in the page"
  done
  [[ -z "$cmd" ]] || grep -qE "^ +pak-slicer $cmd\$" <<<"$text" || fail "no section for $cmd"
done

# The text of one section, its lines joined with single spaces.
section_text() {
  awk -v s="$1" '/^[A-Z][A-Z ]*$/ { inside = ($0 == s); next } inside' <<<"$text" | tr -s ' \n' '  '
}
# Every status of --help's list, with its words, under EXIT STATUS (and nothing said twice).
statuses=$(section_text "EXIT STATUS")
listed=$("$bin" --help | sed -n '/^Exit status:$/,$p' | grep -E '^  [0-9]+  ')
[[ $(wc -l <<<"$listed") -eq 4 ]] || fail "--help lists the statuses: $listed"
while read -r status when; do
  grep -qF -- " $status $when" <<<" $statuses" || fail "EXIT STATUS lacks '$status $when' (has: $statuses)"
done <<<"$listed"
grep -q "Exit status" <<<"$(section_text DESCRIPTION)" && fail "the status list is in DESCRIPTION too"
# Every command of the README's walk-through, under EXAMPLES.
examples=$(section_text EXAMPLES)
commands=$(awk '/^## / { inside = ($0 == "## A deploy, walked through"); next }
  inside && /^```sh$/ { block = 1; next } inside && /^```$/ { block = 0; next } inside && block' "$readme")
[[ -n "$commands" ]] || fail "no walk-through in $readme"
while read -r command; do
  [[ -z "$command" ]] && continue
  grep -qF -- "$(tr -s ' ' <<<"$command")" <<<"$examples" || fail "EXAMPLES lacks '$command'"
done <<<"$commands"
# Installed files by the prefix.
files=$(section_text FILES)
for path in share/pak-slicer/web/ share/bash-completion/completions/pak-slicer \
  share/zsh/vendor-completions/_pak-slicer share/fish/vendor_completions.d/pak-slicer.fish share/doc/pak-slicer/; do
  grep -qF -- "$prefix/$path" <<<"$files" || fail "FILES lacks $prefix/$path (has: $files)"
done
[[ "$prefix" == /usr ]] || ! grep -qF -- " /usr/share/" <<<" $files" || fail "FILES names /usr/share under $prefix"
see_also=$(section_text "SEE ALSO")
for doc in "$prefix/share/doc/pak-slicer/" README.md docs/command-line.md docs/serving.md; do
  grep -qF -- "$doc" <<<"$see_also" || fail "SEE ALSO lacks $doc (has: $see_also)"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s); page: $page" >&2
  exit 1
fi
echo "man page: renders without warnings, every option present"
