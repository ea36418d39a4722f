#!/usr/bin/env bash
# Measures the bake on the `large` sample world against the machine's floor, then runs the
# micro-benchmarks. Usage: scripts/bench.sh (from `make bench`); BENCH_PRESET=demo
# scripts/bench.sh runs the same measurements on the small demo world (a check of this script:
# no pauses, no micro-benchmarks, its own world and output folders).
#
# Runs, each into a fresh output folder on the file system of the build folder, with a warm page
# cache and after a `sync` (so that a run's own syncs write back only its own work): a schema-2
# bake, a schema-2 re-run into that output right after it, a second re-run with --changes (the
# cost of writing the list of changed paths: on the unchanged folder only manifest.json, whose
# generation time is new on every run), the same re-run with --no-sync, then both twice more in
# turn (the goals take the median of three: a re-run's noise is larger than the 0.3 s the syncs
# may cost), then the floors, then a schema-1 bake, a schema-2 bake of the world as one archive
# and a fresh schema-2 bake with --no-sync. Each bake under /usr/bin/time -v with its phase log.
# After verify and prune: a re-deploy, the world with 1 % of its files patched (pak-worldgen
# --patch 1) baked with --changes onto the schema-2 output.
# A pak-slicer without --no-sync (it syncs nothing) runs the --no-sync rows without the option
# and says so.
# The floor, measured in the same run: cat of the three DATs, sha256 over them, and floor_fs
# creating as many files of the same sizes and as many links as the schema-2 bake wrote, folder
# by folder in the order readdir lists the model, then one syncfs of its file system (timed
# apart: the floor is the creation, the floor + syncfs the creation and the syncfs, against
# which the schema-2 bake with its syncs is measured). A second floor has floor_fs create them in
# bundle order (every shard in the order the bundle meets it, spread over the prefix folders,
# then every link in bundle order); a third creates the shards folder by folder (prefix folders
# ascending, bundle order inside each), then every link in bundle order.
# Then the delivery commands on the schema-2 output: verify against its floor (floor_read opens,
# reads and hashes the same files and reads the same links, on one thread), and prune --dry-run
# on the unchanged folder (it lists nothing; the cost is the walk and the catalogs).
# Last the goals: each ratio and whether it was met.
# BENCH_ROWS=goals runs only the rows the goals need (v2, its re-runs, the floor + syncfs, v2-nosync,
# verify, prune and the re-deploy): the other floors, v1 and v2-archive are left out, and so are
# about six million of the inodes the run needs.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${BENCH_PRESET:-large}
rows=${BENCH_ROWS:-all}
case $rows in
  all | goals) ;;
  *)
    echo "bench: BENCH_ROWS must be all or goals, not \"$rows\"" >&2
    exit 2
    ;;
esac
build=build-release
data=$build/bench-data
case $preset in
  large)
    world=$data/world
    run=$data/run
    pause=30
    # Seven outputs of about 2.1 GB, six of them with a million files and a million links, and
    # the two worlds if not cached yet.
    need_kb=$((16 * 1024 * 1024))
    need_inodes=13900000
    world_kb=$((4 * 1024 * 1024))
    patched_kb=$((5 * 1024 * 1024 / 2))
    ;;
  demo)
    world=$data/world-demo
    run=$data/run-demo
    pause=0
    need_kb=$((512 * 1024))
    need_inodes=100000
    world_kb=$((64 * 1024))
    patched_kb=$((64 * 1024))
    ;;
  *)
    echo "bench: BENCH_PRESET must be large or demo, not \"$preset\"" >&2
    exit 2
    ;;
esac
# The worlds of the three re-deploys: 1, 2 and 3 % of the files patched, each a superset of the
# one before, so that each re-deploy changes 1 % of the files of the publication before it.
patched=$world-patch1
patched_worlds=("$patched" "$world-patch2" "$world-patch3")
if [[ $rows == goals ]]; then need_inodes=$((need_inodes * 8 / 15)); fi
if [[ ! -f $world/.worldgen-stamp ]]; then need_kb=$((need_kb + world_kb)); fi
for w in "${patched_worlds[@]}"; do
  if [[ ! -f $w/.worldgen-stamp ]]; then need_kb=$((need_kb + patched_kb)); fi
