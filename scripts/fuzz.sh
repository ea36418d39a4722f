#!/usr/bin/env bash
# Builds the fuzz targets with clang-19, writes their seed corpora and runs each target for a
# bounded time, then prints executions, coverage and crashes per target.
# Usage: scripts/fuzz.sh [--replay] [target...]   (default: every target)
# --replay runs each target once over its seed corpus and its regression files
# (tests/regressions/<target>/) without fuzzing: what CI runs so that the targets keep building
# and the inputs that once failed keep passing.
# Settings: FUZZ_SECONDS (per target, default 60), FUZZ_TIMEOUT (per input, default 10 s),
# FUZZ_JOBS (build jobs, default 2), BUILD_FUZZ (build folder, default build-fuzz),
# FUZZ_CMAKE_FLAGS (more configure options; CI builds the whole tree with warnings as errors).
#
# Each target's limits follow the tool's own bounds for what it decodes. -max_len is large
# enough for the structures the target reaches (thousands of labels, shared chains). The largest
# single allocation (-malloc_limit_mb) is 64 MiB where the decoder's memory is bounded by its
# input, and 4096 where a legal input can make more: an archive entry of up to 4 GiB - 1 from a
# small frame (with a zstd window of up to 128 MiB), or a DAT chain whose overlapping blocks
# yield up to 4 GiB from a small file. Anything above these is a fault. -rss_limit_mb leaves room
# for the sanitizers beside that.
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-10}
jobs=${FUZZ_JOBS:-2}
build=${BUILD_FUZZ:-build-fuzz}
all_targets=(lrs dat qfa setup_model surface surface_texture texture gfx_obj landblock walk input
  boot cli_values catalog manifest_json link_ledger journal)
declare -A max_len=([lrs]=65536 [dat]=262144 [qfa]=262144 [setup_model]=65536 [surface]=65536
  [surface_texture]=65536 [texture]=65536 [gfx_obj]=65536 [landblock]=65536 [walk]=262144
  [input]=524288 [boot]=524288 [cli_values]=64 [catalog]=65536 [manifest_json]=65536
  [link_ledger]=65536 [journal]=65536)
declare -A malloc_mb=([dat]=4096 [qfa]=4096 [input]=4096 [boot]=4096)
replay=0
if [[ "${1:-}" == --replay ]]; then
  replay=1
  shift
fi
targets=("${@:-${all_targets[@]}}")

scripts/install-deps.sh fuzz
# shellcheck disable=SC2086  # FUZZ_CMAKE_FLAGS is a list of options
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAK_BUILD_FUZZ=ON -DPAK_BUILD_TESTS=OFF -DPAK_BUILD_BENCH=OFF ${FUZZ_CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$build/fuzz/pak_fuzz_seeds" "$seeds"

# Each target once over its seeds and regression files; no corpus is written, nothing is fuzzed.
if [[ $replay -eq 1 ]]; then
  failed=0
  for t in "${targets[@]}"; do
    bin="$build/fuzz/fuzz_$t"
    [[ -x "$bin" ]] || { echo "fuzz: no target '$t'" >&2; exit 2; }
    dirs=("$seeds/$t")
    [[ -d "tests/regressions/$t" ]] && dirs+=("tests/regressions/$t")
    log="$build/fuzz-logs/$t.replay.log"
    artifacts="$build/fuzz-artifacts/$t"
    mkdir -p "$(dirname "$log")" "$artifacts"
    malloc=${malloc_mb[$t]:-64}
    start=$SECONDS
    status=0
    "$bin" -runs=0 -rss_limit_mb=$((malloc + 2048)) -malloc_limit_mb="$malloc" -timeout="$timeout" \
      -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1 || status=$?
    inputs=$(find "${dirs[@]}" -type f | wc -l)
    if [[ $status -ne 0 ]]; then
      failed=1
      echo "fuzz: $t failed (exit $status) on its seeds or regression files; log $log" >&2
      tail -30 "$log" >&2
    else
      printf 'fuzz: %-16s %6d inputs replayed in %3d s\n' "$t" "$inputs" $((SECONDS - start))
    fi
  done
  exit $failed
fi

results=()
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [[ -x "$bin" ]] || { echo "fuzz: no target '$t'" >&2; exit 2; }
  corpus="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  dirs=("$corpus" "$seeds/$t")
  [[ -d "tests/regressions/$t" ]] && dirs+=("tests/regressions/$t")
  before=$(find "$artifacts" -type f | wc -l)
  echo "fuzz: $t for ${seconds}s" >&2
  status=0
  malloc=${malloc_mb[$t]:-64}
  /usr/bin/time -f "%U %S" -o "$log.cpu" "$bin" -max_total_time="$seconds" \
    -rss_limit_mb=$((malloc + 2048)) -malloc_limit_mb="$malloc" -max_len="${max_len[$t]}" \
    -timeout="$timeout" -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" \
    >"$log" 2>&1 || status=$?
  after=$(find "$artifacts" -type f | wc -l)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  feat=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  cpu=$(tail -1 "$log.cpu" | awk '{printf "%.0f", $1 + $2}')
  crashes=$((after - before))
  if [[ $status -ne 0 || $crashes -ne 0 ]]; then
    failed=1
    [[ $crashes -eq 0 ]] && crashes="exit $status"
  fi
  results+=("$(printf '%-16s %10s %6s %7s %8s  %s' "$t" "${execs:-?}" "${cov:-?}" "${feat:-?}" "$cpu" "$crashes")")
done

printf '%-16s %10s %6s %7s %8s  %s\n' target executions cov features cpu_s crashes
printf '%s\n' "${results[@]}"
if [[ $failed -ne 0 ]]; then
  echo "fuzz: failures; inputs in $build/fuzz-artifacts/, logs in $build/fuzz-logs/" >&2
  exit 1
fi
