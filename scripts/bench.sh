#!/usr/bin/env bash
# Measures the bake on the `large` sample world against the machine's floor, then runs the
# micro-benchmarks. Usage: scripts/bench.sh (from `make bench`).
#
# Runs, each into a fresh output folder on the file system of the build folder, with a warm page
# cache: a schema-2 bake, a schema-2 re-run into that output right after it, a second re-run with
# --changes (the cost of writing the list of changed paths: on the unchanged folder only
# manifest.json, whose generation time is new on every run), then the floors, then a schema-1
# bake and a schema-2 bake of the world as one archive. Each bake under /usr/bin/time -v with its
# phase log.
# The floor, measured in the same run: cat of the three DATs, sha256 over them, and floor_fs
# creating as many files of the same sizes and as many links as the schema-2 bake wrote, folder
# by folder in the order readdir lists the model. A second floor has floor_fs create them in
# bundle order (every shard in the order the bundle meets it, spread over the prefix folders,
# then every link in bundle order); a third creates the shards folder by folder (prefix folders
# ascending, bundle order inside each), then every link in bundle order.
# Then the delivery commands on the schema-2 output: verify against its floor (floor_read opens,
# reads and hashes the same files and reads the same links, on one thread), and prune --dry-run
# on the unchanged folder (it lists nothing; the cost is the walk and the catalogs).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-release
data=$build/bench-data
world=$data/world
run=$data/run

# What one run needs: the world (if not cached yet) and six outputs of about 2.1 GB each, five
# of them with a million files and a million links.
need_kb=$((13 * 1024 * 1024))
need_inodes=11700000
if [[ ! -f $world/.worldgen-stamp ]]; then need_kb=$((need_kb + 4 * 1024 * 1024)); fi

mkdir -p "$data"
if [[ -e $run ]]; then
  echo "bench: removing the outputs of the previous run in $run (this can take long)" >&2
  rm -rf "$run"
fi
read -r avail_kb avail_inodes < <(df -k --output=avail,iavail "$data" 2>/dev/null | tail -1 ||
  echo "0 0")
if ((avail_kb < need_kb || avail_inodes < need_inodes)); then
  echo "bench: not enough room on the file system of $data:" \
    "$((avail_kb / 1024 / 1024)) GB and $avail_inodes inodes free," \
    "$((need_kb / 1024 / 1024)) GB and $need_inodes inodes needed" >&2
  exit 1
fi