done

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
# CMAKE_FLAGS from the environment (a compiler launcher, say) apply here as in the other builds.
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release ${CMAKE_FLAGS:-} >/dev/null
benches=()
if [[ $preset == large ]]; then
  for src in bench/*_bench.cpp; do benches+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j2 --target pak-slicer pak-worldgen floor_fs floor_mem floor_read \
  "${benches[@]}" \
  >/dev/null
slicer=$build/src/cli/pak-slicer

"$build/tools/worldgen/pak-worldgen" --preset "$preset" --output "$world" --reuse --archive >&2
for p in 1 2 3; do
  "$build/tools/worldgen/pak-worldgen" --preset "$preset" --patch "$p" \
    --output "${patched_worlds[p - 1]}" --reuse >&2
done
mkdir -p "$run"

# The bake's --no-sync, where it has one: a bake from before it syncs nothing, and the rows that
# would skip the syncs run without the option.
if [[ "$("$slicer" --help 2>/dev/null)" == *--no-sync* ]]; then
  no_sync=(--no-sync)
  no_sync_note=""
else
  no_sync=()
  no_sync_note=" (this pak-slicer has no --no-sync and syncs nothing: the -nosync rows ran without it)"
fi

# settle [WORLD]: the world's files into the page cache, then everything written so far onto the
# disk, so that the next run's syncs (or a floor's syncfs) write back that run's work only.
settle() {
  local dir=${1:-$world}
  cat "$dir"/*.dat >/dev/null
  if [[ -f $dir/world.qfa ]]; then cat "$dir/world.qfa" >/dev/null; fi
  sync
}

# measure NAME OUTPUT ARGS...: one bake under /usr/bin/time -v with its phase log; the world
# it reads is $measure_world.
measure_world=$world
measure() {
  local name=$1 out=$2
  shift 2
  settle "$measure_world"
  echo "bench: $name" >&2
  PAK_SLICER_LOG=debug /usr/bin/time -v -o "$run/$name.time" \
    "$slicer" "$@" --output "$out" >"$run/$name.out" 2>"$run/$name.err"
}
dats_of() {
  echo --eor-portal "$1/client_portal.dat" --eor-cell "$1/client_cell_1.dat" \
    --eor-local "$1/client_local_English.dat"
}
read -r -a dats <<<"$(dats_of "$world")"
# A pause first, so that the first bake, like a bake on a machine that did other work before, finds
# no memory that another process has only just given back.
sleep "$pause"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
measure v2 "$run/v2" "${dats[@]}"
measure v2-rerun "$run/v2" "${dats[@]}"
# The unchanged re-run with its upload list, with and without the syncs, three times each in turn.
for i in 1 2 3; do
  suffix=$([[ $i == 1 ]] || echo ".$i")
  measure "v2-rerun-changes$suffix" "$run/v2" "${dats[@]}" --changes "$run/changes.txt"
  measure "v2-rerun-changes-nosync$suffix" "$run/v2" "${dats[@]}" "${no_sync[@]}" \
    --changes "$run/changes-nosync.txt"
done

# The floor comes next, while the page cache holds what it held for the schema-2 bakes.
echo "bench: floor" >&2
settle
floor_cat=$( { /usr/bin/time -f %e cat "$world"/*.dat >/dev/null; } 2>&1)
floor_sha=$( { /usr/bin/time -f %e openssl dgst -sha256 "$world"/*.dat >/dev/null; } 2>&1)
settle
floor_line=$("$build/bench/floor_fs" --sync "$run/v2" "$run/floor")
# floor_fs counts its syncfs in its total: the floor is the creation, the syncfs comes on top.
floor_sync=$(awk '{for (i = 1; i < NF; i++) if ($i == "sync_seconds") print $(i + 1)}' \
  <<<"$floor_line")
floor_fs=$(awk -v s="$floor_sync" '{printf "%.3f", $NF - s}' <<<"$floor_line")
if [[ $rows == all ]]; then
  settle
  floor_bundle_line=$("$build/bench/floor_fs" --bundle-order "$run/v2" "$run/floor-bundle-order")
  floor_fs_bundle=$(awk '{print $NF}' <<<"$floor_bundle_line")
  settle
  floor_folder_line=$("$build/bench/floor_fs" --folder-order "$run/v2" "$run/floor-folder-order")
  floor_fs_folder=$(awk '{print $NF}' <<<"$floor_folder_line")
else
  floor_bundle_line="not run (BENCH_ROWS=goals)"
  floor_folder_line=$floor_bundle_line
  floor_fs_bundle=0
  floor_fs_folder=0
fi
# The floors' outputs stay until the next run: removing six million entries here took longer than
# the whole run (a few hundred a second, with the disk busy writing back the floors).

if [[ $rows == all ]]; then
  measure v1 "$run/v1" "${dats[@]}" --manifest-version 1
  measure v2-archive "$run/v2-archive" --input "$world/world.qfa"
fi
measure v2-nosync "$run/v2-nosync" "${dats[@]}" "${no_sync[@]}"

# The daily loop on the schema-2 output, three times: verify against its floor, prune (the
# default retention), a `find -L` over the links (it also counts the bundle), then a re-deploy with
# --changes of a world that differs from the last publication in 1 % of its files (1, 2, then
# 3 % patched). Each re-deploy so meets the memory those commands left. The four bakes before
# have pushed much of that output out of the page cache, and a cold read measures the disk, not
# the command: floor_read runs once first to bring it back. Each round then reads the output
# once with floor_read before verify: the first reader after a bake brings back into the page
# cache what the bake pushed out (seconds of disk and of the kernel's work, whoever reads), so
# verify and its floor, floor_read right after it, both meet the cache that read left.
floor_read_cold_line=$("$build/bench/floor_read" "$run/v2")
for i in 1 2 3; do
  suffix=$([[ $i == 1 ]] || echo ".$i")
  echo "bench: verify$suffix, prune$suffix" >&2
  floor_read_first_lines[i]=$("$build/bench/floor_read" "$run/v2")
  /usr/bin/time -v -o "$run/verify$suffix.time" "$slicer" verify "$run/v2" \
    >"$run/verify$suffix.out" 2>"$run/verify$suffix.err" || true
  floor_read_lines[i]=$("$build/bench/floor_read" "$run/v2")
  /usr/bin/time -v -o "$run/prune$suffix.time" "$slicer" prune "$run/v2" \
    >"$run/prune$suffix.out" 2>"$run/prune$suffix.err" || true
  # The bundle: its files and bytes, counted through the links of the schema-2 output.
  read -r files bundle_bytes < <(find -L "$run/v2/shards" -name '0x*.bin' -printf '%s\n' |
    awk '{n++; s+=$1} END {print n, s}')
  measure_world=${patched_worlds[i - 1]}
  read -r -a redeploy_dats <<<"$(dats_of "$measure_world")"
  measure "v2-redeploy$suffix" "$run/v2" "${redeploy_dats[@]}" \
    --changes "$run/changes-redeploy$suffix.txt"
done
measure_world=$world

# Retention: prune --dry-run keeping one generation, then three (the folder now holds the three
# re-deploys, each with its own catalogs), three times each in turn.
for i in 1 2 3; do
  suffix=$([[ $i == 1 ]] || echo ".$i")
  for keep in 1 3; do
    echo "bench: prune --dry-run --keep $keep$suffix" >&2
    /usr/bin/time -v -o "$run/prune-keep$keep$suffix.time" "$slicer" prune --dry-run --keep "$keep" \
      "$run/v2" >"$run/prune-keep$keep$suffix.out" 2>"$run/prune-keep$keep$suffix.err" || true
  done
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Not part of the floor, but most of what loading costs beyond reading: the first touch of as
# much memory as the bundle holds. Memory a process freed moments ago is cheap to touch again on
# some virtual machines, so it is measured after a pause like the one before the first bake.
sleep "$pause"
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
floor_synced=$(awk -v a="$floor" -v b="$floor_sync" 'BEGIN {printf "%.2f", a+b}')
if [[ $rows == goals ]]; then floor_bundle=0 floor_folder=0; fi

echo
echo "Bundle: $files files, $bundle_bytes bytes. $(nproc) cores, $(free -g | awk '/Mem:/ {print $2}') GB" \
  "memory, load average $load_before before and $load_after after."
echo "Floor: cat ${floor_cat} s + sha256 ${floor_sha} s + file creation ${floor_fs} s" \
  "($floor_line) = $floor s; then its syncfs ${floor_sync} s: floor + syncfs = $floor_synced s"
echo "Memory: first touch of the bundle's size in anonymous memory: $floor_mem_line"
if [[ $rows == all ]]; then
  echo "Floor in bundle order: cat ${floor_cat} s + sha256 ${floor_sha} s + file creation" \
    "${floor_fs_bundle} s ($floor_bundle_line) = $floor_bundle s"
  echo "Floor folder by folder: cat ${floor_cat} s + sha256 ${floor_sha} s + file creation" \
    "${floor_fs_folder} s ($floor_folder_line) = $floor_folder s"
else
  echo "Floors in bundle order and folder by folder, v1, v2-archive: not run (BENCH_ROWS=goals)"
fi
echo
echo "| run | files | GB | wall s | files/s | MB/s | peak RSS MB | (RSS - bundle)/file B | phases s | wall / floor | wall / floor in bundle order | wall / floor folder by folder | wall / floor + syncfs |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for name in v2 v2-nosync v1 v2-rerun v2-rerun-changes v2-rerun-changes-nosync v2-archive \
  v2-redeploy v2-redeploy.2 v2-redeploy.3; do
  [[ -f $run/$name.time ]] || continue
  status=$(field "$name" 'Exit status')
  wall=$(wall_of "$name")
  rss_kb=$(field "$name" 'Maximum resident set size (kbytes)')
  awk -v name="$name" -v f="$files" -v b="$bundle_bytes" -v w="$wall" -v r="$rss_kb" \
    -v p="$(phases_of "$name")" -v fl="$floor" -v flb="$floor_bundle" -v flf="$floor_folder" \
    -v fls="$floor_synced" -v st="$status" 'BEGIN {
      ratio = (name ~ /^v2/) ? sprintf("%.2f", w / fl) : "-"
      ratio_b = (name ~ /^v2/ && flb > 0) ? sprintf("%.2f", w / flb) : "-"
      ratio_f = (name ~ /^v2/ && flf > 0) ? sprintf("%.2f", w / flf) : "-"
      ratio_s = (name ~ /^v2/) ? sprintf("%.2f", w / fls) : "-"
      if (st != 0) name = name " (exit " st ")"
      # A run that left its input in the DAT files holds far less than the bundle.
      per_file = r * 1024 < b ? "(input left in the DATs)" : sprintf("%.0f", (r * 1024 - b) / f)
      printf "| %s | %d | %.2f | %.1f | %.0f | %.0f | %.0f | %s | %s | %s | %s | %s | %s |\n", name,
        f, b / 1e9, w, f / w, b / 1e6 / w, r / 1024, per_file, p, ratio, ratio_b, ratio_f,
        ratio_s }'
done
gb=$(awk -v b="$bundle_bytes" 'BEGIN {printf "%.2f", b / 1e9}')
echo "| floor | $files | $gb | $floor | | | | | cat $floor_cat, sha256 $floor_sha, files $floor_fs | 1.00 | | | |"
if [[ $rows == all ]]; then
  echo "| floor in bundle order | $files | $gb | $floor_bundle | | | | |" \
    "cat $floor_cat, sha256 $floor_sha, files $floor_fs_bundle | | 1.00 | | |"
  echo "| floor folder by folder | $files | $gb | $floor_folder | | | | |" \
    "cat $floor_cat, sha256 $floor_sha, files $floor_fs_folder | | | 1.00 | |"
fi
echo "| floor + syncfs | $files | $gb | $floor_synced | | | | |" \
  "cat $floor_cat, sha256 $floor_sha, files $floor_fs, syncfs $floor_sync | | | | 1.00 |"
for i in 1 2 3; do
  suffix=$([[ $i == 1 ]] || echo ".$i")
  read -r verify_files verify_bytes < <(sed -n \
    's/^verify: \([0-9]*\) files, \([0-9]*\) bytes.*/\1 \2/p' "$run/verify$suffix.out")
  verify_walls[i]=$(wall_of "verify$suffix")
  verify_floors[i]=$(awk '{print $NF}' <<<"${floor_read_lines[i]}")
  awk -v f="${verify_files:-0}" -v b="${verify_bytes:-0}" -v w="${verify_walls[i]}" \
    -v fl="${verify_floors[i]}" -v st="$(field "verify$suffix" 'Exit status')" \
    -v r="$(field "verify$suffix" 'Maximum resident set size (kbytes)')" \
    -v last="$(tail -1 "$run/verify$suffix.out")" -v fll="${floor_read_lines[i]}" -v i="$i" 'BEGIN {
      printf "Verify %s: %s (exit %s), %.1f s wall, %.0f files/s, %.0f MB/s, peak RSS %.0f MB;", i,
        last, st, w, f / w, b / 1e6 / w, r / 1024
      printf " its floor (%s) %.2f s; verify / floor: %.2f\n", fll, fl, w / fl }'
  echo "  the read just before verify: ${floor_read_first_lines[i]};" \
    "verify read $(($(field "verify$suffix" 'File system inputs') / 2)) KiB from the disk"
  echo "Prune $i (default retention): $(wall_of "prune$suffix") s wall (exit" \
    "$(field "prune$suffix" 'Exit status'), peak RSS" \
    "$(($(field "prune$suffix" 'Maximum resident set size (kbytes)') / 1024)) MB): $(tail -1 "$run/prune$suffix.out")"
