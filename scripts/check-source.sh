#!/usr/bin/env bash
# Source checks CI runs before the tests: no merge-conflict markers committed anywhere, and every
# C++ file formatted with the project's .clang-format by the pinned clang-format major version.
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

# The output folder's layout is spelled in one place, the store layer (src/store); the manifest
# format (src/manifest) names its own URL values. No other source spells a path of the folder.
if paths=$(git grep -nE '"(shards/|manifest/|manifest\.json"|boot\.qfa"|\.\./)' -- 'src/*.cpp' 'src/*.hpp' \
  ':!src/store/' ':!src/manifest/' | grep -v ':#include "'); then
  echo "check-source: paths of the output folder spelled outside src/store (use OutputLayout):" >&2
  echo "$paths" >&2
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
