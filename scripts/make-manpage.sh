#!/usr/bin/env bash
# Writes the man page of pak-slicer with help2man from the program's own --help and --version,
# with a section per subcommand from that subcommand's --help, compressed for installation.
# Usage: scripts/make-manpage.sh <pak-slicer binary> <output .1.gz> [<README.md>]
#
# The version line names the tool's family ("quillfen-tools 0.1.0"); the page is pak-slicer's, so
# help2man is given the program name with the version number the program printed.
set -euo pipefail
bin=$1
out=$2
command -v help2man >/dev/null || { echo "make-manpage: help2man is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

version_line=$("$bin" --version)
version=${version_line##* }
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "make-manpage: unexpected --version output: $version_line" >&2; exit 1; }
subs=$("$bin" --help | awk '/^[A-Za-z][A-Za-z ]*:$/ { s = $0; next } s == "Subcommands:" && /^  [a-z]/ { print $1 }')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# roff text of a help output shown as is: backslashes escaped, no line read as a request.
as_roff() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}

{
  echo '[SUBCOMMANDS]'
  for s in $subs; do
    echo ".SS \"pak-slicer $s\""
    # The description as running text, the usage and option lines as printed.
    "$bin" "$s" --help >"$work/help"
    sed -n '/^Usage:/q;p' "$work/help" | as_roff
    echo '.PP'
    echo '.nf'
    sed -n '/^Usage:/,$p' "$work/help" | as_roff
    echo '.fi'
  done
  cat <<'EOF_SECTIONS'
[EXIT STATUS]
.TP
.B 0
Success (also for help and version); for verify: no errors found (warnings allowed).
.TP
.B 1
The bake failed, with one line
.B Error: ...
on standard error; verify found errors or could not run; prune could not run.
.TP
.B 2
The command line was wrong; the error and a usage hint are on standard error.
[ENVIRONMENT]
.TP
.B PAK_SLICER_LOG
The log level filter for records on standard error
.RB ( warn ,
.BR info ,
.BR debug ,
or per target); unset, only errors are shown.
.TP
.B SOURCE_DATE_EPOCH
Seconds since 1970 (UTC) written as the generation time, for reproducible output.
[FILES]
.TP
.I /usr/share/pak\-slicer/web/
The browser reader (index.html, page.js, pak\-reader.js, fzstd.js, and the modules in lib/ and page/), to serve beside a bake.
[SEE ALSO]
The README of the pak\-slicer source tree describes the output folder, the exit statuses and the
browser reader in full.
EOF_SECTIONS
} >"$work/sections.h2m"

help2man --no-info --section=1 --locale=C.UTF-8 \
  --name="bake game asset data into content-addressed shards, catalogs and a boot pack for browsers" \
  --version-string="pak-slicer $version" --include="$work/sections.h2m" \
  --output="$work/pak-slicer.1" "$bin"
# The help holds UTF-8 text ("≈"): the coding line tells man's preprocessor so.
{
  echo "'\\\" -*- coding: UTF-8 -*-"
  cat "$work/pak-slicer.1"
} | gzip -9nc >"$out.tmp"
mv "$out.tmp" "$out"