done
echo "Verify floor run first on the cold cache: $floor_read_cold_line"
for keep in 1 3; do
  line="Prune --dry-run --keep $keep:"
  for suffix in "" .2 .3; do
    line+=" $(wall_of "prune-keep$keep$suffix") s"
  done
  echo "$line (exit $(field "prune-keep$keep" 'Exit status'), peak RSS" \
    "$(($(field "prune-keep$keep" 'Maximum resident set size (kbytes)') / 1024)) MB):" \
    "$(tail -1 "$run/prune-keep$keep.out")"
done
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
for suffix in "" .2 .3; do
  if [[ -f $run/changes-redeploy$suffix.txt ]]; then
    redeploy_lines="$(awk 'END {print NR}' "$run/changes-redeploy$suffix.txt") lines"
  else
    redeploy_lines="no list written"
  fi
  echo "Re-deploy${suffix/./ } of a world with 1 % of its files patched since the last one:" \
    "$(wall_of "v2-redeploy$suffix") s wall (exit $(field "v2-redeploy$suffix" 'Exit status')), upload list" \
    "$redeploy_lines"
done

# The goals. The re-runs are compared by the medians of their three runs each.
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
rerun_synced=$(median3 "$(wall_of v2-rerun-changes)" "$(wall_of v2-rerun-changes.2)" \
  "$(wall_of v2-rerun-changes.3)")
