#!/usr/bin/env bash
# Builds the Debian package and checks it the way a user meets it, without touching the
# machine's own package database: lintian accepts it (no error, no warning), packing it again
# gives the same bytes, the package is unpacked into a scratch root, its metadata and
# dependencies are checked, the installed pak-slicer prints its version and bakes the demo world
# written by the built pak-worldgen, man renders the installed page and bash loads the installed
# completion.
# Usage: scripts/check-package.sh [build folder]   (default: build; CI runs it after make test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

make deb BUILD="$build" >/dev/null
shopt -s nullglob
debs=("$build"/packages/pak-slicer_*.deb)
[[ ${#debs[@]} -eq 1 ]] || { echo "check-package: expected one package in $build/packages, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
  echo "check-package: $*" >&2
  exit 1
}

# lintian, as a Debian archive would run it on upload: errors and warnings fail the check.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$root/lintian.log" 2>&1 ||
  { cat "$root/lintian.log" >&2; fail "lintian rejects $(basename "$deb")"; }
echo "check-package: lintian reports no error and no warning"
# Packing the same build again gives the same package (its file times come from the sources).
cp "$deb" "$root/first.deb"
(cd "$build" && cpack -G DEB >/dev/null)
cmp -s "$deb" "$root/first.deb" || fail "packing the same build twice gave different packages"

# Metadata: name, version, architecture.
field() { dpkg-deb --field "$deb" "$1"; }
[[ "$(field Package)" == pak-slicer ]] || fail "package name is '$(field Package)'"
[[ "$(field Version)" =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "version is '$(field Version)'"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] || fail "architecture is '$(field Architecture)'"
# Depends (written by dpkg-shlibdeps) names the package of every library the binary links, or a
# name that package provides (libspdlog1.10 provides libspdlog1.10-fmt9).
depends=$(field Depends)
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin/pak-slicer"
for soname in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
  # awk reads to the end: leaving early would end ldconfig by SIGPIPE, a failure under pipefail.
  path=$(ldconfig -p | awk -v name="$soname" '!found && $1 == name { print $NF; found = 1 }')
  [[ -n "$path" ]] || fail "the binary needs $soname, which this machine does not have"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null) ||
    fail "no package owns $path ($soname)"
  owner=${owner%%:*}
  names=("$owner")
  mapfile -t -O 1 names < <(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | awk '{ print $1 }')
  found=0
  for name in "${names[@]}"; do
    [[ -n "$name" && ",$depends," =~ [,|][[:space:]]*"$name"[[:space:]\(,|] ]] && found=1
  done
  [[ $found -eq 1 ]] || fail "Depends names neither $owner nor what it provides (for $soname): $depends"
done
# Every dependency is installable here (the same release the package was built on).
for dep in $(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }' | sort -u); do
  apt-cache show "$dep" >/dev/null 2>&1 || dpkg-query -W "$dep" >/dev/null 2>&1 ||
    fail "dependency $dep is not known to apt"
done

for f in usr/bin/pak-slicer usr/share/man/man1/pak-slicer.1.gz \
  usr/share/bash-completion/completions/pak-slicer usr/share/doc/pak-slicer/copyright \
  usr/share/doc/pak-slicer/changelog.Debian.gz usr/share/doc/pak-slicer/docs/command-line.md \
  usr/share/doc/pak-slicer/nginx-bake.conf \
  usr/share/pak-slicer/web/index.html usr/share/pak-slicer/web/page.js \
  usr/share/pak-slicer/web/pak-reader.js usr/share/pak-slicer/web/fzstd.js; do
  [[ -s "$root/$f" ]] || fail "the package has no $f"
done
# Every module the reader's entry and the page import.
for f in clients/web/lib/*.js clients/web/page/*.js; do
  [[ -s "$root/usr/share/pak-slicer/web/${f#clients/web/}" ]] || fail "the package has no usr/share/pak-slicer/web/${f#clients/web/}"
done
outside=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -vE '^\./(usr/.*)?$' || true)
[[ -z "$outside" ]] || fail "files outside /usr: $outside"

version=$("$bin" --version) || fail "installed pak-slicer --version failed"
echo "check-package: $(basename "$deb"): $version"
# The installed binary carries no debug sections (stripped by CPack).
sections=$(readelf -S "$bin")
[[ "$sections" != *.debug_info* ]] || fail "the installed binary is not stripped"

# A demo bake with the installed binary.
"$build/tools/worldgen/pak-worldgen" --preset demo --output "$root/world" --reuse >/dev/null
"$bin" --eor-portal "$root/world/client_portal.dat" --eor-cell "$root/world/client_cell_1.dat" \
  --eor-local "$root/world/client_local_English.dat" --output "$root/out" >"$root/bake.log" ||
  { cat "$root/bake.log" >&2; fail "the installed pak-slicer could not bake the demo world"; }
[[ -s "$root/out/manifest.json" && -s "$root/out/boot.qfa" ]] || fail "the bake wrote no manifest.json or boot.qfa"
"$bin" verify "$root/out" >"$root/verify.log" || { cat "$root/verify.log" >&2; fail "verify of the installed bake failed"; }
echo "check-package: installed pak-slicer baked the demo world: $(tail -1 "$root/bake.log")"

# man renders the installed page without warnings.
page=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/pak-slicer.1.gz" 2>"$root/man.err") ||
  fail "man -l failed: $(cat "$root/man.err")"
[[ ! -s "$root/man.err" ]] || fail "man reports: $(cat "$root/man.err")"
grep -q -- 'verify' <<<"$page" && grep -q -- '--output' <<<"$page" || fail "the installed page lacks verify or --output"

# The installed completion loads and completes the subcommands.
out=$(bash -c 'source "$1"; COMP_WORDS=(pak-slicer ve); COMP_CWORD=1; _pak_slicer; echo "${COMPREPLY[*]}"' \
  _ "$root/usr/share/bash-completion/completions/pak-slicer")
[[ "$out" == verify ]] || fail "the installed completion of 'pak-slicer ve' gave '$out'"
echo "check-package: man page and bash completion work from the package"
