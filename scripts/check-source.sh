#!/usr/bin/env bash
# Source checks CI runs before the tests: no merge-conflict markers committed anywhere, output
# names and finding codes spelled only in their one home, and every C++ file formatted with the
# project's .clang-format by the pinned clang-format major version.
set -euo pipefail
cd "$(dirname "$0")/.."

# Formatting differs between clang-format releases: the version Debian 12 ships (the clang-format
# package of scripts/install-deps.sh) is the one the tree is formatted with.
clang_format_major=14
if ! version=$(clang-format --version 2>/dev/null); then
  echo "check-source: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
major=$(sed -nE 's/.*clang-format version ([0-9]+)\..*/\1/p' <<<"$version")
if [[ "$major" != "$clang_format_major" ]]; then
  echo "check-source: clang-format ${major:-of unknown version} found (\"$version\"), but the tree is formatted with clang-format $clang_format_major; install that version (Debian 12's clang-format package)" >&2
  exit 1
fi

status=0
if markers=$(git grep -nE '^(<<<<<<< |>>>>>>> |=======$)' -- . ':!*.png'); then
  echo "check-source: merge-conflict markers:" >&2
  echo "$markers" >&2
  status=1
fi

# The output folder's names are spelled in one place, the layout (src/store/output_layout.*),
# which builds and parses them; the manifest format (src/manifest) names its own URL values.
# No other program source spells one as a string literal: a name, a path below shards/ or
# manifest/, a link target, a file ending in .bin, the bookkeeping files. Prose that mentions a
# name inside a longer message, comments, tests and docs are not checked.
name_literal='"[^"]*(\.bin|manifest\.json|boot\.qfa)"|"(shards|manifest)/|"\.\./|"\.pak-slicer\.'
if names=$(git grep -nE "$name_literal" -- 'src/*.cpp' 'src/*.hpp' 'tools/*.cpp' 'tools/*.hpp' \
  ':!src/store/output_layout.hpp' ':!src/store/output_layout.cpp' ':!src/manifest/' |
  grep -vE '^[^:]+:[0-9]+:(#include "|[[:space:]]*//)'); then
  echo "check-source: output folder names spelled outside src/store/output_layout (use OutputLayout):" >&2
  echo "$names" >&2
  status=1
fi

# Finding codes are declared once, in the table of src/check/finding_code.cpp; code makes a finding
# from its FindingCode, never from the code's text.
table=src/check/finding_code.cpp
# Rows may wrap: the table is read as one line.
codes=$(tr '\n' ' ' <"$table" | grep -oE 'FindingCodeInfo\{[[:space:]]*[A-Za-z]+,[[:space:]]*"[a-z-]+"' |
  sed -E 's/.*"([a-z-]+)"$/\1/' | paste -sd'|' -)
if [[ -z "$codes" ]]; then
  echo "check-source: no finding codes found in $table (has the table's form changed?)" >&2
  status=1
elif literals=$(git grep -nE "\"($codes)\"" -- 'src/*.cpp' 'src/*.hpp' 'tools/*.cpp' 'tools/*.hpp' \
  ":!$table" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//'); then
  echo "check-source: finding codes spelled outside $table (use FindingCode):" >&2
  echo "$literals" >&2
  status=1
fi

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/check-source-format.$$; then
  echo "check-source: files not formatted with .clang-format (run clang-format -i on them):" >&2
  grep -oE '^[^ :]+\.(cpp|hpp):[0-9]+:' /tmp/check-source-format.$$ | cut -d: -f1 | sort -u >&2
  status=1
fi
rm -f /tmp/check-source-format.$$
exit $status
