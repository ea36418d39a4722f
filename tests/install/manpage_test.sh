#!/usr/bin/env bash
# The man page written from pak-slicer's --help renders with man(1) without warnings and shows
# every option of the program and of its subcommands, the version the program prints, and the
# subcommands' sections.
# Usage: manpage_test.sh <build folder>   (PAK_SLICER, PAK_DOCS from CTest)
set -uo pipefail
bin=${PAK_SLICER:?}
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
text=$(MANWIDTH=100 MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/manpage_test.$$")
warnings=$(cat "${TMPDIR:-/tmp}/manpage_test.$$")
rm -f "${TMPDIR:-/tmp}/manpage_test.$$"
[[ -z "$warnings" ]] || fail "man reports: $warnings"
# Hyphens and quotes may be typeset; compare plain ASCII.
text=$(sed -e 's/‐/-/g' -e 's/−/-/g' <<<"$text" | col -bx)

version=$("$bin" --version)
version=${version##* }
grep -qE "^PAK-SLICER\(1\) .*PAK-SLICER\(1\)$" <<<"$text" || fail "no PAK-SLICER(1) header"
tr -s ' \n' '  ' <<<"$text" | grep -qE " pak-slicer - bake game asset data " || fail "no NAME line"
grep -qE "pak-slicer $version" <<<"$text" || fail "version $version not shown"
for section in NAME SYNOPSIS DESCRIPTION SUBCOMMANDS "EXIT STATUS" ENVIRONMENT; do
  grep -qx "$section" <<<"$text" || fail "no $section section"
done
for cmd in "" verify prune; do
  # shellcheck disable=SC2086
  for o in $("$bin" $cmd --help | grep -E '^  -' | awk '{ print $1 }' | tr ',' '\n' | grep -E '^-'); do
    grep -qF -- "$o" <<<"$text" || fail "option $o of 'pak-slicer $cmd' is not in the page"
  done
  [[ -z "$cmd" ]] || grep -qE "^ +pak-slicer $cmd\$" <<<"$text" || fail "no section for $cmd"
done

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s); page: $page" >&2
  exit 1
fi
echo "man page: renders without warnings, every option present"
