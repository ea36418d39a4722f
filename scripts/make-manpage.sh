#!/usr/bin/env bash
# Writes the man page of pak-slicer with help2man from the program's own --help and --version,
# with a section per subcommand from that subcommand's --help, compressed for installation. The
# EXIT STATUS section is the "Exit status:" list of --help (the program declares its statuses
# once); EXAMPLES is the README's deploy walk-through; FILES and SEE ALSO name the installed files
# under the install prefix.
# Usage: scripts/make-manpage.sh <pak-slicer binary> <output .1.gz> <README.md> <install prefix>
#
# The version line names the tool's family ("quillfen-tools 0.1.0"); the page is pak-slicer's, so
# help2man is given the program name with the version number the program printed.
set -euo pipefail
bin=$1
out=$2
readme=$3
prefix=${4%/}
command -v help2man >/dev/null || { echo "make-manpage: help2man is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

version_line=$("$bin" --version)
version=${version_line##* }
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "make-manpage: unexpected --version output: $version_line" >&2; exit 1; }
subs=$("$bin" --help | awk '/^[A-Za-z][A-Za-z ]*:$/ { s = $0; next } s == "Subcommands:" && /^  [a-z]/ { print $1 }')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# help2man reads the help through this wrapper: "Exit status:" becomes help2man's mark of a
# section of its own, "*Exit status*" (rendered EXIT STATUS), so the list lands there and not in
# the description.
mkdir "$work/bin"
cat >"$work/bin/pak-slicer" <<EOF_WRAPPER
#!/bin/sh
"$bin" "\$@" | sed 's/^Exit status:\$/*Exit status*/'
EOF_WRAPPER
chmod +x "$work/bin/pak-slicer"
# roff for a path or name: hyphens escaped.
roff_name() { sed 's/-/\\-/g' <<<"$1"; }
share=$(roff_name "$prefix/share")

# roff text of a help output shown as is: backslashes escaped, no line read as a request.
as_roff() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}

{
  echo '[SUBCOMMANDS]'
  for s in $subs; do
    echo ".SS \"pak-slicer $s\""
    # The description as running text, the usage and option lines as printed.
    "$bin" "$s" --help | sed '/^Exit status:$/,$d' >"$work/help"
    sed -n '/^Usage:/q;p' "$work/help" | as_roff
    echo '.PP'
    echo '.nf'
    sed -n '/^Usage:/,$p' "$work/help" | as_roff
    echo '.fi'
  done
  # The walk-through of the README: its paragraphs as text (links as their labels, no
  # backquotes), its code blocks as they are; backslashes escaped, no line read as a request.
  echo '[EXAMPLES]'
  awk -f - "$readme" <<'AWK'
function roff(s) {
  gsub(/\\/, "\\e", s)
  if (s ~ /^[.']/) s = "\\&" s
  return s
}
function text(s,   label) {
  while (match(s, /\[[^]]*\]\([^)]*\)/)) {
    label = substr(s, RSTART + 1, RLENGTH)
    sub(/\].*/, "", label)
    s = substr(s, 1, RSTART - 1) label substr(s, RSTART + RLENGTH)
  }
  gsub(/`/, "", s)
  return roff(s)
}
/^## / { inside = ($0 == "## A deploy, walked through"); next }
!inside { next }
/^```/ {
  if (!code) { print ".PP"; print ".nf"; print ".RS 4"; code = 1 }
  else { print ".RE"; print ".fi"; code = 0 }
  para = 0
  next
}
code { print roff($0); next }
/^$/ { para = 0; next }
{
  if (!para) { print ".PP"; para = 1 }
  print text($0)
}
AWK
  cat <<EOF_SECTIONS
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
.I $share/pak\-slicer/web/
The browser reader (index.html, page.js, pak\-reader.js, fzstd.js, and the modules in lib/ and
page/), to serve from a folder beside a bake, never inside it.
.TP
.I $share/bash\-completion/completions/pak\-slicer
.TQ
.I $share/zsh/vendor\-completions/_pak\-slicer
.TQ
.I $share/fish/vendor_completions.d/pak\-slicer.fish
The completions for bash, zsh and fish.
.TP
.I $share/doc/pak\-slicer/
The README, the reference pages under docs/ and the nginx configuration of a bake.
[SEE ALSO]
The installed documentation in
.IR $share/doc/pak\-slicer/ :
.I README.md
(the deploy walk-through, the layout),
.I docs/command\-line.md
(every option, verify's finding codes, prune, exit statuses, streams),
.I docs/output\-folder.md
(what a bake writes and keeps, the upload list, the limits),
.I docs/serving.md
(headers, the nginx configuration, the reader page beside the bake),
.I docs/browser\-reader.md
(the browser reader) and
.I docs/install.md
(what is installed where).
EOF_SECTIONS
} >"$work/sections.h2m"

help2man --no-info --section=1 --locale=C.UTF-8 \
  --name="bake game asset data into content-addressed shards, catalogs and a boot pack for browsers" \
  --version-string="pak-slicer $version" --include="$work/sections.h2m" \
  --output="$work/pak-slicer.1" "$work/bin/pak-slicer"
# The help holds UTF-8 text ("≈"): the coding line tells man's preprocessor so.
{
  echo "'\\\" -*- coding: UTF-8 -*-"
  cat "$work/pak-slicer.1"
} | gzip -9nc >"$out.tmp"
mv "$out.tmp" "$out"