rerun_nosync=$(median3 "$(wall_of v2-rerun-changes-nosync)" "$(wall_of v2-rerun-changes-nosync.2)" \
  "$(wall_of v2-rerun-changes-nosync.3)")
all_of() { for n in "$1" "$1.2" "$1.3"; do printf '%s ' "$(wall_of "$n")"; done; }
# goal TEXT VALUE OP LIMIT [NOTE]: one line with the value, the goal and whether it was met.
goal() {
  awk -v text="$1" -v v="$2" -v op="$3" -v lim="$4" -v note="${5:-}" 'BEGIN {
    met = (op == "<=") ? (v <= lim + 1e-9) : (v >= lim - 1e-9)
    printf "- %s: %.2f (goal %s %s): %s%s\n", text, v, op, lim, met ? "met" : "NOT met", note }'
}
v2_wall=$(wall_of v2)
echo
echo "Goals (set at a million files; this run: the $preset world)$no_sync_note:"
goal "fresh v2 with syncs / (floor + syncfs)" \
  "$(awk -v a="$v2_wall" -v b="$floor_synced" 'BEGIN {print a / b}')" "<=" 1.10
echo "- for reference, fresh v2 with --no-sync / floor:" \
  "$(awk -v a="$(wall_of v2-nosync)" -v b="$floor" 'BEGIN {printf "%.2f", a / b}'), and fresh v2" \
  "with syncs / fresh v2 with --no-sync:" \
  "$(awk -v a="$v2_wall" -v b="$(wall_of v2-nosync)" 'BEGIN {printf "%.2f", a / b}')"