echo "bench: building Release in $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
benches=()
for src in bench/*_bench.cpp; do benches+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j2 --target pak-slicer pak-worldgen floor_fs floor_mem floor_read \
  "${benches[@]}" \
  >/dev/null
slicer=$build/src/cli/pak-slicer

"$build/tools/worldgen/pak-worldgen" --preset large --output "$world" --reuse --archive >&2
mkdir -p "$run"

warm() { cat "$world"/*.dat "$world/world.qfa" >/dev/null; }

# measure NAME OUTPUT ARGS...: one bake under /usr/bin/time -v with its phase log.
measure() {
  local name=$1 out=$2
  shift 2
  warm
  echo "bench: $name" >&2
  PAK_SLICER_LOG=debug /usr/bin/time -v -o "$run/$name.time" \
    "$slicer" "$@" --output "$out" >"$run/$name.out" 2>"$run/$name.err"
}
dats=(--eor-portal "$world/client_portal.dat" --eor-cell "$world/client_cell_1.dat"
  --eor-local "$world/client_local_English.dat")
# A pause first, so that the first bake, like a bake on a machine that did other work before, finds
# no memory that another process has only just given back.
sleep 30
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
measure v2 "$run/v2" "${dats[@]}"
measure v2-rerun "$run/v2" "${dats[@]}"
measure v2-rerun-changes "$run/v2" "${dats[@]}" --changes "$run/changes.txt"

# The floor comes next, while the page cache holds what it held for the schema-2 bakes.
echo "bench: floor" >&2
warm
floor_cat=$( { /usr/bin/time -f %e cat "$world"/*.dat >/dev/null; } 2>&1)
floor_sha=$( { /usr/bin/time -f %e openssl dgst -sha256 "$world"/*.dat >/dev/null; } 2>&1)
floor_line=$("$build/bench/floor_fs" "$run/v2" "$run/floor")
floor_fs=$(awk '{print $NF}' <<<"$floor_line")
warm
floor_bundle_line=$("$build/bench/floor_fs" --bundle-order "$run/v2" "$run/floor-bundle-order")
floor_fs_bundle=$(awk '{print $NF}' <<<"$floor_bundle_line")
warm
floor_folder_line=$("$build/bench/floor_fs" --folder-order "$run/v2" "$run/floor-folder-order")
floor_fs_folder=$(awk '{print $NF}' <<<"$floor_folder_line")

measure v1 "$run/v1" "${dats[@]}" --manifest-version 1
measure v2-archive "$run/v2-archive" --input "$world/world.qfa"

# verify and its floor on the schema-2 output, then prune --dry-run on it (unchanged: lists
# nothing). The four bakes since have pushed much of that output out of the page cache, and a
# cold read measures the disk, not the command: floor_read runs once first to bring it back, then
# verify, then floor_read again with the page cache as verify left it.
echo "bench: verify" >&2
floor_read_cold_line=$("$build/bench/floor_read" "$run/v2")
/usr/bin/time -v -o "$run/verify.time" "$slicer" verify "$run/v2" >"$run/verify.out" \
  2>"$run/verify.err" || true
floor_read_line=$("$build/bench/floor_read" "$run/v2")
echo "bench: prune --dry-run" >&2
/usr/bin/time -v -o "$run/prune.time" "$slicer" prune --dry-run "$run/v2" >"$run/prune.out" \
  2>"$run/prune.err" || true

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The bundle: its files and bytes, counted through the links of the schema-2 output.
read -r files bundle_bytes < <(find -L "$run/v2/shards" -name '0x*.bin' -printf '%s\n' |
  awk '{n++; s+=$1} END {print n, s}')

# Not part of the floor, but most of what loading costs beyond reading: the first touch of as
# much memory as the bundle holds. Memory a process freed moments ago is cheap to touch again on
# some virtual machines, so it is measured after a pause like the one before the first bake.
sleep 30
floor_mem_line=$("$build/bench/floor_mem" "$bundle_bytes")

field() { sed -n "s/^\s*$2: //p" "$run/$1.time"; }
wall_of() { field "$1" 'Elapsed (wall clock) time (h:mm:ss or m:ss)' |
  awk -F: '{s=0; for (i=1; i<=NF; i++) s=s*60+$i; print s}'; }
phases_of() { sed -n 's/.*phase \([a-z ]*\): \([0-9.]*\) s/\1 \2/p' "$run/$1.err" |
  awk '{t=$NF; $NF=""; sub(/ $/, ""); printf "%s%s %.1f", (NR>1 ? ", " : ""), $0, t}'; }

floor=$(awk -v a="$floor_cat" -v b="$floor_sha" -v c="$floor_fs" 'BEGIN {printf "%.2f", a+b+c}')
floor_bundle=$(awk -v a="$floor_cat" -v b="$floor_sha" -v c="$floor_fs_bundle" \
  'BEGIN {printf "%.2f", a+b+c}')
floor_folder=$(awk -v a="$floor_cat" -v b="$floor_sha" -v c="$floor_fs_folder" \
  'BEGIN {printf "%.2f", a+b+c}')

echo
echo "Bundle: $files files, $bundle_bytes bytes. $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GB" \
  "memory, load average $load_before before and $load_after after."
echo "Floor: cat ${floor_cat} s + sha256 ${floor_sha} s + file creation ${floor_fs} s" \
  "($floor_line) = $floor s"
echo "Memory: first touch of the bundle's size in anonymous memory: $floor_mem_line"
echo "Floor in bundle order: cat ${floor_cat} s + sha256 ${floor_sha} s + file creation" \
  "${floor_fs_bundle} s ($floor_bundle_line) = $floor_bundle s"
echo "Floor folder by folder: cat ${floor_cat} s + sha256 ${floor_sha} s + file creation" \
  "${floor_fs_folder} s ($floor_folder_line) = $floor_folder s"
echo
echo "| run | files | GB | wall s | files/s | MB/s | peak RSS MB | (RSS - bundle)/file B | phases s | wall / floor | wall / floor in bundle order | wall / floor folder by folder |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for name in v2 v1 v2-rerun v2-rerun-changes v2-archive; do
  status=$(field "$name" 'Exit status')
  wall=$(wall_of "$name")
  rss_kb=$(field "$name" 'Maximum resident set size (kbytes)')
  awk -v name="$name" -v f="$files" -v b="$bundle_bytes" -v w="$wall" -v r="$rss_kb" \
    -v p="$(phases_of "$name")" -v fl="$floor" -v flb="$floor_bundle" -v flf="$floor_folder" \
    -v st="$status" 'BEGIN {
      ratio = (name ~ /^v2/) ? sprintf("%.2f", w / fl) : "-"
      ratio_b = (name ~ /^v2/) ? sprintf("%.2f", w / flb) : "-"
      ratio_f = (name ~ /^v2/) ? sprintf("%.2f", w / flf) : "-"
      if (st != 0) name = name " (exit " st ")"
      printf "| %s | %d | %.2f | %.1f | %.0f | %.0f | %.0f | %.0f | %s | %s | %s | %s |\n", name, f,
        b / 1e9, w, f / w, b / 1e6 / w, r / 1024, (r * 1024 - b) / f, p, ratio, ratio_b, ratio_f }'
done
gb=$(awk -v b="$bundle_bytes" 'BEGIN {printf "%.2f", b / 1e9}')
echo "| floor | $files | $gb | $floor | | | | | cat $floor_cat, sha256 $floor_sha, files $floor_fs | 1.00 | | |"
echo "| floor in bundle order | $files | $gb | $floor_bundle | | | | |" \
  "cat $floor_cat, sha256 $floor_sha, files $floor_fs_bundle | | 1.00 | |"
echo "| floor folder by folder | $files | $gb | $floor_folder | | | | |" \
  "cat $floor_cat, sha256 $floor_sha, files $floor_fs_folder | | | 1.00 |"
verify_wall=$(wall_of verify)
read -r verify_files verify_bytes < <(sed -n 's/^verify: \([0-9]*\) files, \([0-9]*\) bytes.*/\1 \2/p' \
  "$run/verify.out")
