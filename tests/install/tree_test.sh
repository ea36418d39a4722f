#!/usr/bin/env bash
# `cmake --install` into a scratch prefix lays out exactly the files a user gets, and the
# installed program runs from there.
# Usage: tree_test.sh <build folder>
set -uo pipefail
build=${1:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1 || {
  cat "$work/log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
}
source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
docs=$(cd "$source/docs" && ls -- *.md | sed 's|^|share/doc/pak-slicer/docs/|')
expected=$(sort <<EOF
bin/pak-slicer
share/bash-completion/completions/pak-slicer
share/doc/pak-slicer/README.md
share/doc/pak-slicer/bench/README.md
share/doc/pak-slicer/changelog.Debian.gz
share/doc/pak-slicer/changelog.gz
share/doc/pak-slicer/copyright
share/doc/pak-slicer/nginx-bake.conf
$docs
share/lintian/overrides/pak-slicer
share/fish/vendor_completions.d/pak-slicer.fish
share/man/man1/pak-slicer.1.gz
share/pak-slicer/web/fzstd.LICENSE
share/pak-slicer/web/fzstd.js
share/pak-slicer/web/index.html
share/pak-slicer/web/lib/archive.js
share/pak-slicer/web/lib/bake.js
share/pak-slicer/web/lib/calls.js
share/pak-slicer/web/lib/catalog.js
share/pak-slicer/web/lib/errors.js
share/pak-slicer/web/lib/format.js
share/pak-slicer/web/lib/generation.js
share/pak-slicer/web/lib/manifest.js
share/pak-slicer/web/lib/names.js
share/pak-slicer/web/lib/options.js
share/pak-slicer/web/lib/scheduler.js
share/pak-slicer/web/lib/zstd.js
share/pak-slicer/web/page.js
share/pak-slicer/web/page/charts.js
share/pak-slicer/web/page/findings.js
share/pak-slicer/web/page/generations.js
share/pak-slicer/web/page/view.js
share/pak-slicer/web/pak-reader.js
share/zsh/vendor-completions/_pak-slicer
EOF
)
got=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [[ "$got" != "$expected" ]]; then
  echo "FAIL: installed files differ:" >&2
  diff <(echo "$expected") <(echo "$got") >&2
  exit 1
fi
[[ -x "$prefix/bin/pak-slicer" ]] || { echo "FAIL: bin/pak-slicer is not executable" >&2; exit 1; }
out=$("$prefix/bin/pak-slicer" --version) || { echo "FAIL: installed --version failed" >&2; exit 1; }
[[ "$out" =~ ^[a-z-]+\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAIL: --version printed '$out'" >&2; exit 1; }
# The page's import map names ./fzstd.js; the installed module must be the decoder it expects.
grep -q '"fzstd": "./fzstd.js"' "$prefix/share/pak-slicer/web/index.html" || {
  echo "FAIL: index.html does not map fzstd to ./fzstd.js" >&2
  exit 1
}
grep -q 'export.*Decompress' "$prefix/share/pak-slicer/web/fzstd.js" || {
  echo "FAIL: fzstd.js does not export Decompress" >&2
  exit 1
}
# The installed man page names the files where this prefix put them.
page=$(zcat "$prefix/share/man/man1/pak-slicer.1.gz")
[[ "$page" == *"$(sed 's/-/\\-/g' <<<"$prefix")/share/pak\-slicer/web/"* ]] || {
  echo "FAIL: the installed man page does not name $prefix/share/pak-slicer/web/" >&2
  exit 1
}

# Every relative link of the installed docs reaches an installed file (CONTRIBUTING.md is for
# working on the source tree and is not installed; CHANGELOG.md is installed as changelog.gz).
doc="$prefix/share/doc/pak-slicer"
broken=""
while IFS= read -r md; do
  while IFS= read -r target; do
    file=${target%%#*}
    [[ -z "$file" || "$file" =~ ^[a-z]+: || "$file" == CONTRIBUTING.md ]] && continue
    [[ "$file" == CHANGELOG.md ]] && file=changelog.gz
    [[ -f "$(dirname "$md")/$file" ]] || broken+="  ${md#"$doc"/} -> $target"$'\n'
  done < <(grep -oE '\]\([^) ]+\)' "$md" | sed -E 's/^\]\((.*)\)$/\1/')
done < <(find "$doc" -name '*.md')
[[ -z "$broken" ]] || { echo "FAIL: links of the installed docs that reach no installed file:" >&2; echo -n "$broken" >&2; exit 1; }

# The Debian changelog: this version first, compressed without a name or time inside (gzip -n),
# so that the same sources give the same file.
changelog="$doc/changelog.Debian.gz"
version=${out##* }
head=$(gzip -dc "$changelog" | sed -n 1p) || { echo "FAIL: $changelog does not decompress" >&2; exit 1; }
[[ "$head" == "pak-slicer ($version-"* ]] || { echo "FAIL: the Debian changelog starts '$head', not version $version" >&2; exit 1; }
header=$(od -An -tx1 -N8 "$changelog" | tr -d ' \n')
[[ "$header" == 1f8b0800000000* ]] || { echo "FAIL: $changelog has a name or time in its gzip header ($header)" >&2; exit 1; }

echo "install tree: $(wc -l <<<"$got") files as expected, the docs' links resolve; $out runs from the prefix"