goal "fresh v2 / unchanged re-run with --changes (median of $(all_of v2-rerun-changes)s)" \
  "$(awk -v a="$v2_wall" -v b="$rerun_synced" 'BEGIN {print a / b}')" ">=" 10
sync_cost_text="unchanged re-run with --changes, with syncs - with --no-sync, s (medians: $rerun_synced"
sync_cost_text+=" of $(all_of v2-rerun-changes)and $rerun_nosync of $(all_of v2-rerun-changes-nosync)s)"
goal "$sync_cost_text" "$(awk -v a="$rerun_synced" -v b="$rerun_nosync" 'BEGIN {print a - b}')" \
  "<=" 0.3
# Every re-deploy counts: the slowest of the three against the goal, the three and their median
# beside it.
redeploy_walls=$(all_of v2-redeploy)
read -r -a rw <<<"$redeploy_walls"
goal "re-deploy of 1 % patched / fresh v2, the slowest of three (each: $(awk -v a="${rw[0]}" \
  -v b="${rw[1]}" -v c="${rw[2]}" -v f="$v2_wall" 'BEGIN {printf "%.3f %.3f %.3f", a / f, b / f, c / f}');"\
" median $(median3 "${rw[@]}") s of ${redeploy_walls}s)" \
  "$(printf '%s\n' "${rw[@]}" | sort -g | tail -1 | awk -v f="$v2_wall" '{print $1 / f}')" "<=" 0.15