floor_read_s=$(awk '{print $NF}' <<<"$floor_read_line")
awk -v f="${verify_files:-0}" -v b="${verify_bytes:-0}" -v w="$verify_wall" -v fl="$floor_read_s" \
  -v st="$(field verify 'Exit status')" -v r="$(field verify 'Maximum resident set size (kbytes)')" \
  -v last="$(tail -1 "$run/verify.out")" 'BEGIN {
    printf "Verify: %s (exit %s), %.1f s wall, %.0f files/s, %.0f MB/s, peak RSS %.0f MB\n", last, st,
      w, f / w, b / 1e6 / w, r / 1024
    printf "Verify floor (open, read, SHA-256 of the same files, readlink of the links): %.2f s;" \
      " verify / floor: %.2f\n", fl, w / fl }'
echo "Verify floor: $floor_read_line (the same, run first on the cold cache: $floor_read_cold_line)"
echo "Prune --dry-run on the unchanged folder: $(wall_of prune) s wall (exit" \
  "$(field prune 'Exit status'), peak RSS $(($(field prune 'Maximum resident set size (kbytes)') / 1024))" \
  "MB): $(tail -1 "$run/prune.out")"
# On the unchanged folder the list holds one line, manifest.json (its generation time is new on
# every run); more lines mean the re-run created or replaced files.
if [[ -f $run/changes.txt ]]; then
  changes_lines="$(awk 'END {print NR}' "$run/changes.txt") lines"
else
  changes_lines="no list written"
fi
rerun_wall=$(wall_of v2-rerun)
rerun_changes_wall=$(wall_of v2-rerun-changes)
echo "Changes list cost on a re-run: $rerun_changes_wall s with --changes against $rerun_wall s" \
  "without (ratio $(awk -v a="$rerun_changes_wall" -v b="$rerun_wall" 'BEGIN {printf "%.2f", a / b}'))," \
  "$changes_lines"
echo "Re-run speed-up: $(awk -v a="$(wall_of v2)" -v b="$(wall_of v2-rerun)" 'BEGIN {printf "%.2f", a / b}')" \
  "(fresh schema-2 wall time / re-run wall time)"
echo

echo "bench: micro-benchmarks" >&2
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
