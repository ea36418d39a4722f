#!/usr/bin/env bash
# Generates the demo world once and bakes it with the default schema, then summarises the output.
# Usage: scripts/demo.sh <build-dir>
set -euo pipefail
build=${1:-build}
world="$build/demo/world"
out="$build/demo/out"
"$build/tools/worldgen/pak-worldgen" --preset demo --output "$world" --reuse
"$build/src/cli/pak-slicer" \
  --eor-portal "$world/client_portal.dat" \
  --eor-cell "$world/client_cell_1.dat" \
  --eor-local "$world/client_local_English.dat" \
  --output "$out"
shards=$(find "$out/shards" -name '*.bin' -type f | wc -l)
links=$(find "$out/shards" -name '0x*.bin' -type l | wc -l)
catalogs=$(find "$out/manifest" -name '*.bin' -type f | wc -l)
boot_size=$(stat -c %s "$out/boot.qfa")
echo "demo output in $out: $shards shard files, $links links, $catalogs catalogs, boot.qfa $boot_size bytes"
