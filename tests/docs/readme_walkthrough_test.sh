#!/usr/bin/env bash
# The README's deploy walk-through runs as written: its code blocks, taken from the README itself
# with only the copy's path (/srv/copy) replaced by a scratch folder, run in order for a first
# deploy of the generated demo world and again for a content update of it (pak-worldgen
# --patch). After each deploy the copy passes `verify --strict` and holds exactly what the output
# folder serves.
# Usage: readme_walkthrough_test.sh <README.md>   (PAK_SLICER, PAK_WORLDGEN from CTest)
set -uo pipefail
readme=${1:?}
slicer=${PAK_SLICER:?}
worldgen=${PAK_WORLDGEN:?}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/deploy"
ln -s "$slicer" "$work/bin/pak-slicer"
copy="$work/srv-copy"

# The ```sh blocks of the section "A deploy, walked through", in order, as one script.
script=$(awk '
  /^## / { inside = ($0 == "## A deploy, walked through"); next }
  inside && /^```sh$/ { block = 1; next }
  inside && block && /^```$/ { block = 0; print ""; next }
  inside && block { print }
' "$readme")
[[ -n "$script" ]] || { echo "FAIL: no sh blocks in the README's walk-through" >&2; exit 1; }
for needed in "pak-slicer --eor-portal" "pak-slicer verify out" "up.lst" "gone.lst" "pak-slicer prune out"; do
  grep -qF -- "$needed" <<<"$script" || fail "the walk-through no longer holds '$needed'"
done
grep -qF /srv/copy <<<"$script" || fail "the walk-through names no /srv/copy"
script=${script//\/srv\/copy/$copy}
printf '%s\n' "$script" >"$work/walkthrough.sh"

# The DAT files under the names the walk-through uses, in the folder it runs in.
use_world() {
  local dat
  for dat in client_portal.dat client_cell_1.dat client_local_English.dat; do
    ln -sf "$1/$dat" "$work/deploy/$dat"
  done
}

# Runs the walk-through in the deploy folder, then checks the copy against the output folder.
deploy() {
  local what=$1 log="$work/log-$1"
  if ! (cd "$work/deploy" && PATH="$work/bin:$PATH" bash -euo pipefail "$work/walkthrough.sh") >"$log" 2>&1; then
    fail "$what: the walk-through failed:"
    cat "$log" >&2
    return
  fi
  local v
  v=$("$slicer" verify --strict "$copy")
  [[ $? -eq 0 ]] || fail "$what: verify --strict on the copy failed: $v"
  [[ "$v" == *" 0 errors, 0 warnings" ]] || fail "$what: verify on the copy: $v"
  # The copy holds what the folder serves: the same files and links, bookkeeping aside.
  local differ
  differ=$(diff -r --no-dereference -x '.pak-slicer.*' "$work/deploy/out" "$copy" 2>&1)
  [[ -z "$differ" ]] || fail "$what: the copy differs from the output folder: $(head -5 <<<"$differ")"
}

"$worldgen" --preset demo --output "$work/world" >/dev/null || { echo "FAIL: pak-worldgen failed" >&2; exit 1; }
"$worldgen" --preset demo --patch 1 --output "$work/world-patched" >/dev/null ||
  { echo "FAIL: pak-worldgen --patch failed" >&2; exit 1; }

use_world "$work/world"
deploy first
first_manifest=$(sha256sum <"$copy/manifest.json")

first_index="generations/$(sha256sum <"$copy/manifest.json" | cut -c1-32).json"
[[ -f "$copy/$first_index" ]] || fail "first: the copy holds no index of its generation"

use_world "$work/world-patched"
deploy update
# The update changed files and the upload list brought them; the first generation is retained, so
# a player who opened it reads on.
grep -qz . "$work/deploy/up.lst" || fail "update: the upload list is empty"
[[ "$(sha256sum <"$copy/manifest.json")" != "$first_manifest" ]] || fail "update: the copy still has the first manifest"
[[ -f "$copy/$first_index" ]] || fail "update: the first generation's index left the copy"
files_update=$(cd "$copy" && find . -type f | wc -l)

# The deploy after next: the first generation falls out of the default retention, and prune takes
# what only it reached away, its index first.
"$worldgen" --preset demo --seed 2 --output "$work/world-2" >/dev/null || fail "pak-worldgen --seed 2 failed"
use_world "$work/world-2"
deploy third
[[ -s "$work/deploy/gone.lst" ]] || fail "third: prune --dry-run listed nothing to remove"
[[ "$(head -zn1 "$work/deploy/gone.lst" | tr -d '\0')" == "$first_index" ]] ||
  fail "third: prune does not remove the first generation's index first"
[[ ! -e "$copy/$first_index" ]] || fail "third: the first generation's index is still in the copy"

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s); the walk-through as run: $work/walkthrough.sh" >&2
  exit 1
fi
echo "README walk-through: a first deploy, an update and a third deploy of the demo world, the copy verified clean ($files_update files after the update)"
