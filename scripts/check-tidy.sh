#!/usr/bin/env bash
# clang-tidy-19 with the checked-in .clang-tidy over every source file of src/, from the compile
# commands of a configured build folder; any finding fails (WarningsAsErrors).
# Usage: scripts/check-tidy.sh [build folder] [file...]   (default: build, every src/ file)
# Settings: TIDY_JOBS (parallel files, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
command -v clang-tidy-19 >/dev/null ||
  { echo "check-tidy: clang-tidy-19 is missing (scripts/install-deps.sh lint installs it)" >&2; exit 1; }
[[ -f "$build/compile_commands.json" ]] ||
  { echo "check-tidy: no $build/compile_commands.json (configure the build folder first)" >&2; exit 1; }
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp')
fi
# The generated header (common/version.hpp) must exist before its includers are read.
cmake --build "$build" --target pak_common -j"${TIDY_JOBS:-$(nproc)}" >/dev/null
start=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n1 -P"${TIDY_JOBS:-$(nproc)}" clang-tidy-19 -p "$build" --quiet >"$log" 2>&1 || status=$?
# clang-tidy prints a count of the warnings it suppressed (system headers) on every file.
grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use .* to display errors from all non-system headers' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "check-tidy: findings in src/ (above); fix them or, for a check that is noise, say why in .clang-tidy" >&2
  exit 1
fi
echo "check-tidy: ${#files[@]} files clean in $((SECONDS - start)) s"
