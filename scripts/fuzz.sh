#!/usr/bin/env bash
# Builds the fuzz targets with clang-19, writes their seed corpora and runs each target for a
# bounded time, then prints executions, coverage and crashes per target.
# Usage: scripts/fuzz.sh [target...]   (default: every target)
# Settings: FUZZ_SECONDS (per target, default 60), FUZZ_TIMEOUT (per input, default 10 s),
# FUZZ_MALLOC_MB (largest single allocation, default 64: inputs are small, so anything larger is an
# allocation sized by a declared count), FUZZ_JOBS (build jobs, default 2), BUILD_FUZZ (build
# folder, default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-10}
jobs=${FUZZ_JOBS:-2}
build=${BUILD_FUZZ:-build-fuzz}
all_targets=(lrs dat qfa setup_model surface surface_texture texture gfx_obj landblock walk)
targets=("${@:-${all_targets[@]}}")

scripts/install-deps.sh --fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAK_BUILD_FUZZ=ON -DPAK_BUILD_TESTS=OFF -DPAK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

seeds="$build/fuzz-seeds"
rm -rf "$seeds"
"$build/fuzz/pak_fuzz_seeds" "$seeds"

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
  /usr/bin/time -f "%U %S" -o "$log.cpu" "$bin" -max_total_time="$seconds" -rss_limit_mb=1024 \
    -malloc_limit_mb="${FUZZ_MALLOC_MB:-64}" \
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