verify_median=$(median3 "$(awk -v a="${verify_walls[1]}" -v b="${verify_floors[1]}" 'BEGIN {print a / b}')" \
  "$(awk -v a="${verify_walls[2]}" -v b="${verify_floors[2]}" 'BEGIN {print a / b}')" \
  "$(awk -v a="${verify_walls[3]}" -v b="${verify_floors[3]}" 'BEGIN {print a / b}')")
goal "verify / its floor, median of three (verify ${verify_walls[*]} s, floors ${verify_floors[*]} s)" \
  "$verify_median" "<=" 1.15
keep1=$(median3 "$(wall_of prune-keep1)" "$(wall_of prune-keep1.2)" "$(wall_of prune-keep1.3)")
keep3=$(median3 "$(wall_of prune-keep3)" "$(wall_of prune-keep3.2)" "$(wall_of prune-keep3.3)")
goal "prune --dry-run keeping three generations / keeping one (medians $keep3 and $keep1 s)" \
  "$(awk -v a="$keep3" -v b="$keep1" 'BEGIN {print a / b}')" "<=" 1.5
echo

if [[ $preset != large ]]; then
  echo "bench: the $preset world: no micro-benchmarks" >&2
  exit 0
fi

echo "bench: micro-benchmarks" >&2
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
